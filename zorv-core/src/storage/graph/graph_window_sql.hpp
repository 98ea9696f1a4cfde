#pragma once

#include <string_view>

#include "storage/graph/graph_as_of_sql.hpp"

// The statements of the graph window's reads: one store's read and the combining of both.
namespace zorv::storage::graph_read {

// Ids travel as a JSON array of hex strings: any bytes an id holds come back unchanged.
#define ZORV_GRAPH_IDS(n) "(SELECT CAST(unhex(value) AS TEXT) AS v FROM json_each(?" n "))"

constexpr std::string_view kSupersedingEdges =
    "SELECT id, src_id FROM graph_edges WHERE rel_type = 'SUPERSEDED_BY' AND " ZORV_GRAPH_AS_OF;
// One pass over the nodes for both things only a pass finds: the nodes a payload marks
// superseded, and the seeds (a label or id holding a query word, or a label holding the
// branch), by the terms of the read in hand, set on the connection for it.
constexpr std::string_view kMarkedNodes =
    "SELECT id, zorv_ascii_upper_contains(payload_json, '\"SUPERSEDED\"') AS superseded, "
    "zorv_graph_seed(label, id) AS seed FROM graph_nodes WHERE " ZORV_GRAPH_AS_OF
    " AND (superseded OR seed)";
constexpr std::string_view kNodeIdsPresent =
    "SELECT id FROM graph_nodes WHERE id IN " ZORV_GRAPH_IDS("3") " AND " ZORV_GRAPH_AS_OF;
constexpr std::string_view kEdgeIdsPresent =
    "SELECT id FROM graph_edges WHERE id IN " ZORV_GRAPH_IDS("3") " AND " ZORV_GRAPH_AS_OF;
constexpr std::string_view kEdgeEndsTouching =
    "SELECT src_id, dst_id FROM graph_edges WHERE (src_id IN " ZORV_GRAPH_IDS(
        "3") " OR dst_id IN " ZORV_GRAPH_IDS("3") ") AND " ZORV_GRAPH_AS_OF;
constexpr std::string_view kEdgesTouching =
    "SELECT id, src_id, dst_id, rel_type, weight, feedback_score FROM graph_edges "
    "WHERE (src_id IN " ZORV_GRAPH_IDS("3") " OR dst_id IN " ZORV_GRAPH_IDS(
        "3") ") AND " ZORV_GRAPH_AS_OF ZORV_GRAPH_ORDER;
constexpr std::string_view kRankingNodes =
    "SELECT id, kind, label FROM graph_nodes WHERE id IN " ZORV_GRAPH_IDS(
        "3") " AND " ZORV_GRAPH_AS_OF ZORV_GRAPH_ORDER;
constexpr std::string_view kPayloadNodes =
    "SELECT id, kind, label, payload_json FROM graph_nodes WHERE id IN " ZORV_GRAPH_IDS(
        "3") " AND " ZORV_GRAPH_AS_OF ZORV_GRAPH_ORDER;

// The same rows for a list of ids that is a good part of the table: one pass over it, the
// rows of other ids left out as they come, costs less than a probe per id.
constexpr std::string_view kNodeIdsAll = "SELECT id FROM graph_nodes WHERE " ZORV_GRAPH_AS_OF;
constexpr std::string_view kEdgeIdsAll = "SELECT id FROM graph_edges WHERE " ZORV_GRAPH_AS_OF;
constexpr std::string_view kEdgeEndsAll =
    "SELECT src_id, dst_id FROM graph_edges WHERE " ZORV_GRAPH_AS_OF;
constexpr std::string_view kEdgesAll =
    "SELECT id, src_id, dst_id, rel_type, weight, feedback_score FROM graph_edges "
    "WHERE " ZORV_GRAPH_AS_OF ZORV_GRAPH_ORDER;
constexpr std::string_view kRankingNodesAll =
    "SELECT id, kind, label FROM graph_nodes WHERE " ZORV_GRAPH_AS_OF ZORV_GRAPH_ORDER;
constexpr std::string_view kPayloadNodesAll =
    "SELECT id, kind, label, payload_json FROM graph_nodes WHERE " ZORV_GRAPH_AS_OF
        ZORV_GRAPH_ORDER;
// A reader's copy of the nodes: every row that can ever be visible, in the order of a full
// read, with its times as numbers and its payload's mark.
constexpr std::string_view kNodeTable =
    "SELECT id, kind, label, julianday(valid_from), valid_to IS NULL, julianday(valid_to), "
    "julianday(recorded_at), zorv_ascii_upper_contains(payload_json, '\"SUPERSEDED\"') "
    "FROM graph_nodes WHERE julianday(valid_from) IS NOT NULL "
    "AND julianday(recorded_at) IS NOT NULL" ZORV_GRAPH_ORDER;
// The times of a read as the visibility test compares them (NULL when not a time).
constexpr std::string_view kReadTimes = "SELECT julianday(?1), julianday(?2)";
constexpr std::string_view kDataVersion = "PRAGMA data_version";
constexpr std::string_view kJournalMode = "PRAGMA main.journal_mode";
// The node rows up to a bound, counted without reading them.
constexpr std::string_view kNodeRowsUpTo =
    "SELECT count(*) FROM (SELECT 1 FROM graph_nodes LIMIT ?1)";
// The end of the rowid tree, read without a pass: at least the table's row count.
constexpr std::string_view kNodeSpan = "SELECT coalesce(max(rowid), 0) FROM graph_nodes";
constexpr std::string_view kEdgeSpan = "SELECT coalesce(max(rowid), 0) FROM graph_edges";

#undef ZORV_GRAPH_AS_OF
#undef ZORV_GRAPH_ORDER
#undef ZORV_GRAPH_IDS

}  // namespace zorv::storage::graph_read
