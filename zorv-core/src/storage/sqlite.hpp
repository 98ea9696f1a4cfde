#pragma once

#include <cstdint>
#include <filesystem>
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

  // False while a transaction is open.
  [[nodiscard]] bool autocommit() const noexcept;
  [[nodiscard]] std::int64_t last_insert_rowid() const noexcept;
  [[nodiscard]] std::int64_t changes() const noexcept;
  // The connection's latest error as `Sqlite` (message and extended code).
  [[nodiscard]] CoreError last_error() const;

  [[nodiscard]] sqlite3* handle() const noexcept { return db_; }

 private:
  explicit Connection(sqlite3* db) noexcept : db_(db) {}
  void close() noexcept;

  sqlite3* db_ = nullptr;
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

// Registers sqlite-vec as an automatic extension, once per process: every connection opened
// afterwards has vec0 and the vector functions. Looks for vec0.so next to the executable,
// then at the path configured by the build; never in the current directory.
[[nodiscard]] Status register_sqlite_vec();

// The SQLite library version this program was built with.
std::string_view sqlite_library_version() noexcept;

}  // namespace zorv::storage
