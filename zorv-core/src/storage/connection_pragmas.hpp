#pragma once

#include <chrono>
#include <functional>

#include "error/core_error.hpp"
#include "storage/sqlite.hpp"

// What every read-write connection runs as it opens, whoever opens it: a store's writer or a
// direct connection of its own. Below the writer queue and the log policy, which both use it.
namespace zorv::storage {

// How long every connection waits for another connection's lock.
inline constexpr int kBusyTimeoutMs = 5000;

// Runs `step` again while it fails because another connection holds the file (busy or
// locked), for at most the busy time-out; any other outcome is returned at once. `step` must be
// safe to repeat.
Status retry_while_busy(const std::function<Status()>& step);

// The pragma batch every writer or direct connection runs, sized by the runtime RAM budget.
Status apply_sqlite_memory_budget(Connection& conn);

// Every page a connection has read through its map of the database stays in this process's
// resident memory until the map goes, so a connection kept for hours would end up holding a
// page for every page it ever read. This drops the connection's map and keeps its limit; the
// next read maps the file again and touches only what it reads. Nothing happens while a page
// of the map is still in use. Call it only on a connection nobody else is using.
void renew_file_map(Connection& conn);

// How often a connection in use renews its map (`renew_file_map`): what stays mapped is what
// it read in about this long, not since it was opened.
inline constexpr std::chrono::milliseconds kFileMapRenewal{1000};

}  // namespace zorv::storage
