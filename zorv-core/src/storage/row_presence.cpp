/*
 * Looks rows up and deletes them by key, over a fixed set of tables. Each StoredRow kind maps to
 * one SQL text, and a RowKey supplies the values bound to it. Checks run on a reader and end at
 * the first missing row; deletes run as one write job that the caller waits for.
 */
#include "storage/row_presence.hpp"

#include <string_view>

#include "storage/common_ops_internal.hpp"
#include "storage/sql_rows.hpp"

namespace zorv::storage {

namespace {

// A chunk must match on both id and doc_path, so the same id stored under another path counts as
// missing.
std::string_view presence_sql(StoredRow row) {
  switch (row) {
    case StoredRow::Chunk:
      return "SELECT 1 FROM chunks WHERE id = ?1 AND doc_path = ?2 LIMIT 1";
    case StoredRow::GraphNode:
      return "SELECT 1 FROM graph_nodes WHERE id = ?1 LIMIT 1";
    case StoredRow::GraphEdge:
      return "SELECT 1 FROM graph_edges WHERE id = ?1 LIMIT 1";
    case StoredRow::SkillRegistry:
      return "SELECT 1 FROM agent_skill_registry WHERE agent_id = ?1 AND skill_name = ?2 LIMIT 1";
    case StoredRow::RuleEvidence:
      return "SELECT 1 FROM rule_evidence WHERE id = ?1 LIMIT 1";
    case StoredRow::ShareBusMessage:
      return "SELECT 1 FROM agent_share_bus WHERE id = ?1 LIMIT 1";
    case StoredRow::PendingCommit:
      return "SELECT 1 FROM pending_commit_writes WHERE id = ?1 LIMIT 1";
  }
  // Reached only by a value outside the enum. The switch has no default, which lets a compiler
  // warn when a new kind is left out.
  return {};
}

// Gives empty text for Chunk, so delete_rows has to branch off chunks before it prepares anything.
std::string_view delete_sql(StoredRow row) {
  switch (row) {
    case StoredRow::Chunk:
      break;  // with its vectors, by delete_chunk_by_id
    case StoredRow::GraphNode:
      return "DELETE FROM graph_nodes WHERE id = ?1";
    case StoredRow::GraphEdge:
      return "DELETE FROM graph_edges WHERE id = ?1";
    case StoredRow::SkillRegistry:
      return "DELETE FROM agent_skill_registry WHERE agent_id = ?1 AND skill_name = ?2";
    case StoredRow::RuleEvidence:
      return "DELETE FROM rule_evidence WHERE id = ?1";
    case StoredRow::ShareBusMessage:
      return "DELETE FROM agent_share_bus WHERE id = ?1";
    case StoredRow::PendingCommit:
      return "DELETE FROM pending_commit_writes WHERE id = ?1";
  }
  return {};
}

// Values are bound in argument order to ?1, ?2. Presence is whether a first row came back; the
// selected 1 itself is not looked at.
template <class... Values>
Result<bool> row_exists(Connection& conn, std::string_view sql_text, const Values&... values) {
  auto stmt = conn.prepare(sql_text);
  if (!stmt) return fail(stmt.error());
  if (auto bound = sql::bind_all(*stmt, values...); !bound) return fail(bound.error());
  auto row = sql::first<std::int64_t>(*stmt, [](sql::RowReader& r) { return r.int64(0); });
  if (!row) return fail(row.error());
  return row->has_value();
}

}  // namespace

// An empty key list gives true.
Result<bool> rows_present(const SqliteStore& store, const std::vector<RowKey>& keys) {
  return run_read_query(store, [&](Connection& conn) -> Result<bool> {
    for (const auto& key : keys) {
      const auto sql_text = presence_sql(key.row);
      // The count of bound values follows key.second, so it must be set for exactly the kinds
      // whose SQL has a ?2: Chunk and SkillRegistry.
      auto found = key.second ? row_exists(conn, sql_text, key.first, *key.second)
                              : row_exists(conn, sql_text, key.first);
      if (!found) return fail(found.error());
      if (!*found) return false;
    }
    return true;
  });
}

// The keys are moved into the job so that it owns them while it runs; get() blocks until it has
// finished.
Status delete_rows(const SqliteStore& store, std::vector<RowKey> keys) {
  auto done = run_write_job(store, [keys = std::move(keys)](Connection& conn) -> Result<bool> {
                for (const auto& key : keys) {
                  if (key.row == StoredRow::Chunk) {
                    // Only the id selects the chunk here; key.second plays no part.
                    if (auto gone = delete_chunk_by_id(conn, key.first); !gone)
                      return fail(gone.error());
                    continue;
                  }
                  auto stmt = conn.prepare(delete_sql(key.row));
                  if (!stmt) return fail(stmt.error());
                  auto gone = key.second ? sql::run_bound(*stmt, key.first, *key.second)
                                         : sql::run_bound(*stmt, key.first);
                  if (!gone) return fail(gone.error());
                }
                // The value carries no meaning: the caller gets only success or the error.
                return true;
              }).get();
  if (!done) return fail(done.error());
  return {};
}

}  // namespace zorv::storage
