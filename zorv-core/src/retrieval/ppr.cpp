/*
 * Ranks graph nodes by letting weight flow from the seeds along the edges, again and again, until
 * the ranks settle or the iteration cap is reached; it also gives impact nodes their JSON form and
 * schema. The node overloads reduce to the one that takes ids, which resolves ids to positions,
 * packs the edges into one array and iterates over plain vectors. Results are positions in the
 * caller's input, from which personalized_pagerank copies the nodes. Ids are held as views, so the
 * nodes, edges and seed keys must outlive the call.
 */
#include "retrieval/ppr.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ranges>

namespace zorv::retrieval {

namespace {

struct Link {
  std::uint32_t to;
  double weight;
};

// Feedback becomes a factor from 0.5 to 3 and the weight is at least 0.05, so feedback 1.0 with
// weight 0.4 gives 2.0 * 0.4 = 0.8. NaN takes the lower bound of its input.
double edge_weight(const storage::GraphEdge& e) {
  const double feedback =
      std::isnan(e.feedback_score) ? -0.5 : std::clamp(e.feedback_score, -0.5, 2.0);
  const double weight = std::isnan(e.weight) ? 0.05 : std::max(e.weight, 0.05);
  return (feedback + 1.0) * weight;
}

}  // namespace

std::vector<RankedPosition> personalized_pagerank_positions(
    std::span<const storage::GraphNode> nodes, std::span<const storage::GraphEdge> edges,
    const PprSeeds& seeds, const PprConfig& config) {
  std::vector<std::string_view> ids;
  ids.reserve(nodes.size());
  for (const auto& node : nodes) ids.emplace_back(node.id);
  return personalized_pagerank_positions(std::span<const std::string_view>(ids), edges, seeds,
                                         config);
}

std::vector<RankedPosition> personalized_pagerank_positions(
    std::span<const std::string_view> ids, std::span<const storage::GraphEdge> edges,
    const PprSeeds& seeds, const PprConfig& config) {
  std::vector<RankedPosition> ranked;
  if (ids.empty() || seeds.empty()) return ranked;

  const std::size_t n = ids.size();
  // Open addressing: a window of a whole store looks up every node's id, and each edge's ends.
  boost::unordered_flat_map<std::string_view, std::size_t, std::hash<std::string_view>> index;
  index.reserve(n);
  // A node whose id a later node takes over never holds rank of its own.
  std::vector<char> owns(n, 1);
  for (std::size_t i = 0; i < n; ++i) {
    // The last node with an id wins. For ids a, b, a the index maps a to 2 and owns becomes 0, 1,
    // 1, so position 0 gets no seed weight, no links and no place in the result.
    const auto [it, inserted] = index.try_emplace(ids[i], i);
    if (!inserted) {
      owns[it->second] = 0;
      it->second = i;
    }
  }

  std::vector<double> s(n, 0.0);
  double total = 0.0;
  for (const auto& [id, w] : seeds) {
    if (!(w > 0.0)) continue;  // also skips NaN
    const auto it = index.find(id);
    if (it == index.end()) continue;
    s[it->second] += w;
    total += w;
  }
  // No seed named a known node with a positive weight; going on would divide by zero.
  if (!(total > 0.0)) return ranked;
  // Seed weights become shares that sum to 1: 3 and 1 turn into 0.75 and 0.25.
  for (double& v : s) v /= total;

  // The links of each node in one array (both ends of every edge, in the order of the edges),
  // found by offset: a graph of every memory would otherwise hold a small allocation per node.
  // The ends are resolved once; an edge either of whose ends is no node, or whose weight is
  // not positive, is left out.
  constexpr std::uint32_t kNoNode = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> ends(edges.size() * 2, kNoNode);
  std::vector<std::size_t> first(n + 1, 0);
  for (std::size_t k = 0; k < edges.size(); ++k) {
    const storage::GraphEdge& e = edges[k];
    const auto src = index.find(e.src_id);
    const auto dst = index.find(e.dst_id);
    if (src == index.end() || dst == index.end()) continue;
    if (!(edge_weight(e) > 0.0)) continue;
    // Positions are narrowed to 32 bits, so the node count must stay below kNoNode.
    ends[2 * k] = static_cast<std::uint32_t>(src->second);
    ends[2 * k + 1] = static_cast<std::uint32_t>(dst->second);
    ++first[src->second + 1];
    // A self-loop takes one slot, here and in the fill pass below. The two passes must agree, or
    // the fill would write into the next node's slots.
    if (src->second != dst->second) ++first[dst->second + 1];
  }
  // Counts were stored one place late, so the running sum makes first[i] the start of node i's
  // links and first[i + 1] their end. Counts of 2, 0 and 1 give 0, 2, 2, 3.
  for (std::size_t i = 0; i < n; ++i) first[i + 1] += first[i];
  std::vector<Link> links(first[n]);
  // A write cursor for each node, kept apart so that first still holds the starts.
  std::vector<std::size_t> fill(first.begin(), first.end() - 1);
  std::vector<double> out_weight(n, 0.0);
  for (std::size_t k = 0; k < edges.size(); ++k) {
    const std::uint32_t src = ends[2 * k];
    const std::uint32_t dst = ends[2 * k + 1];
    // Both ends are set together, so testing one is enough.
    if (src == kNoNode) continue;
    const double w = edge_weight(edges[k]);
    links[fill[src]++] = {dst, w};
    out_weight[src] += w;
    if (src != dst) {
      links[fill[dst]++] = {src, w};
      out_weight[dst] += w;
    }
  }
  // Swapping with an empty vector frees the memory before the iteration, which needs neither
  // buffer.
  std::vector<std::uint32_t>().swap(ends);
  std::vector<std::size_t>().swap(fill);

  const double d = std::isnan(config.damping) ? 0.0 : std::clamp(config.damping, 0.0, 0.99);
  const std::size_t cap = std::max<std::size_t>(config.max_iterations, 1);
  std::vector<double> r = s;
  std::vector<double> next(n, 0.0);
  for (std::size_t iter = 1;; ++iter) {
    for (std::size_t i = 0; i < n; ++i) next[i] = (1.0 - d) * s[i];
    double dangling = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      if (!(r[j] > 0.0)) continue;
      // A node without links cannot pass its rank on. Its rank is gathered and handed back to the
      // seeds below, which keeps the sum of all ranks at 1, apart from rounding.
      if (out_weight[j] <= 0.0) {
        dangling += r[j];
        continue;
      }
      // With rank 0.4, damping 0.85 and two links of weight 1 and 3, share is 0.34 / 4 = 0.085 and
      // the neighbours get 0.085 and 0.255.
      const double share = r[j] * d / out_weight[j];
      for (std::size_t l = first[j]; l < first[j + 1]; ++l) {
        next[links[l].to] += links[l].weight * share;
      }
    }
    if (dangling > 0.0) {
      for (std::size_t i = 0; i < n; ++i) next[i] += s[i] * (dangling * d);
    }
    double delta = 0.0;
    for (std::size_t i = 0; i < n; ++i) delta += std::abs(r[i] - next[i]);
    r.swap(next);
    // The cap also ends the loop when a NaN makes the comparison false. The swap has already
    // happened, so r holds the newest ranks.
    if (config.tolerance > delta || iter >= cap) break;
  }

  ranked.reserve(static_cast<std::size_t>(std::ranges::count_if(
      std::views::iota(std::size_t{0}, n), [&](std::size_t i) { return r[i] > 0.0 && owns[i]; })));
  for (std::size_t i = 0; i < n; ++i) {
    if (r[i] > 0.0 && owns[i]) ranked.emplace_back(i, r[i]);
  }
  std::ranges::stable_sort(ranked, [](const RankedPosition& a, const RankedPosition& b) {
    return std::strong_order(a.second, b.second) == std::strong_ordering::greater;
  });
  return ranked;
}

std::vector<RankedNode> personalized_pagerank(std::span<const storage::GraphNode> nodes,
                                              std::span<const storage::GraphEdge> edges,
                                              const PprSeeds& seeds, const PprConfig& config) {
  const auto positions = personalized_pagerank_positions(nodes, edges, seeds, config);
  std::vector<RankedNode> ranked;
  ranked.reserve(positions.size());
  for (const auto& [i, rank] : positions) ranked.emplace_back(nodes[i], rank);
  return ranked;
}

json::Value impact_node_to_json(const ImpactNode& node) {
  json::Value v = json::Value::object();
  v["id"] = node.id;
  v["label"] = node.label;
  v["kind"] = node.kind;
  v["hop"] = static_cast<std::uint64_t>(node.hop);
  v["file_path"] = node.file_path ? json::Value(*node.file_path) : json::Value(nullptr);
  return v;
}

json::Value impact_node_schema() {
  json::Value string_type = {{"type", "string"}};
  json::Value props = json::Value::object();
  props["id"] = string_type;
  props["label"] = string_type;
  props["kind"] = string_type;
  props["hop"] = {{"type", "integer"}, {"format", "uint"}, {"minimum", 0}};
  // Null is allowed because impact_node_to_json writes null for an absent path.
  props["file_path"] = {{"type", json::Value::array({"string", "null"})}};
  json::Value schema = json::Value::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  schema["required"] = json::Value::array({"id", "label", "kind", "hop"});
  return schema;
}

}  // namespace zorv::retrieval
