/*
 * Keeps the records of commits still owed to another database. The write uses the caller's
 * connection and so joins whatever transaction is open there, while the listing borrows a reader
 * from the store.
 */
#include "storage/pending_commits.hpp"

#include <string_view>

#include "storage/sql_rows.hpp"

namespace zorv::storage {

namespace {

// A second write under the same id overwrites the other three columns, so a retried commit still
// has one row.
constexpr std::string_view kWritePending =
    "INSERT INTO pending_commit_writes (id, target, request_json, created_at) "
    "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(id) DO UPDATE SET target = excluded.target, "
    "request_json = excluded.request_json, created_at = excluded.created_at";
// julianday compares instants, so times written with different offsets sort correctly where plain
// text order would not; id settles ties.
constexpr std::string_view kListPending =
    "SELECT id, target, request_json, created_at FROM pending_commit_writes "
    "ORDER BY julianday(created_at), id";

}  // namespace

Status write_pending_commit(Connection& conn, const PendingCommit& row) {
  auto stmt = conn.prepare_cached(kWritePending);
  if (!stmt) return fail(stmt.error());
  return sql::run_bound(**stmt, row.id, row.target, row.request_json, row.created_at);
}

Result<std::vector<PendingCommit>> list_pending_commits(const SqliteStore& store) {
  return run_read_query(store, [](Connection& conn) -> Result<std::vector<PendingCommit>> {
    auto stmt = conn.prepare(kListPending);
    if (!stmt) return fail(stmt.error());
    return sql::collect<PendingCommit>(*stmt, [](sql::RowReader& r) {
      // Columns are read by position, so this order must follow the SELECT list.
      return PendingCommit{r.text(0), r.text(1), r.text(2), r.text(3)};
    });
  });
}

}  // namespace zorv::storage
