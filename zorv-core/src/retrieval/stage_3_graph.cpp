// Stage 3: the graph window around the candidates, superseded memories removed, PageRank
// boosts and related chunks added, and the impact radius of code nodes.

#include <boost/unordered/unordered_flat_map.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <string_view>

#include "retrieval/retrieval_helpers.hpp"
#include "retrieval/stages.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/unicode_space.hpp"

namespace zorv::retrieval {

namespace {

// Keeps the first of each id, in order. The ids are looked at in place and the repeats marked
// before anything moves: a graph of every memory is thousands of nodes, each id a copy before.
template <class T>
void keep_first_by_id(std::vector<T>& items) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(items.size());
  std::vector<char> repeat(items.size(), 0);
  bool any = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!seen.insert(items[i].id).second) repeat[i] = any = true;
  }
  if (!any) return;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (repeat[i]) continue;
    if (kept != i) items[kept] = std::move(items[i]);
    ++kept;
  }
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(kept), items.end());
}

}  // namespace

void dedupe_graph_by_id(std::vector<storage::GraphNode>& nodes,
                        std::vector<storage::GraphEdge>& edges) {
  keep_first_by_id(nodes);
  keep_first_by_id(edges);
}

std::vector<ImpactNode> collect_impact_radius(const std::vector<storage::GraphNode>& nodes,
                                              const std::vector<storage::GraphEdge>& edges,
                                              const std::vector<std::string>& seeds,
                                              std::uint64_t hop_limit) {
  std::vector<ImpactNode> out;
  if (nodes.empty() || seeds.empty()) return out;
  std::unordered_map<std::string_view, const storage::GraphNode*> by_id;
  for (const auto& n : nodes) by_id.emplace(n.id, &n);
  std::unordered_map<std::string_view, std::vector<std::string_view>> links;
  for (const auto& e : edges) {
    links[e.src_id].push_back(e.dst_id);
    links[e.dst_id].push_back(e.src_id);
  }
  std::deque<std::pair<std::string_view, std::uint64_t>> queue;
  std::unordered_set<std::string_view> visited;
  for (const auto& s : seeds) {
    if (by_id.contains(s) && visited.insert(s).second) queue.emplace_back(s, 0);
  }
  static constexpr std::string_view kKinds[] = {"ast",    "function", "struct",
                                                "module", "file",     "symbol"};
  static constexpr std::string_view kPathKeys[] = {"file_path", "source_file", "path", "file"};
  while (!queue.empty()) {
    const auto [id, hop] = queue.front();
    queue.pop_front();
    if (auto it = by_id.find(id); it != by_id.end()) {
      const auto& node = *it->second;
      const auto kind = util::ascii_lower(node.kind);
      const bool code = node.id.starts_with("ast:") ||
                        std::ranges::any_of(kKinds, [&](auto k) { return kind.contains(k); });
      if (code) {
        ImpactNode rec{node.id, node.label, node.kind, hop, std::nullopt};
        auto payload = nlohmann::json::parse(node.payload_json, nullptr, false);
        if (payload.is_object()) {
          for (auto key : kPathKeys) {
            auto v = payload.find(std::string(key));
            if (v != payload.end() && v->is_string() &&
                !util::trim_unicode_whitespace(v->get_ref<const std::string&>()).empty()) {
              rec.file_path = v->get<std::string>();
              break;
            }
          }
        }
        out.push_back(std::move(rec));
      }
    }
    if (hop < hop_limit) {
      if (auto it = links.find(id); it != links.end()) {
        for (auto next : it->second) {
          if (visited.insert(next).second) queue.emplace_back(next, hop + 1);
        }
      }
    }
  }
  std::ranges::stable_sort(out, [](const ImpactNode& a, const ImpactNode& b) {
    return a.hop != b.hop ? a.hop < b.hop : a.label < b.label;
  });
  return out;
}

namespace stages {

namespace {

// The most ranked nodes any later stage reads, best first: the boosts here, the registries'
// labels, the related nodes of the answer and the seeds of the impact radius all look at the
// first few only.
constexpr std::size_t kRankedKept = 12;

// Keeps the best ranked nodes alone, in rank order, for the rest of the call: it reranks,
// reads snippets and writes the answer without the window.
void keep_best_ranked(Call& c, const storage::WindowNodes& nodes) {
  if (c.ranked.size() > kRankedKept) c.ranked.resize(kRankedKept);
  c.ranked.shrink_to_fit();
  c.nodes.clear();
  c.nodes.reserve(c.ranked.size());
  for (auto& [at, score] : c.ranked) {
    c.nodes.push_back(nodes.node(at));
    at = c.nodes.size() - 1;
  }
}

}  // namespace

Status expand_graph(Call& c) {
  auto& graph = *c.services.graph;
  const std::string now = util::now_rfc3339();
  c.graph_valid_at = c.req.as_of_valid.value_or(now);
  c.graph_known_at = now;
  c.query_words = word_tokens(c.query);
  const auto branch_lower =
      c.branch ? std::optional<std::string>(util::ascii_lower(*c.branch)) : std::nullopt;
  const PageRankSettings settings{};

  // Only what rank can reach is read: the seeds and the nodes within as many edges of them
  // as PageRank iterates, in the order of the whole graph, so every sum runs as over it.
  storage::GraphWindowQuery query;
  for (const auto& [id, cand] : c.map.items()) query.seed_ids.push_back(id);
  query.words = c.query_words;
  query.branch = branch_lower;
  query.max_hops = std::max<std::size_t>(settings.max_iterations, 1);
  const auto* shared = !c.isolated && c.shared ? c.shared.get() : nullptr;
  auto window = graph.graph_window(*c.primary, shared, c.graph_valid_at, c.graph_known_at, query);
  if (!window) return fail(window.error());
  // Positions in the nodes the store's readers keep (or the few read in SQL), held for the
  // call: a window can be the whole store, and a copy of it per call in flight adds up.
  const storage::WindowNodes nodes = std::move(window->nodes);
  c.superseded = std::move(window->superseded);
  const auto& superseded = c.superseded;
  if (!superseded.empty()) {
    c.map.erase_if([&](const std::string& id, const RecallCandidate& r) {
      return superseded.contains(id) || superseded.contains(r.hit.doc_path);
    });
  }

  {
    const auto edges = std::move(window->edges);
    const auto ids = nodes.ids();
    PprSeeds seeds;
    for (const auto& [id, cand] : c.map.items()) seeds[id] = std::max(cand.fused_score, 0.2);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const auto id = ids[i];
      const auto label = nodes[i].label;
      const auto hits = std::ranges::count_if(c.query_words, [&](const auto& w) {
        return util::ascii_lower_contains(label, w) || util::ascii_lower_contains(id, w);
      });
      if (hits > 0) seeds[id] += static_cast<double>(hits);
      if (branch_lower && util::ascii_lower_contains(label, *branch_lower)) seeds[id] += 0.8;
    }
    c.ranked = graph.personalized_pagerank(ids, edges, seeds, settings);
  }

  // Keyed by the ranked nodes' own ids, which stay put until the call keeps the best few.
  boost::unordered_flat_map<std::string_view, double, std::hash<std::string_view>> rank;
  rank.reserve(c.ranked.size());
  for (const auto& [at, score] : c.ranked) rank.emplace(nodes[at].id, score);
  for (auto& [id, cand] : c.map.items()) {
    if (auto it = rank.find(id); it != rank.end()) {
      cand.ppr_boost = it->second;
      continue;
    }
    for (std::size_t i = 0; i < c.ranked.size() && i < 12; ++i) {
      const auto label = nodes[c.ranked[i].first].label;
      const double score = c.ranked[i].second;
      if ((cand.hit.content.contains(label) || cand.hit.doc_path.contains(label)) &&
          !std::isnan(score)) {
        cand.ppr_boost = std::max(cand.ppr_boost, 0.5 * score);
      }
    }
  }

  std::vector<std::string> related;
  for (std::size_t i = 0; i < c.ranked.size() && i < 8; ++i) {
    const auto id = nodes[c.ranked[i].first].id;
    if (!c.map.contains(std::string(id))) related.emplace_back(id);
  }
  if (!related.empty()) {
    auto chunks = storage::get_chunk(*c.primary, related);
    if (!chunks) return fail(chunks.error());
    for (auto& ch : *chunks) {
      if (superseded.contains(ch.id) || superseded.contains(ch.doc_path)) continue;
      const auto it = rank.find(ch.id);
      const double score = it == rank.end() ? 0.0 : it->second;
      ChunkSearchHit hit{ch.id,       ch.parent_id,  ch.doc_path,   ch.kind, ch.content,
                         ch.agent_id, ch.project_id, ch.visibility, score};
      auto sw = scope_weight(hit.doc_path, hit.project_id, c.project_id, c.branch);
      c.map.insert(ch.id, RecallCandidate{.hit = std::move(hit),
                                          .scope = std::move(sw.label),
                                          .fused_score = score,
                                          .ppr_boost = score,
                                          .weight = sw.weight});
    }
  }
  keep_best_ranked(c, nodes);
  return {};
}

Result<std::vector<ImpactNode>> impact_radius(const Call& c) {
  std::vector<std::string> seeds;
  const auto add = [&](const std::string& id) {
    if (std::ranges::find(seeds, id) == seeds.end()) seeds.push_back(id);
  };
  for (const auto& [id, cand] : c.map.items()) {
    if (cand.hit.kind == "ast" || id.starts_with("ast:")) add(id);
  }
  for (std::size_t i = 0; i < c.ranked.size() && i < 8; ++i) {
    if (c.ranked_node(i).id.starts_with("ast:")) add(c.ranked_node(i).id);
  }
  if (seeds.empty()) return {};
  const auto* shared = !c.isolated && c.shared ? c.shared.get() : nullptr;
  auto around = c.services.graph->graph_neighbourhood(*c.primary, shared, c.graph_valid_at,
                                                      c.graph_known_at, seeds, 2, c.superseded);
  if (!around) return fail(around.error());
  auto out = collect_impact_radius(around->nodes, around->edges, seeds, 2);
  if (out.size() > 10) out.resize(10);
  return out;
}

}  // namespace stages

}  // namespace zorv::retrieval
