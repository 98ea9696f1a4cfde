/*
 * Writes nodes and edges of the knowledge graph and deletes edges whose validity has ended. Each
 * public call passes its SQL and values to one local helper, which runs them as a job on the
 * store's writer and waits for the number of changed rows. The upserts drop that number, while
 * pruning returns it.
 */
#include "storage/bitemporal_graph.hpp"

#include <array>

#include "storage/sql_rows.hpp"

namespace zorv::storage {

namespace {

// Indexed by the enum's value, so the order must match GraphRelType: UsesMcp is 3 and gives
// "USES_MCP".
constexpr std::array<std::string_view, 6> kRelTypeNames{
    "DERIVED_FROM", "GOVERNED_BY", "TRIGGERS_SKILL", "USES_MCP", "RELATES_TO", "SUPERSEDED_BY",
};

// agent_id and project_id are bound but left out of the update, which is how a known node keeps
// its owner. A NULL valid_to replaces an earlier end and makes the node current again.
constexpr std::string_view kUpsertNode =
    "INSERT INTO graph_nodes(id, kind, label, agent_id, project_id, payload_json, valid_from, "
    "valid_to, recorded_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
    "ON CONFLICT(id) DO UPDATE SET kind = excluded.kind, label = excluded.label, "
    "payload_json = excluded.payload_json, valid_from = excluded.valid_from, "
    "valid_to = excluded.valid_to, recorded_at = excluded.recorded_at";
constexpr std::string_view kUpsertEdge =
    "INSERT INTO graph_edges(id, src_id, dst_id, rel_type, weight, feedback_score, valid_from, "
    "valid_to, recorded_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
    "ON CONFLICT(id) DO UPDATE SET weight = excluded.weight, "
    "feedback_score = excluded.feedback_score, valid_to = excluded.valid_to, "
    "recorded_at = excluded.recorded_at";
// Compared as times: stamps with and without a fraction of a second do not order as text.
constexpr std::string_view kPruneEdges =
    "DELETE FROM graph_edges WHERE valid_to IS NOT NULL "
    "AND julianday(valid_to) < julianday(?1)";

// The values are moved into the job, which binds them in argument order to ?1, ?2 and so on.
template <class... Values>
Result<std::uint64_t> write_one(const SqliteStore& store, std::string_view sql_text,
                                Values... values) {
  return run_write_job(
             store,
             [sql_text, ... values = std::move(values)](Connection& conn) -> Result<std::uint64_t> {
               auto stmt = conn.prepare(sql_text);
               if (!stmt) return fail(stmt.error());
               if (auto bound = sql::bind_all(*stmt, values...); !bound) {
                 return fail(bound.error());
               }
               if (auto done = stmt->run(); !done) return fail(done.error());
               // Read straight after the run, because the next write on this connection would
               // replace the count.
               return static_cast<std::uint64_t>(conn.changes());
             })
      .get();
}

}  // namespace

std::string_view rel_type_name(GraphRelType rel) noexcept {
  return kRelTypeNames[static_cast<std::size_t>(rel)];
}

Status upsert_graph_nodes(const SqliteStore& store, GraphNode n) {
  auto written =
      write_one(store, kUpsertNode, std::move(n.id), std::move(n.kind), std::move(n.label),
                std::move(n.agent_id), std::move(n.project_id), std::move(n.payload_json),
                std::move(n.valid_from), std::move(n.valid_to), std::move(n.recorded_at));
  if (!written) return fail(written.error());
  return {};
}

Status upsert_graph_edges(const SqliteStore& store, GraphEdge e) {
  auto written =
      write_one(store, kUpsertEdge, std::move(e.id), std::move(e.src_id), std::move(e.dst_id),
                std::string(rel_type_name(e.rel_type)), e.weight, e.feedback_score,
                std::move(e.valid_from), std::move(e.valid_to), std::move(e.recorded_at));
  if (!written) return fail(written.error());
  return {};
}

// With a cut-off of 10:00:00Z, an edge ending at 10:00:00.5Z on the same day stays, although as
// text it would sort first. A cut-off SQLite can't parse becomes NULL and deletes nothing.
Result<std::uint64_t> prune_expired_graph_edges(const SqliteStore& store, std::string cutoff) {
  return write_one(store, kPruneEdges, std::move(cutoff));
}

}  // namespace zorv::storage
