#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "storage/graph/bitemporal_graph.hpp"
#include "util/json.hpp"

// Personalised PageRank over the knowledge graph as read at one point in time, and the entry
// record of a result's code impact radius.
namespace zorv::retrieval {

struct PprConfig {
  double damping = 0.85;            // clamped to [0, 0.99]
  std::size_t max_iterations = 20;  // 0 counts as 1
  double tolerance = 0.00001;       // stop after the first iteration whose L1 change is below

  friend bool operator==(const PprConfig&, const PprConfig&) = default;
};

// Keyed by views of ids the caller keeps for the call (the nodes' own, its candidates'): a
// graph of every memory would otherwise copy every id once more.
using PprSeeds = std::unordered_map<std::string_view, double>;
using RankedNode = std::pair<storage::GraphNode, double>;

// Every node with a positive rank, highest first (stable: equal ranks keep input order).
// Edges count both ways. Pure; empty for empty nodes or seeds, or no usable seed weight.
std::vector<RankedNode> personalized_pagerank(std::span<const storage::GraphNode> nodes,
                                              std::span<const storage::GraphEdge> edges,
                                              const PprSeeds& seeds, const PprConfig& config);
// The same ranking as positions in `nodes`, for callers that keep the nodes: a graph of every
// memory is thousands of nodes, each a copy in the form above.
using RankedPosition = std::pair<std::size_t, double>;
std::vector<RankedPosition> personalized_pagerank_positions(
    std::span<const storage::GraphNode> nodes, std::span<const storage::GraphEdge> edges,
    const PprSeeds& seeds, const PprConfig& config);
// The same over the nodes' ids alone (node i's id is `ids[i]`): ranking reads nothing else of a
// node, and a caller that keeps only the ids need not hold whole nodes while it ranks.
std::vector<RankedPosition> personalized_pagerank_positions(
    std::span<const std::string_view> ids, std::span<const storage::GraphEdge> edges,
    const PprSeeds& seeds, const PprConfig& config);

struct ImpactNode {
  std::string id;
  std::string label;
  std::string kind;
  std::size_t hop = 0;
  std::optional<std::string> file_path;

  friend bool operator==(const ImpactNode&, const ImpactNode&) = default;
};

// {"id","label","kind","hop","file_path"}; "file_path" is null when absent.
json::Value impact_node_to_json(const ImpactNode& node);
// The JSON Schema definition named "ImpactNode".
json::Value impact_node_schema();

}  // namespace zorv::retrieval
