#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "error/core_error.hpp"
#include "storage/sqlite.hpp"
#include "storage/writer_queue.hpp"

// Small helpers for the store operations: bind a list of values by position, read a row
// column by column keeping the first error, collect every row of a query, and run one
// statement as a store's read or write.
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

// Binds the values as bind_all does and steps the statement to completion.
template <class... Values>
Status run_bound(Statement& stmt, const Values&... values) {
  if (auto bound = bind_all(stmt, values...); !bound) return bound;
  return stmt.run();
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
  std::optional<double> optional_real(int index) {
    return take(stmt_.column_optional_double(index));
  }
  bool boolean(int index) { return take(stmt_.column_bool(index)); }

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

// The row a query always returns (a count, a pragma), mapped; an error when there is none.
template <class T, class Read>
Result<T> single(Statement& stmt, Read read) {
  auto row = first<T>(stmt, read);
  if (!row) return fail(row.error());
  if (!*row) return fail(CoreError::sqlite("Query returned no rows", 0));
  return std::move(**row);
}

// One statement bound to `values` and run in a write job of its own; returns the number of
// rows it changed.
template <class... Values>
Result<std::uint64_t> write_one_counted(const SqliteStore& store, std::string_view sql_text,
                                        Values... values) {
  return run_write_job(
             store,
             [sql_text, ... values = std::move(values)](Connection& conn) -> Result<std::uint64_t> {
               auto stmt = conn.prepare(sql_text);
               if (!stmt) return fail(stmt.error());
               if (auto done = run_bound(*stmt, values...); !done) return fail(done.error());
               return static_cast<std::uint64_t>(conn.changes());
             })
      .get();
}

template <class... Values>
Status write_one(const SqliteStore& store, std::string_view sql_text, Values... values) {
  auto written = write_one_counted(store, sql_text, std::move(values)...);
  if (!written) return fail(written.error());
  return {};
}

// Every row of a query bound to `values`, read on one of the store's reader connections with
// the statement that connection keeps compiled for the text.
template <class T, class Read, class... Values>
Result<std::vector<T>> query_all(const SqliteStore& store, std::string_view sql_text, Read read,
                                 const Values&... values) {
  return run_read_query(store, [&](Connection& conn) -> Result<std::vector<T>> {
    auto stmt = conn.prepare_cached(sql_text);
    if (!stmt) return fail(stmt.error());
    if (auto bound = bind_all(**stmt, values...); !bound) return fail(bound.error());
    return collect<T>(**stmt, read);
  });
}

// At most one row of a query bound to `values`, read the same way.
template <class T, class Read, class... Values>
Result<std::optional<T>> query_first(const SqliteStore& store, std::string_view sql_text, Read read,
                                     const Values&... values) {
  return run_read_query(store, [&](Connection& conn) -> Result<std::optional<T>> {
    auto stmt = conn.prepare_cached(sql_text);
    if (!stmt) return fail(stmt.error());
    if (auto bound = bind_all(**stmt, values...); !bound) return fail(bound.error());
    return first<T>(**stmt, read);
  });
}

}  // namespace zorv::storage::sql
