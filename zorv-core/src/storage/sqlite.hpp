#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/core_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace zorv::storage {

// How a connection is opened. Every mode uses SQLite's multi-thread mode (no per-connection
// mutex): a connection is only ever used by one thread at a time.
enum class OpenMode : std::uint8_t {
  ReadWriteCreate,     // file names are not URIs
  ReadWriteCreateUri,  // SQLite's default flags: URI names allowed
  ReadOnly,
};

// SQLite's storage classes, as reported for a result column.
enum class ColumnType : std::uint8_t { Integer, Real, Text, Blob, Null };

class Statement;
class CachedStatement;
struct StatementCache;
struct RawConnection;

// Statements a connection keeps compiled between uses; beyond it the least recently used one
// gives way.
inline constexpr std::size_t kStatementCacheCapacity = 64;

// One SQLite connection, closed by its destructor.
class Connection {
 public:
  [[nodiscard]] static Result<Connection> open(const std::filesystem::path& path, OpenMode mode);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more statements; the first failure ends the batch.
  [[nodiscard]] Status exec(std::string_view sql);
  [[nodiscard]] Result<Statement> prepare(std::string_view sql);
  // A statement kept compiled on this connection for later uses of the same text.
  // One connection is only ever used by one thread at a time, and so is its cache.
  [[nodiscard]] Result<CachedStatement> prepare_cached(std::string_view sql);

  // False while a transaction is open.
  [[nodiscard]] bool autocommit() const noexcept;
  [[nodiscard]] std::int64_t last_insert_rowid() const noexcept;
  [[nodiscard]] std::int64_t changes() const noexcept;
  // The connection's latest error as `Sqlite` (message and extended code).
  [[nodiscard]] CoreError last_error() const;

 private:
  // The raw handle is storage's alone (`storage/raw_connection.hpp`): SQL and SQLite's C API
  // stay behind the store operations.
  friend struct RawConnection;
  [[nodiscard]] sqlite3* handle() const noexcept { return db_; }

  explicit Connection(sqlite3* db) noexcept;
  void close() noexcept;

  sqlite3* db_ = nullptr;
  std::unique_ptr<StatementCache> cache_;
};

// One compiled statement, finalised by its destructor. Parameter and column indexes follow
// SQLite: binds from 1, columns from 0.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  [[nodiscard]] Status bind(int index, std::int64_t value);
  [[nodiscard]] Status bind(int index, double value);
  [[nodiscard]] Status bind(int index, std::string_view value);
  [[nodiscard]] Status bind(int index, const char* value) {
    return bind(index, std::string_view(value));
  }
  [[nodiscard]] Status bind(int index, const std::string& value) {
    return bind(index, std::string_view(value));
  }
  [[nodiscard]] Status bind(int index, bool value) {
    return bind(index, std::int64_t{value ? 1 : 0});
  }
  [[nodiscard]] Status bind(int index, const std::optional<std::string>& value);
  [[nodiscard]] Status bind(int index, const std::optional<double>& value);
  [[nodiscard]] Status bind_blob(int index, std::span<const std::uint8_t> value);
  [[nodiscard]] Status bind_null(int index);

  // True when a row is ready, false when the statement has finished.
  [[nodiscard]] Result<bool> step();
  // Steps to completion, discarding rows.
  [[nodiscard]] Status run();
  [[nodiscard]] Status reset();
  [[nodiscard]] Status clear_bindings();
  [[nodiscard]] int parameter_count() const noexcept;

  [[nodiscard]] int column_count() const noexcept;
  [[nodiscard]] ColumnType column_type(int index) const noexcept;
  // Typed reads fail with `Sqlite` when the value has another storage class.
  [[nodiscard]] Result<std::string> column_text(int index) const;
  [[nodiscard]] Result<std::optional<std::string>> column_optional_text(int index) const;
  [[nodiscard]] Result<std::int64_t> column_int64(int index) const;
  // INTEGER 0 is false, any other INTEGER true.
  [[nodiscard]] Result<bool> column_bool(int index) const;
  // REAL, or INTEGER as the equal floating-point value.
  [[nodiscard]] Result<double> column_double(int index) const;
  [[nodiscard]] Result<std::optional<double>> column_optional_double(int index) const;
  [[nodiscard]] Result<std::vector<std::uint8_t>> column_blob(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) noexcept : db_(db), stmt_(stmt) {}
  [[nodiscard]] Status check_bind(int rc) const;
  [[nodiscard]] CoreError type_error(int index, std::string_view wanted) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// A statement lent by a connection's cache (or compiled for this use alone while the cached one
// is lent elsewhere or every cached one is). Reset with its bindings cleared when it goes out
// of scope, so a half-read query never keeps a table locked for the next job. It must not
// outlive its connection.
class CachedStatement {
 public:
  CachedStatement(CachedStatement&& other) noexcept;
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  ~CachedStatement();

  Statement& operator*() noexcept { return *get(); }
  Statement* operator->() noexcept { return get(); }

 private:
  friend class Connection;
  CachedStatement(Statement* lent, bool* in_use) noexcept : lent_(lent), in_use_(in_use) {}
  explicit CachedStatement(Statement owned) : owned_(std::move(owned)) {}
  Statement* get() noexcept { return lent_ != nullptr ? lent_ : &*owned_; }

  Statement* lent_ = nullptr;
  bool* in_use_ = nullptr;
  std::optional<Statement> owned_;
};

// While a scope lives, reads on this thread's store reader connections stop with SQLite's
// "interrupted" error once `flag` is set: a request whose caller cancelled it, or a server
// shutting down, must not keep a worker busy in a long statement. Scopes nest; a null flag
// cancels nothing.
class ReadCancelScope {
 public:
  explicit ReadCancelScope(std::shared_ptr<const std::atomic<bool>> flag);
  ~ReadCancelScope();
  ReadCancelScope(const ReadCancelScope&) = delete;
  ReadCancelScope& operator=(const ReadCancelScope&) = delete;

 private:
  std::shared_ptr<const std::atomic<bool>> flag_;
  const std::atomic<bool>* previous_;
};

// True when the innermost scope of this thread has its flag set.
[[nodiscard]] bool read_cancel_requested() noexcept;
// The error of a read stopped that way.
[[nodiscard]] CoreError read_cancelled_error();
// Makes the statements of `conn` check this thread's cancel flag while they run.
void watch_read_cancel(Connection& conn);

// Registers sqlite-vec as an automatic extension, once per process: every connection opened
// afterwards has vec0 and the vector functions. Looks for vec0.so next to the executable,
// then at the path configured by the build; never in the current directory.
[[nodiscard]] Status register_sqlite_vec();

// The SQLite library version this program was built with.
std::string_view sqlite_library_version() noexcept;

}  // namespace zorv::storage
