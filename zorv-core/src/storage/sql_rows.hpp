#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "error/core_error.hpp"
#include "storage/sqlite.hpp"

// Small helpers for the store operations: bind a list of values by position, read a row
// column by column keeping the first error, and collect every row of a query.
namespace zorv::storage::sql {

template <class T>
Status bind_one(Statement& stmt, int index, const T& value) {
  if constexpr (std::is_same_v<T, std::nullopt_t>) {
    return stmt.bind_null(index);
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    return stmt.bind_blob(index, value);
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    return stmt.bind(index, static_cast<std::int64_t>(value));
  } else {
    return stmt.bind(index, value);
  }
}

// Binds ?1, ?2, ... to the values in order; the first failure stops. The statement is reset
// first, so a reused one can be bound again (its last run's outcome was already reported).
template <class... Values>
Status bind_all(Statement& stmt, const Values&... values) {
  (void)stmt.reset();
  Status status;
  int index = 0;
  (void)((status = bind_one(stmt, ++index, values), status.has_value()) && ...);
  return status;
}

// Reads columns of the current row; the first failing read is kept and later reads give
// empty values, so a row is read in one go and checked once.
class RowReader {
 public:
  explicit RowReader(const Statement& stmt) : stmt_(stmt) {}

  std::string text(int index) { return take(stmt_.column_text(index)); }
  std::optional<std::string> optional_text(int index) {
    return take(stmt_.column_optional_text(index));
  }
  std::int64_t int64(int index) { return take(stmt_.column_int64(index)); }
  double real(int index) { return take(stmt_.column_double(index)); }

  [[nodiscard]] Status status() const {
    if (error_) return fail(*error_);
    return {};
  }

 private:
  template <class T>
  T take(Result<T> value) {
    if (value) return std::move(*value);
    if (!error_) error_ = std::move(value.error());
    return T{};
  }

  const Statement& stmt_;
  std::optional<CoreError> error_;
};

// Steps through every row, mapping each with `read(RowReader&) -> T`; no partial list on error.
template <class T, class Read>
Result<std::vector<T>> collect(Statement& stmt, Read read) {
  std::vector<T> rows;
  for (;;) {
    auto more = stmt.step();
    if (!more) return fail(more.error());
    if (!*more) return rows;
    RowReader reader(stmt);
    T row = read(reader);
    if (auto ok = reader.status(); !ok) return fail(ok.error());
    rows.push_back(std::move(row));
  }
}

// The first row mapped, or nothing when the query has no row.
template <class T, class Read>
Result<std::optional<T>> first(Statement& stmt, Read read) {
  auto more = stmt.step();
  if (!more) return fail(more.error());
  if (!*more) return std::optional<T>{};
  RowReader reader(stmt);
  T row = read(reader);
  if (auto ok = reader.status(); !ok) return fail(ok.error());
  return std::optional<T>(std::move(row));
}

}  // namespace zorv::storage::sql
