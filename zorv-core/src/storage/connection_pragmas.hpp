#pragma once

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

}  // namespace zorv::storage
