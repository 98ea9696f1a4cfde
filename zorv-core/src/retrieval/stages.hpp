#pragma once

// What one retrieval call hands from stage to stage, and the stages in the order
// `retrieve_context` runs them (README.md lists them with their files). Only this folder's
// stage files include it.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "error/core_error.hpp"
#include "models/model_config.hpp"
#include "retrieval/retrieval.hpp"
#include "storage/common_ops.hpp"
#include "storage/db_router.hpp"

namespace zorv::retrieval::stages {

using storage::ChunkSearchHit;

struct RecallCandidate {
  std::optional<std::uint64_t> vector_rank{};
  std::optional<std::uint64_t> fts_rank{};
  ChunkSearchHit hit{};
  std::string scope = "global";
  double fused_score = 0;
  double crag_score = 0;
  double ppr_boost = 0;
  double weight = 1.0;
};

// Chunk id to candidate; iterates in insertion order so equal scores break ties the same way
// on every run.
class CandidateMap {
 public:
  RecallCandidate& find_or_create(const ChunkSearchHit& hit) {
    if (auto it = index_.find(hit.id); it != index_.end()) return items_[it->second].second;
    index_.emplace(hit.id, items_.size());
    items_.emplace_back(hit.id, RecallCandidate{.hit = hit});
    return items_.back().second;
  }
  bool contains(const std::string& id) const { return index_.contains(id); }
  void insert(std::string id, RecallCandidate c) {
    if (contains(id)) return;
    index_.emplace(id, items_.size());
    items_.emplace_back(std::move(id), std::move(c));
  }
  template <class Pred>
  void erase_if(Pred pred) {
    std::erase_if(items_, [&](auto& kv) { return pred(kv.first, kv.second); });
    index_.clear();
    for (std::size_t i = 0; i < items_.size(); ++i) index_.emplace(items_[i].first, i);
  }
  auto& items() { return items_; }
  const auto& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, RecallCandidate>> items_;
  std::unordered_map<std::string, std::size_t> index_;
};

// Everything the stages hand on to each other.
struct Call {
  storage::DbRouter& router;
  const RetrievalServices& services;
  models::ModelConfig config{};
  CtxRetrieveRequest req{};
  std::string query{};
  std::string project_id = "global";
  bool isolated = false;
  storage::StorePtr primary{};
  storage::StorePtr shared{};
  // The other agents in scope, found once by recall for every later stage.
  std::vector<std::string> others{};

  std::optional<std::string> branch{};
  std::optional<std::string> capsule{};
  std::optional<GitDelta> delta{};
  bool recall = false;
  std::string search_text{};
  std::optional<std::vector<float>> embedding{};
  std::uint64_t k = 12;

  CandidateMap map{};
  // Once the graph stage is done, the best few ranked nodes (id, kind and label), in rank order.
  std::vector<storage::GraphNode> nodes{};
  std::unordered_set<std::string> superseded{};
  // The moment the graph is read at, once for every read of it.
  std::string graph_valid_at{};
  std::string graph_known_at{};
  // Positions in `nodes`, best first.
  std::vector<RankedPosition> ranked{};
  const storage::GraphNode& ranked_node(std::size_t i) const { return nodes[ranked[i].first]; }
  std::vector<std::string> query_words{};
  // The roots of scanned projects, by the keys their chunks carry.
  std::unordered_map<std::string, std::filesystem::path> project_roots{};
  RetrievalTrace* trace = nullptr;
};

template <class Range, class PathOf>
void trace_stage(RetrievalTrace* trace, std::string name, const Range& items, PathOf path_of) {
  if (!trace) return;
  RetrievalTrace::Stage stage{std::move(name), {}};
  for (const auto& item : items) stage.doc_paths.push_back(path_of(item));
  trace->stages.push_back(std::move(stage));
}

inline void trace_map(const Call& c, std::string name) {
  trace_stage(c.trace, std::move(name), c.map.items(),
              [](const auto& kv) { return kv.second.hit.doc_path; });
}

// Runs `fn(id, store)` on each other agent's store in turn, holding one at a time: a scope of
// many agents must not keep all their stores open at once.
template <class Fn>
Status for_each_other_store(Call& c, Fn fn) {
  for (const auto& id : c.others) {
    auto db = c.router.get_agent_store(id);
    if (!db) return fail(db.error());
    if (auto s = fn(id, *(*db)->store); !s) return s;
  }
  return {};
}

// Pieces of text joined with `sep` between them.
inline std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// 1. Session continuity and query preparation (stage_1_prepare.cpp).
Status prepare(Call& c);

// 2. Federated recall and the project scope (stage_2_recall.cpp).
Status recall(Call& c);

// 3. Graph expansion, PageRank boost and the impact radius (stage_3_graph.cpp).
Status expand_graph(Call& c);
Result<std::vector<ImpactNode>> impact_radius(const Call& c);

// 4. Skill and MCP registry matches (stage_4_registries.cpp).
Status match_registries(Call& c, std::vector<SkillIndexMatch>& skills,
                        std::vector<McpIndexMatch>& mcps);

// 5. Reranking, scoring and the confidence band (stage_5_rerank.cpp).
struct Scored {
  std::vector<RecallCandidate> list;
  CragBand band = CragBand::reject;
  bool verify = true;
};

Scored rerank_and_score(Call& c);

// 6. Budgeted hit selection and snippet verification (stage_6_select.cpp).
struct Selection {
  std::vector<CtxHit> hits;
  std::uint64_t hit_tokens = 0;
  std::uint64_t overhead = 0;
  std::string label;
};

Selection select_hits(const Call& c, const std::vector<RecallCandidate>& list);

// 7. The answer around the selected hits: related nodes, lessons, the MCP chain, suggestions,
// matched projects, rules, the skill gate, tips, and the brief with its citation contract
// (stage_7_answer.cpp).
CtxRetrieveResult answer(Call& c, const Scored& scored, Selection sel,
                         std::vector<ImpactNode> impact, std::vector<SkillIndexMatch> skills,
                         std::vector<McpIndexMatch> mcps);
std::string_view status_text(CragBand band);
std::vector<std::string> live_tips(std::string_view query, const std::vector<std::string>& chain,
                                   const std::vector<std::string>& do_not);

}  // namespace zorv::retrieval::stages
