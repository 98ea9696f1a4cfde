#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "error/core_error.hpp"
#include "storage/sqlite.hpp"

namespace zorv::storage {

class SqliteStore;

// Vector width of chunks_vec in a new database.
inline constexpr std::uint64_t kDefaultVecDim = 384;

// Tables of every database. Every statement is conditional, so re-running changes nothing.
Status create_core_schema(Connection& conn);
// Tables of the shared database only, then the column migrations of older files.
Status create_extended_schema(Connection& conn);

// The stored width of chunks_vec; anything unreadable counts as the default.
std::uint64_t read_vec_dim(Connection& conn);
// Rebuilds chunks_vec (dropping every stored vector) when `dim` is non-zero and differs from
// the stored width; true when rebuilt. Runs inside the caller's write job.
Result<bool> ensure_vec_dim(Connection& conn, std::uint64_t dim);

// Little-endian IEEE floats, in order, no header.
std::vector<std::uint8_t> embedding_to_blob(std::span<const float> embedding);

struct DbHealth {
  std::string sqlite_version;
  std::string vec_version;
  std::string journal_mode;
  std::int64_t busy_timeout = 0;
  std::int64_t foreign_keys = 0;
};

Result<DbHealth> db_health(Connection& conn);
// The same, read on one of the store's readers.
Result<DbHealth> db_health(const SqliteStore& store);
Result<std::int64_t> read_foreign_keys(Connection& conn);

}  // namespace zorv::storage
