#pragma once

#include <filesystem>

#include "error/core_error.hpp"
#include "storage/sqlite.hpp"

// Read-write connections of their own to a database file, beside the stores' writer queues.
// Only the callers that `scripts/check_raw_opens.py` lists open one, each for the reason given
// there and in this folder's README.md; everything else goes through a store of the router.
namespace zorv::storage {

// A read-write connection of its own to a database file (URI names allowed), outside any
// store's queue: sqlite-vec registered first and the memory budget applied. No schema.
Result<Connection> open_direct_connection(const std::filesystem::path& path);

// The shared database's schema on a direct connection: core, then extended, each run even when
// the other fails; the first failure is returned.
Status apply_shared_schema(Connection& conn);
// The same, unless this process already applied it to the same file (device and inode) and
// the file's schema has not changed since: its schema cookie is still the one read after that
// run. A file made anew, even on a reused inode, or one whose tables another connection
// changed, gets the schema again. Nothing changes on a file the schema already covers, so
// skipping it there saves only the statements and the probes.
Status ensure_shared_schema(Connection& conn);

}  // namespace zorv::storage
