#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/core_error.hpp"
#include "storage/sqlite.hpp"
#include "storage/writer_queue.hpp"

// Writes of the bi-temporal knowledge graph: valid_from / valid_to bound when a node or edge
// holds in the world (no valid_to: still holds), recorded_at is when this version was written.
namespace zorv::storage {

// Relation of an edge, stored as its upper-case name.
enum class GraphRelType : std::uint8_t {
  DerivedFrom,
  GovernedBy,
  TriggersSkill,
  UsesMcp,
  RelatesTo,
  SupersededBy,
};

std::string_view rel_type_name(GraphRelType rel) noexcept;
// Exact, case-sensitive; anything else is Config "Unknown graph rel_type: <text>".
Result<GraphRelType> parse_rel_type(std::string_view text);

struct GraphNode {
  std::string id;
  std::string kind;
  std::string label;
  std::string agent_id;
  std::string project_id;
  std::string payload_json;
  std::string valid_from;
  std::optional<std::string> valid_to;
  std::string recorded_at;

  friend bool operator==(const GraphNode&, const GraphNode&) = default;
};

struct GraphEdge {
  std::string id;
  std::string src_id;
  std::string dst_id;
  GraphRelType rel_type = GraphRelType::RelatesTo;
  double weight = 1.0;
  double feedback_score = 0.0;
  std::string valid_from;
  std::optional<std::string> valid_to;
  std::string recorded_at;

  friend bool operator==(const GraphEdge&, const GraphEdge&) = default;
};

// A known id keeps its owner (agent, project); everything else follows this write.
Status upsert_graph_nodes(const SqliteStore& store, GraphNode node);
// A known id keeps its endpoints, relation and valid_from; weight, feedback score, valid_to
// and recorded_at follow this write.
Status upsert_graph_edges(const SqliteStore& store, GraphEdge edge);
// The same two writes as steps of a caller's job, so they can share its transaction.
Status write_graph_node(Connection& conn, const GraphNode& node);
Status write_graph_edge(Connection& conn, const GraphEdge& edge);
// Deletes the edges whose validity ended before the cut-off (an edge ending exactly at it
// stays); returns how many.
Result<std::uint64_t> prune_expired_graph_edges(const SqliteStore& store, std::string cutoff);

// Every row valid at `valid_at` (valid_from <= it < valid_to) and last written no later than
// `known_at`, newest write first; an absent time is now (one clock reading for both). Any
// agent, project or kind of the database; a bad row fails the whole read.
Result<std::vector<GraphNode>> graph_nodes_as_of(const SqliteStore& store,
                                                 std::optional<std::string> valid_at,
                                                 std::optional<std::string> known_at);
Result<std::vector<GraphEdge>> graph_edges_as_of(const SqliteStore& store,
                                                 std::optional<std::string> valid_at,
                                                 std::optional<std::string> known_at);

struct GraphSnapshot {
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;
};

// Both reads above with one clock reading, on one reader connection lent once.
Result<GraphSnapshot> graph_as_of(const SqliteStore& store, std::optional<std::string> valid_at,
                                  std::optional<std::string> known_at);
// graph_as_of known now, with each node's id, kind, label and payload only (the rest empty):
// what ranking reads.
Result<GraphSnapshot> ranking_graph_as_of(const SqliteStore& store,
                                          std::optional<std::string> valid_at);

}  // namespace zorv::storage
