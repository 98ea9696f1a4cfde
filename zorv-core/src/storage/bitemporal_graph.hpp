#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/core_error.hpp"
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
// Deletes the edges whose validity ended before the cut-off (an edge ending exactly at it
// stays); returns how many.
Result<std::uint64_t> prune_expired_graph_edges(const SqliteStore& store, std::string cutoff);

}  // namespace zorv::storage
