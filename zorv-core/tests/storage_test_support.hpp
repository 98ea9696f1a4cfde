#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "storage/sqlite.hpp"
#include "storage/store_open.hpp"
#include "storage/writer_queue.hpp"
#include "temp_dir.hpp"

namespace zorv::storage::testing {

using zorv::testing::TempDir;

inline std::int64_t query_int(Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  // The streamed part is evaluated only when the check fails, so error() is not read on a good
  // statement.
  EXPECT_TRUE(stmt.has_value()) << sql << ": " << stmt.error().message();
  // ASSERT_TRUE cannot be used here: it returns without a value, which only a void function
  // allows.
  if (!stmt) return -1;
  auto row = stmt->step();
  EXPECT_TRUE(row.has_value() && *row) << sql;
  auto v = stmt->column_int64(0);
  return v ? *v : -1;
}

inline std::string query_text(Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt.has_value()) << sql << ": " << stmt.error().message();
  if (!stmt) return {};
  auto row = stmt->step();
  EXPECT_TRUE(row.has_value() && *row) << sql;
  auto v = stmt->column_text(0);
  return v ? *v : std::string{};
}

// A read through the store's reader pool of one integer.
inline std::int64_t read_int(const SqliteStore& store, const std::string& sql) {
  auto r = run_read_query(store,
                          [&](Connection& c) -> Result<std::int64_t> { return query_int(c, sql); });
  // False only when the read itself failed; a bad statement was already reported by query_int and
  // arrives here as -1.
  EXPECT_TRUE(r.has_value());
  return r ? *r : -1;
}

// A store on <dir>/shared.db with the full schema; null (and a test failure) when it will not open.
inline StorePtr open_shared(const TempDir& dir, std::size_t readers = kDefaultReaderCount) {
  auto store = open_store_full(dir.path() / "shared.db", readers);
  EXPECT_TRUE(store.has_value()) << store.error().message();
  return store ? *store : nullptr;
}

inline Connection open_plain(const std::filesystem::path& path) {
  EXPECT_TRUE(register_sqlite_vec().has_value());
  auto conn = Connection::open(path, OpenMode::ReadWriteCreate);
  // With no connection to return, this throws, which GoogleTest reports as a failure of the
  // running test.
  if (!conn) throw std::runtime_error(conn.error().message());
  return std::move(*conn);
}

}  // namespace zorv::storage::testing
