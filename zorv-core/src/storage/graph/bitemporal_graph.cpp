/*
 * Stores graph nodes and edges and reads them back as they stood at a pair of times, `valid_at`
 * and `known_at`. Writes are upserts by id in two forms with the same SQL: those taking a
 * `SqliteStore` are writes of their own, those taking a `Connection&` run as a step in whatever
 * transaction the caller has open. Reads fill an absent time with the current one, then prepare a
 * cached statement, bind both times and turn rows into structs by column position. A snapshot does
 * this for nodes and edges on one connection.
 */
#include "storage/graph/bitemporal_graph.hpp"

#include <array>

#include "storage/graph/graph_as_of_sql.hpp"
#include "storage/sql_rows.hpp"
#include "util/time.hpp"

namespace zorv::storage {

namespace {

// Indexed by the numeric value of `GraphRelType`, so the order must follow the enumerators: value
// 4 is written as "RELATES_TO". The names are what the edge rows hold, so renaming one makes
// `read_edges` fail on rows stored under the old name.
constexpr std::array<std::string_view, 6> kRelTypeNames{
    "DERIVED_FROM", "GOVERNED_BY", "TRIGGERS_SKILL", "USES_MCP", "RELATES_TO", "SUPERSEDED_BY",
};

// On a known id, `agent_id` and `project_id` keep the values of the first insert; the other
// columns are overwritten, `recorded_at` included, so the row holds only the latest write.
constexpr std::string_view kUpsertNode =
    "INSERT INTO graph_nodes(id, kind, label, agent_id, project_id, payload_json, valid_from, "
    "valid_to, recorded_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
    "ON CONFLICT(id) DO UPDATE SET kind = excluded.kind, label = excluded.label, "
    "payload_json = excluded.payload_json, valid_from = excluded.valid_from, "
    "valid_to = excluded.valid_to, recorded_at = excluded.recorded_at";
// On a known id the endpoints, `rel_type` and `valid_from` stay as first inserted, whatever the
// call passes. `valid_to` is replaced even by NULL, so writing an ended edge again without an end
// reopens it.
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

// The column order is the one `read_node` counts on; ?1 and ?2 are bound by `read_as_of`.
constexpr std::string_view kNodesAsOf =
    "SELECT id, kind, label, agent_id, project_id, payload_json, valid_from, valid_to, "
    "recorded_at FROM graph_nodes "
    "WHERE " ZORV_GRAPH_AS_OF ZORV_GRAPH_ORDER;
// The same rows and order with the columns ranking reads: the whole graph ranking's windows
// must match.
constexpr std::string_view kRankingNodesAsOf =
    "SELECT id, kind, label, payload_json FROM graph_nodes "
    "WHERE " ZORV_GRAPH_AS_OF ZORV_GRAPH_ORDER;
// Columns are in the order `read_edges` takes them, with `rel_type` at 3 as text.
constexpr std::string_view kEdgesAsOf =
    "SELECT id, src_id, dst_id, rel_type, weight, feedback_score, valid_from, valid_to, "
    "recorded_at FROM graph_edges "
    "WHERE " ZORV_GRAPH_AS_OF ZORV_GRAPH_ORDER;

GraphNode read_node(sql::RowReader& r) {
  GraphNode n;
  n.id = r.text(0);
  n.kind = r.text(1);
  n.label = r.text(2);
  n.agent_id = r.text(3);
  n.project_id = r.text(4);
  n.payload_json = r.text(5);
  n.valid_from = r.text(6);
  n.valid_to = r.optional_text(7);
  n.recorded_at = r.text(8);
  return n;
}

// Leaves the owner and time fields at their defaults, so such a node must not be upserted again:
// the stored times would be overwritten with those defaults.
GraphNode read_ranking_node(sql::RowReader& r) {
  GraphNode n;
  n.id = r.text(0);
  n.kind = r.text(1);
  n.label = r.text(2);
  n.payload_json = r.text(3);
  return n;
}

// The relation is parsed after the row read so an unknown name fails the whole list.
Result<std::vector<GraphEdge>> read_edges(Statement& stmt) {
  // The row callback can only return an edge, so the first unknown relation is carried out through
  // this variable.
  std::optional<CoreError> bad_rel;
  auto rows = sql::collect<GraphEdge>(stmt, [&](sql::RowReader& r) {
    GraphEdge e;
    e.id = r.text(0);
    e.src_id = r.text(1);
    e.dst_id = r.text(2);
    const std::string rel = r.text(3);
    e.weight = r.real(4);
    e.feedback_score = r.real(5);
    e.valid_from = r.text(6);
    e.valid_to = r.optional_text(7);
    e.recorded_at = r.text(8);
    // Parsed only if every column so far was read; otherwise `rel` may not hold the stored text,
    // and the read failure is the one to report.
    if (r.status()) {
      auto parsed = parse_rel_type(rel);
      if (parsed) {
        e.rel_type = *parsed;
      } else if (!bad_rel) {
        bad_rel = parsed.error();
      }
    }
    return e;
  });
  // A failed read takes precedence over an unknown relation.
  if (!rows) return rows;
  if (bad_rel) return fail(std::move(*bad_rel));
  return rows;
}

// `Rows` is the whole `Result` type and is named by each caller; `read` must return it, and
// failures to prepare or bind are converted to it.
template <class Rows>
Rows read_as_of(Connection& conn, std::string_view sql_text, const std::string& valid_at,
                const std::string& known_at, const auto& read) {
  auto stmt = conn.prepare_cached(sql_text);
  if (!stmt) return fail(stmt.error());
  // The order matters: both are plain strings, so swapping them would compile and exchange the two
  // time axes.
  if (auto bound = sql::bind_all(**stmt, valid_at, known_at); !bound) return fail(bound.error());
  return read(**stmt);
}

Result<std::vector<GraphNode>> nodes_on(Connection& conn, const std::string& valid_at,
                                        const std::string& known_at) {
  return read_as_of<Result<std::vector<GraphNode>>>(
      conn, kNodesAsOf, valid_at, known_at,
      [](Statement& stmt) { return sql::collect<GraphNode>(stmt, read_node); });
}

Result<std::vector<GraphEdge>> edges_on(Connection& conn, const std::string& valid_at,
                                        const std::string& known_at) {
  return read_as_of<Result<std::vector<GraphEdge>>>(conn, kEdgesAsOf, valid_at, known_at,
                                                    read_edges);
}

Result<std::vector<GraphNode>> ranking_nodes_on(Connection& conn, const std::string& valid_at,
                                                const std::string& known_at) {
  return read_as_of<Result<std::vector<GraphNode>>>(
      conn, kRankingNodesAsOf, valid_at, known_at,
      [](Statement& stmt) { return sql::collect<GraphNode>(stmt, read_ranking_node); });
}

// Nodes and edges read in one transaction, so both belong to one moment; `nodes` says which
// columns of the nodes are read.
Result<GraphSnapshot> snapshot_on(const SqliteStore& store, const std::string& valid_at,
                                  const std::string& known_at, const auto& nodes) {
  // Were these two separate reads, a write landing between them could give edges whose nodes are
  // not in the list.
  return run_read_query(store, [&](Connection& conn) -> Result<GraphSnapshot> {
    auto read_nodes = nodes(conn, valid_at, known_at);
    if (!read_nodes) return fail(read_nodes.error());
    auto edges = edges_on(conn, valid_at, known_at);
    if (!edges) return fail(edges.error());
    return GraphSnapshot{std::move(*read_nodes), std::move(*edges)};
  });
}

}  // namespace

// The value is used directly as an index, so it must be one of the named relations, 0 to 5.
std::string_view rel_type_name(GraphRelType rel) noexcept {
  return kRelTypeNames[static_cast<std::size_t>(rel)];
}

// The match is exact, case included: "USES_MCP" is found at index 3 and gives the enumerator of
// value 3, while "uses_mcp" is a config error.
Result<GraphRelType> parse_rel_type(std::string_view text) {
  for (std::size_t i = 0; i < kRelTypeNames.size(); ++i) {
    if (kRelTypeNames[i] == text) return static_cast<GraphRelType>(i);
  }
  return fail(CoreError::config("Unknown graph rel_type: " + std::string(text)));
}

// Taken by value so the caller's strings can be moved into the write.
Status upsert_graph_nodes(const SqliteStore& store, GraphNode n) {
  return sql::write_one(store, kUpsertNode, std::move(n.id), std::move(n.kind), std::move(n.label),
                        std::move(n.agent_id), std::move(n.project_id), std::move(n.payload_json),
                        std::move(n.valid_from), std::move(n.valid_to), std::move(n.recorded_at));
}

// The relation goes in as its name, not its number.
Status upsert_graph_edges(const SqliteStore& store, GraphEdge e) {
  return sql::write_one(store, kUpsertEdge, std::move(e.id), std::move(e.src_id),
                        std::move(e.dst_id), std::string(rel_type_name(e.rel_type)), e.weight,
                        e.feedback_score, std::move(e.valid_from), std::move(e.valid_to),
                        std::move(e.recorded_at));
}

// Neither begins nor commits, so the node is kept or rolled back with the caller's other steps.
Status write_graph_node(Connection& conn, const GraphNode& n) {
  auto stmt = conn.prepare_cached(kUpsertNode);
  if (!stmt) return fail(stmt.error());
  return sql::run_bound(**stmt, n.id, n.kind, n.label, n.agent_id, n.project_id, n.payload_json,
                        n.valid_from, n.valid_to, n.recorded_at);
}

// Called in one transaction with `write_graph_node`, it lets an edge and its nodes land together.
Status write_graph_edge(Connection& conn, const GraphEdge& e) {
  auto stmt = conn.prepare_cached(kUpsertEdge);
  if (!stmt) return fail(stmt.error());
  return sql::run_bound(**stmt, e.id, e.src_id, e.dst_id, std::string(rel_type_name(e.rel_type)),
                        e.weight, e.feedback_score, e.valid_from, e.valid_to, e.recorded_at);
}

// Edges without an end, or ending exactly at `cutoff`, stay. As text 10:00:00.5Z would sort before
// 10:00:00Z, since '.' precedes 'Z', and be deleted too early. A cutoff SQLite cannot parse gives
// NULL and deletes nothing.
Result<std::uint64_t> prune_expired_graph_edges(const SqliteStore& store, std::string cutoff) {
  return sql::write_one_counted(store, kPruneEdges, std::move(cutoff));
}

// The clock is read once, so with both times absent they are the same instant. With only
// `valid_at` given, the past is seen with what is known now.
Result<std::vector<GraphNode>> graph_nodes_as_of(const SqliteStore& store,
                                                 std::optional<std::string> valid_at,
                                                 std::optional<std::string> known_at) {
  const std::string now = util::now_rfc3339();
  return run_read_query(store, [&](Connection& conn) {
    return nodes_on(conn, valid_at.value_or(now), known_at.value_or(now));
  });
}

// Called after `graph_nodes_as_of`, this may see a later state of the database; `graph_as_of`
// gives a matching pair.
Result<std::vector<GraphEdge>> graph_edges_as_of(const SqliteStore& store,
                                                 std::optional<std::string> valid_at,
                                                 std::optional<std::string> known_at) {
  const std::string now = util::now_rfc3339();
  return run_read_query(store, [&](Connection& conn) {
    return edges_on(conn, valid_at.value_or(now), known_at.value_or(now));
  });
}

Result<GraphSnapshot> graph_as_of(const SqliteStore& store, std::optional<std::string> valid_at,
                                  std::optional<std::string> known_at) {
  const std::string now = util::now_rfc3339();
  return snapshot_on(store, valid_at.value_or(now), known_at.value_or(now), nodes_on);
}

// `known_at` is fixed to now, so a past `valid_at` is still ranked with present knowledge. Only
// the nodes are cut down to fewer columns; edges are read in full.
Result<GraphSnapshot> ranking_graph_as_of(const SqliteStore& store,
                                          std::optional<std::string> valid_at) {
  const std::string now = util::now_rfc3339();
  return snapshot_on(store, valid_at.value_or(now), now, ranking_nodes_on);
}

}  // namespace zorv::storage
