#include "storage/direct_connection.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/file_status.hpp"
#include "storage/connection_pragmas.hpp"
#include "storage/raw_connection.hpp"
#include "storage/schema.hpp"

namespace zorv::storage {

namespace {

using FileKey = std::pair<std::uint64_t, std::uint64_t>;  // device, inode

// The files of this process that have had the shared schema, each with its schema cookie
// right after. Guards itself: direct connections are opened on any thread.
class SchemaLedger {
 public:
  bool covers(const FileKey& key, std::int64_t cookie) {
    const std::lock_guard lock(mu_);
    const auto it = cookies_.find(key);
    return it != cookies_.end() && it->second == cookie;
  }
  void record(const FileKey& key, std::int64_t cookie) {
    const std::lock_guard lock(mu_);
    cookies_[key] = cookie;
  }

 private:
  std::mutex mu_;
  std::map<FileKey, std::int64_t> cookies_;
};

SchemaLedger& ledger() {
  static SchemaLedger instance;
  return instance;
}

// The identity of the file the connection has open; nothing for a database in memory or one
// whose file cannot be examined, which then gets the schema on every call.
std::optional<FileKey> file_key(const Connection& conn) {
  const char* name = sqlite3_db_filename(RawConnection::handle(conn), "main");
  if (name == nullptr || *name == '\0') return std::nullopt;
  const auto stamp = platform::regular_file_stamp(name);
  if (!stamp) return std::nullopt;
  return FileKey{stamp->device, stamp->inode};
}

// Bumped by SQLite on every change to the file's tables, by any connection.
std::optional<std::int64_t> schema_cookie(Connection& conn) {
  auto stmt = conn.prepare("PRAGMA schema_version");
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto value = stmt->column_int64(0);
  if (!value) return std::nullopt;
  return *value;
}

}  // namespace

Result<Connection> open_direct_connection(const std::filesystem::path& path) {
  if (auto vec = register_sqlite_vec(); !vec) return fail(vec.error());
  auto conn = Connection::open(path, OpenMode::ReadWriteCreateUri);
  if (!conn) return fail(conn.error());
  if (auto budget = apply_sqlite_memory_budget(*conn); !budget) return fail(budget.error());
  return conn;
}

Status apply_shared_schema(Connection& conn) {
  auto core = create_core_schema(conn);
  auto extended = create_extended_schema(conn);
  if (!core) return core;
  if (!extended) return extended;
  if (const auto key = file_key(conn)) {
    if (const auto cookie = schema_cookie(conn)) ledger().record(*key, *cookie);
  }
  return {};
}

Status ensure_shared_schema(Connection& conn) {
  if (const auto key = file_key(conn)) {
    if (const auto cookie = schema_cookie(conn); cookie && ledger().covers(*key, *cookie)) {
      return {};
    }
  }
  return apply_shared_schema(conn);
}

}  // namespace zorv::storage
