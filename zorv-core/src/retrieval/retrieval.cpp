#include "retrieval/retrieval.hpp"

#include <fmt/format.h>
#include <boost/unordered/unordered_flat_map.hpp>

#include <algorithm>
#include <cmath>
#include <compare>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include "core/ids.hpp"
#include "core/memory_text.hpp"
#include "retrieval/query_bounds.hpp"
#include "retrieval/retrieval_helpers.hpp"
#include "models/embedder/embedder.hpp"
#include "models/reranker/reranker.hpp"
#include "projects/chunk_listings.hpp"
#include "projects/scanned_chunks.hpp"
#include "redact/sanitize.hpp"
#include "storage/agent_db.hpp"
#include "storage/common_ops.hpp"
#include "storage/indexing/indexer.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace zorv::retrieval {
namespace {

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

struct SearchKeys {
  std::string agent_key;
  std::string project_key;
  std::optional<std::vector<std::string>> allow;
};

Status search_db_candidates(const storage::SqliteStore& store, std::string_view search_text,
                            const SearchKeys& keys, const std::optional<std::vector<float>>& emb,
                            std::uint64_t k, CandidateMap& map) {
  const std::uint64_t rows = k == 0 ? 1 : std::min<std::uint64_t>(k, storage::kMaxSearchResults);
  const bool allow_empty = keys.allow && keys.allow->empty();
  if (auto expr = storage::build_fts_or_query(search_text); expr && !allow_empty) {
    auto hits =
        storage::fts_search_chunks(store, *expr, std::nullopt, std::nullopt, keys.allow, rows);
    if (!hits) return fail(hits.error());
    for (std::size_t i = 0; i < hits->size(); ++i) {
      const auto& h = (*hits)[i];
      auto& c = map.find_or_create(h);
      c.fts_rank = i;
      c.fused_score += 0.05 * std::min(std::max(h.score, 0.0), 20.0) + 1.0 / (60.0 + i + 1.0);
    }
  }
  if (emb && !emb->empty()) {
    auto hits = storage::vector_search_chunks(store, keys.agent_key, keys.project_key, *emb, rows);
    if (!hits) return fail(hits.error());
    for (std::size_t i = 0; i < hits->size(); ++i) {
      const auto& h = (*hits)[i];
      if (keys.allow && std::ranges::find(*keys.allow, h.visibility) == keys.allow->end()) {
        continue;
      }
      auto& c = map.find_or_create(h);
      c.vector_rank = i;
      c.fused_score += 0.25 * h.score + 1.0 / (60.0 + i + 1.0);
    }
  }
  return {};
}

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
  std::vector<storage::GraphNode> nodes{};
  std::vector<storage::GraphEdge> edges{};
  std::unordered_set<std::string> superseded{};
  // The moment the graph is read at, once for every read of it.
  std::string graph_valid_at{};
  std::string graph_known_at{};
  // Positions in `nodes`, best first; `nodes` stays as it is once ranked.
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

void trace_map(const Call& c, std::string name) {
  trace_stage(c.trace, std::move(name), c.map.items(),
              [](const auto& kv) { return kv.second.hit.doc_path; });
}

// ---- Session continuity and query preparation

Status prepare(Call& c) {
  if (!c.isolated) c.services.chat_import->sync_agent_chats(kChatImportBudgetMs, c.router);
  const auto& root = c.req.project_root;
  if (c.req.git_branch) {
    c.branch = c.req.git_branch;
  } else if (root) {
    c.branch = read_git_branch(*root);
  }
  std::optional<storage::SessionStateEntry> row;
  if (c.branch) {
    auto read = storage::get_session_state(*c.primary, c.project_id, *c.branch);
    if (!read) return fail(read.error());
    row = std::move(*read);
  }
  std::optional<std::string> source;
  if (row) {
    source = row->capsule_md;
  } else if (root) {
    source = read_handoff_capsule(*root);
  }
  if (source)
    c.capsule = truncate_to_tokens(redact::sanitize_untrusted_text(*source), kCapsuleTokens);
  if (root && c.branch) {
    c.delta = compute_git_delta(*root, *c.branch, row ? row->head_sha : std::nullopt);
  }
  c.recall = is_recall_intent(c.query);
  c.search_text = c.query;
  if (c.recall) {
    std::string joined;
    for (const auto& t : split_query_terms(c.query)) {
      if (!joined.empty()) joined += ' ';
      joined += t;
    }
    if (!joined.empty()) c.search_text = std::move(joined);
  }
  if (auto embedder = models::new_embedder(c.config)) {
    auto vectors = models::embed_texts(*embedder, {c.query});
    if (vectors && *vectors && !(*vectors)->empty()) c.embedding = std::move((**vectors)[0]);
  }
  c.k = std::min<std::uint64_t>(std::max<std::uint64_t>(3 * c.req.limit, 12), 40);
  return {};
}

// ---- Federated recall

// The other agents in scope whose database exists: a read never creates one.
Result<std::vector<std::string>> scope_agent_ids(Call& c) {
  auto ids = resolve_agent_scope(c.router, c.req.agent_id, c.req.agent_scope);
  if (!ids) return fail(ids.error());
  std::vector<std::string> out;
  for (auto& id : *ids) {
    auto path = c.router.home().agent_db_path(id);
    if (!path) return fail(path.error());
    std::error_code ec;
    if (std::filesystem::exists(*path, ec)) out.push_back(std::move(id));
  }
  return out;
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

Status recall(Call& c) {
  const SearchKeys own{c.req.agent_id, c.project_id, std::nullopt};
  if (auto s = search_db_candidates(*c.primary, c.search_text, own, c.embedding, c.k, c.map); !s) {
    return s;
  }
  if (!c.isolated) {
    if (c.shared) {
      if (auto s = search_db_candidates(*c.shared, c.search_text, own, c.embedding, c.k, c.map);
          !s) {
        return s;
      }
    }
    auto others = scope_agent_ids(c);
    if (!others) return fail(others.error());
    c.others = std::move(*others);
    auto searched = for_each_other_store(c, [&](const std::string& id, const auto& store) {
      const SearchKeys other{id, c.project_id, std::vector<std::string>{"shared", "global"}};
      return search_db_candidates(store, c.search_text, other, c.embedding, c.k, c.map);
    });
    if (!searched) return searched;
    const bool has_chat = std::ranges::any_of(c.map.items(), [](const auto& kv) {
      return kv.second.hit.doc_path.starts_with("chat://");
    });
    if (c.recall && !has_chat) {
      if (auto chats = projects::search_chat_chunks(c.router.home(), std::nullopt)) {
        for (std::size_t i = 0; i < chats->size() && i < 4; ++i) {
          const auto& chat = (*chats)[i];
          const double score = 0.65 - 0.05 * static_cast<double>(i);
          ChunkSearchHit hit{chat.id,       std::nullopt, chat.doc_path, "memory", chat.content,
                             chat.agent_id, "global",     "shared",      score};
          c.map.insert(chat.id, RecallCandidate{.hit = std::move(hit), .fused_score = score});
        }
      }
    }
    trace_map(c, "recall");
    const auto in_active = [&](const RecallCandidate& r) {
      const auto& p = r.hit.project_id;
      return p == c.project_id || p == "global" || p.empty();
    };
    const auto active_count =
        std::ranges::count_if(c.map.items(), [&](const auto& kv) { return in_active(kv.second); });
    auto scope = c.req.cross_project_scope;
    if (scope.kind == CrossProjectScope::Kind::active_only && (active_count < 2 || c.recall)) {
      scope.kind = CrossProjectScope::Kind::all;
    }
    if (scope.kind != CrossProjectScope::Kind::all) {
      c.map.erase_if([&](const std::string&, const RecallCandidate& r) {
        if (in_active(r)) return false;
        if (scope.kind == CrossProjectScope::Kind::specific) {
          return std::ranges::find(scope.specific, r.hit.project_id) == scope.specific.end();
        }
        return true;
      });
    }
    auto catalog = c.shared ? c.services.projects->list_project_catalog(c.router.home(), *c.shared)
                            : c.services.projects->list_project_catalog(c.router.home());
    if (catalog) {
      std::unordered_set<std::string> locked;
      for (const auto& e : *catalog) {
        if (!e.root_path.empty()) {
          const std::filesystem::path root(e.root_path);
          c.project_roots.emplace(e.project_id, root);
          c.project_roots.emplace(core::project_key(root), root);
        }
        if (util::ascii_lower(e.privacy_tier) != "work_locked") continue;
        // Chunks of older scans carry the catalog's id, newer ones the root's key.
        locked.insert(e.project_id);
        if (e.root_path.empty()) continue;
        if (auto key = core::project_key(std::filesystem::path(e.root_path)); key != "global") {
          locked.insert(std::move(key));
        }
      }
      if (locked.contains(c.project_id)) {
        c.map.erase_if([&](const std::string&, const RecallCandidate& r) {
          return r.hit.project_id != c.project_id;
        });
      } else if (!locked.empty()) {
        c.map.erase_if([&](const std::string&, const RecallCandidate& r) {
          return locked.contains(r.hit.project_id);
        });
      }
    }
  } else {
    trace_map(c, "recall");
  }
  trace_map(c, "scope");
  for (auto& [id, cand] : c.map.items()) {
    auto sw = scope_weight(cand.hit.doc_path, cand.hit.project_id, c.project_id, c.branch);
    cand.scope = std::move(sw.label);
    cand.weight = sw.weight;
  }
  return {};
}

// ---- Graph expansion and PageRank boost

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
  c.nodes = std::move(window->graph.nodes);
  c.edges = std::move(window->graph.edges);
  c.superseded = std::move(window->superseded);
  const auto& superseded = c.superseded;
  if (!superseded.empty()) {
    c.map.erase_if([&](const std::string& id, const RecallCandidate& r) {
      return superseded.contains(id) || superseded.contains(r.hit.doc_path);
    });
  }

  PprSeeds seeds;
  for (const auto& [id, cand] : c.map.items()) seeds[id] = std::max(cand.fused_score, 0.2);
  for (const auto& n : c.nodes) {
    const auto hits = std::ranges::count_if(c.query_words, [&](const auto& w) {
      return util::ascii_lower_contains(n.label, w) || util::ascii_lower_contains(n.id, w);
    });
    if (hits > 0) seeds[n.id] += static_cast<double>(hits);
    if (branch_lower && util::ascii_lower_contains(n.label, *branch_lower)) seeds[n.id] += 0.8;
  }
  c.ranked = graph.personalized_pagerank(c.nodes, c.edges, seeds, settings);

  // Keyed by the ranked nodes' own ids, which stay put for the rest of the call.
  boost::unordered_flat_map<std::string_view, double, std::hash<std::string_view>> rank;
  rank.reserve(c.ranked.size());
  for (const auto& [at, score] : c.ranked) rank.emplace(c.nodes[at].id, score);
  for (auto& [id, cand] : c.map.items()) {
    if (auto it = rank.find(id); it != rank.end()) {
      cand.ppr_boost = it->second;
      continue;
    }
    for (std::size_t i = 0; i < c.ranked.size() && i < 12; ++i) {
      const auto& node = c.ranked_node(i);
      const double score = c.ranked[i].second;
      if ((cand.hit.content.contains(node.label) || cand.hit.doc_path.contains(node.label)) &&
          !std::isnan(score)) {
        cand.ppr_boost = std::max(cand.ppr_boost, 0.5 * score);
      }
    }
  }

  std::vector<std::string> related;
  for (std::size_t i = 0; i < c.ranked.size() && i < 8; ++i) {
    if (!c.map.contains(c.ranked_node(i).id)) related.push_back(c.ranked_node(i).id);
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

// ---- Skill and MCP registry matches

Status match_registries(Call& c, std::vector<SkillIndexMatch>& skills,
                        std::vector<McpIndexMatch>& mcps) {
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < c.ranked.size() && i < 10; ++i) {
    labels.push_back(util::ascii_lower(c.ranked_node(i).label));
  }
  const auto label_match = [&](const std::string& name) {
    return std::ranges::any_of(labels,
                               [&](const auto& l) { return l.contains(name) || name.contains(l); });
  };
  const auto word_in = [&](const std::string& text) {
    return std::ranges::any_of(c.query_words, [&](const auto& w) { return text.contains(w); });
  };
  std::unordered_set<std::string> seen;
  const auto match_store = [&](const storage::SqliteStore& store) -> Status {
    auto skill_rows = storage::list_skill_registry(store);
    if (!skill_rows) return fail(skill_rows.error());
    for (const auto& row : *skill_rows) {
      const auto name = util::ascii_lower(row.skill_name);
      if (!word_in(name) && !label_match(name)) continue;
      if (!seen.insert(name).second) continue;
      skills.push_back({row.agent_id, row.skill_name, redact::sanitize_untrusted_text(row.path),
                        row.verified, row.eval_score, ""});
    }
    auto mcp_rows = storage::list_mcp_registry(store);
    if (!mcp_rows) return fail(mcp_rows.error());
    for (const auto& row : *mcp_rows) {
      const auto server = util::ascii_lower(row.server_name);
      const auto tools = util::ascii_lower(row.tools_json);
      if (word_in(server) || word_in(tools) || label_match(server)) {
        mcps.push_back({row.agent_id, row.server_name, row.transport, row.pinned});
      }
    }
    return {};
  };
  // The routed store is the caller's agent store, or the isolated project's own one.
  if (auto s = match_store(*c.primary); !s) return s;
  if (auto s = for_each_other_store(
          c, [&](const std::string&, const auto& store) { return match_store(store); });
      !s) {
    return s;
  }
  auto& svc = *c.services.skills;
  if (svc.is_default_home(c.router.home())) {
    auto entries = svc.discover_gemini_config_skills();
    if (auto repo = svc.skills_repo_path()) {
      auto more = svc.discover_external_skills(*repo);
      entries.insert(entries.end(), more.begin(), more.end());
    }
    std::vector<std::pair<std::size_t, SkillIndexMatch>> scored;
    for (const auto& e : entries) {
      const auto name = util::ascii_lower(e.name);
      const auto desc = util::ascii_lower(e.description);
      if (seen.contains(name)) continue;
      const auto pieces = split_on_dash(name);
      std::size_t name_hits = 0, desc_hits = 0;
      for (const auto& w : c.query_words) {
        if (w.size() >= 3 && (name.contains(w) || std::ranges::any_of(pieces, [&](const auto& p) {
                                return p.size() >= 3 && w.contains(p);
                              }))) {
          ++name_hits;
        }
        if (w.size() >= 4 && desc.contains(w)) ++desc_hits;
      }
      const std::size_t score = desc_hits + 3 * name_hits + (label_match(name) ? 2 : 0);
      if (score == 0) continue;
      seen.insert(name);
      scored.emplace_back(
          score,
          SkillIndexMatch{"custom-skills", e.name, redact::sanitize_untrusted_text(e.skill_md_path),
                          true, std::nullopt, redact::sanitize_untrusted_text(e.description)});
    }
    std::ranges::stable_sort(scored,
                             [](const auto& a, const auto& b) { return a.first > b.first; });
    for (auto& [_, m] : scored) skills.push_back(std::move(m));
  }
  if (skills.size() > 8) skills.resize(8);
  if (mcps.size() > 6) mcps.resize(6);
  return {};
}

// ---- Reranking, scoring and the confidence band

struct Scored {
  std::vector<RecallCandidate> list;
  CragBand band = CragBand::reject;
  bool verify = true;
};

Scored rerank_and_score(Call& c) {
  Scored out;
  for (auto& [_, cand] : c.map.items()) out.list.push_back(std::move(cand));
  auto& list = out.list;
  std::unordered_map<std::uint64_t, double> relevance;
  if (!list.empty()) {
    if (auto reranker = models::new_reranker(c.config)) {
      std::vector<std::string> docs;
      docs.reserve(list.size());
      for (const auto& cand : list) docs.push_back(cand.hit.content);
      for (const auto& [index, rel] : models::rerank_candidates(*reranker, c.query, docs)) {
        relevance[index] = static_cast<double>(rel);
        if (index < list.size()) {
          auto& cand = list[index];
          cand.hit.score = (cand.fused_score + 2 * cand.ppr_boost + relevance[index]) * cand.weight;
        }
      }
    }
  }
  const auto [high, ambiguous] = c.req.crag_thresholds.value_or(std::pair{0.6, 0.35});
  const auto terms = split_query_terms(c.query);
  const auto project_lower = util::ascii_lower(c.project_id);
  for (std::size_t p = 0; p < list.size(); ++p) {
    auto& cand = list[p];
    const auto rel = relevance.contains(p) ? relevance[p] : 0.0;
    double crag = lexical_overlap_score(terms, cand.hit.content, cand.hit.doc_path,
                                        cand.fused_score, rel, cand.ppr_boost);
    if (cand.hit.content.contains(".metadata.json") &&
        cand.hit.content.contains("\"requestFeedback\"")) {
      crag *= 0.45;
    }
    cand.crag_score = crag;
    if (c.recall && cand.hit.doc_path.starts_with("chat://")) {
      if (cand.crag_score < ambiguous && cand.fused_score > 0) {
        cand.crag_score = std::clamp(ambiguous + 0.06, 0.0, 1.0);
      }
      cand.hit.score *= 1.18;
    }
    if (project_lower != "global") {
      if (util::ascii_lower(cand.hit.project_id) == project_lower ||
          util::ascii_lower(cand.hit.doc_path).contains(project_lower) ||
          util::ascii_lower(cand.hit.content).contains(project_lower)) {
        cand.hit.score *= 1.25;
      }
    }
  }
  std::ranges::stable_sort(list, [](const RecallCandidate& a, const RecallCandidate& b) {
    if (const auto o = std::strong_order(a.crag_score, b.crag_score); o != 0) return o > 0;
    return std::strong_order(a.hit.score, b.hit.score) > 0;
  });
  if (list.empty()) return out;
  std::erase_if(list, [&](const RecallCandidate& r) { return !(r.crag_score >= ambiguous); });
  if (list.empty()) return out;
  if (list.front().crag_score >= high) {
    std::erase_if(list, [&](const RecallCandidate& r) { return r.crag_score < high; });
    out.band = CragBand::high;
    out.verify = false;
  } else {
    out.band = CragBand::ambiguous;
    out.verify = true;
  }
  return out;
}

// ---- Budgeted hit selection

struct Selection {
  std::vector<CtxHit> hits;
  std::uint64_t hit_tokens = 0;
  std::uint64_t overhead = 0;
  std::string label;
};

Selection select_hits(const Call& c, const std::vector<RecallCandidate>& list) {
  Selection sel;
  const auto split = resolve_budget_split(c.req.budget_profile, c.query);
  sel.label = split.label;
  const std::uint64_t capsule_tokens = c.capsule ? core::estimate_tokens(*c.capsule) : 0;
  const std::uint64_t delta_tokens =
      c.delta && c.delta->changed
          ? std::min<std::uint64_t>(core::estimate_tokens(c.delta->diff_stat), 60)
          : 0;
  sel.overhead = capsule_tokens + delta_tokens;
  const std::uint64_t reserved = sel.overhead + 35;
  std::uint64_t hit_budget = c.req.max_tokens > reserved ? c.req.max_tokens - reserved : 0;
  hit_budget = std::max<std::uint64_t>(hit_budget, 120);
  const std::uint64_t memory_budget = split.memory_pct * hit_budget / 100;
  const std::uint64_t rag_budget = hit_budget - memory_budget;
  std::uint64_t memory_used = 0, rag_used = 0;
  struct Deferred {
    CtxHit hit;
    std::uint64_t tokens;
    bool memory;
  };
  std::vector<Deferred> deferred;
  std::vector<std::string> unverified;
  // Every candidate is registered first, so that a file is read once for all of its chunks.
  SnippetVerifier verifier(c.router.home().root(), c.req.project_root);
  std::vector<std::size_t> handles;
  handles.reserve(list.size());
  for (const auto& cand : list) {
    const auto& h = cand.hit;
    SnippetSource source{h.doc_path, std::nullopt, false};
    if (h.id.starts_with(projects::kScannedChunkPrefix)) {
      source.scan_redacted = true;
      if (auto it = c.project_roots.find(h.project_id); it != c.project_roots.end()) {
        source.own_root = it->second;
      }
    }
    handles.push_back(verifier.add(std::move(source), util::utf8_prefix(h.content, 560)));
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (sel.hits.size() >= c.req.limit) break;
    const auto& cand = list[i];
    const auto& h = cand.hit;
    const std::string snippet(util::utf8_prefix(h.content, 560));
    const auto loc = verifier.locate(handles[i]);
    if (!loc.verified) {
      if (c.trace) unverified.push_back(h.id);
      continue;
    }
    CtxHit hit;
    hit.id = h.id;
    hit.doc_path = redact::sanitize_untrusted_text(h.doc_path);
    hit.provenance_id = format_provenance_id(h.id, hit.doc_path, loc.line_number);
    hit.line_number = loc.line_number;
    hit.kind = h.kind;
    hit.agent_id = h.agent_id;
    hit.project_id = h.project_id;
    hit.visibility = h.visibility;
    hit.precedence_tier = cand.scope;
    hit.score = h.score;
    hit.crag_score = cand.crag_score;
    hit.ppr_boost = cand.ppr_boost;
    hit.verbatim_verified = true;
    hit.snippet = redact::sanitize_untrusted_text(snippet);
    const std::uint64_t tokens = std::max<std::uint64_t>(core::estimate_tokens(hit.snippet), 1);
    const bool memory = h.kind == "memory";
    const auto used = memory ? memory_used : rag_used;
    const auto share = memory ? memory_budget : rag_budget;
    const bool any = !sel.hits.empty();
    if (any && (used + tokens > share || memory_used + rag_used + tokens > hit_budget)) {
      deferred.push_back({std::move(hit), tokens, memory});
      continue;
    }
    (memory ? memory_used : rag_used) += tokens;
    sel.hits.push_back(std::move(hit));
  }
  for (auto& d : deferred) {
    if (sel.hits.size() >= c.req.limit) break;
    if (memory_used + rag_used + d.tokens > hit_budget) continue;
    (d.memory ? memory_used : rag_used) += d.tokens;
    sel.hits.push_back(std::move(d.hit));
  }
  sel.hit_tokens = memory_used + rag_used;
  if (c.trace) {
    std::vector<std::string> verified;
    for (const auto& cand : list) {
      if (std::ranges::find(unverified, cand.hit.id) == unverified.end()) {
        verified.push_back(cand.hit.doc_path);
      }
    }
    trace_stage(c.trace, "verified", verified, [](const std::string& p) { return p; });
    trace_stage(c.trace, "hits", sel.hits, [](const CtxHit& h) { return h.doc_path; });
  }
  return sel;
}

std::string_view status_text(CragBand band) {
  switch (band) {
    case CragBand::high:
      return kStatusVerified;
    case CragBand::ambiguous:
      return kStatusAmbiguous;
    case CragBand::reject:
      break;
  }
  return kStatusUnverified;
}

std::vector<std::string> live_tips(std::string_view query, const std::vector<std::string>& chain,
                                   const std::vector<std::string>& do_not) {
  std::vector<std::string> tips;
  if (!chain.empty()) tips.push_back("Best MCP flow: " + chain.front());
  const auto lower = util::ascii_lower(query);
  static constexpr std::string_view kMedia[] = {".png", ".jpg", ".mp4", "video", "screenshot"};
  if (std::ranges::any_of(kMedia, [&](auto w) { return lower.contains(w); })) {
    tips.emplace_back(
        "Tip: Run zorv:tool_digest_media on local images/videos to save 80%+ vision context "
        "tokens.");
  }
  if (!do_not.empty()) tips.push_back(do_not.front());
  return tips;
}

}  // namespace

Result<CtxRetrieveResult> retrieve_context(storage::DbRouter& router, models::ModelConfig config,
                                           CtxRetrieveRequest request,
                                           const RetrievalServices& services,
                                           RetrievalTrace* trace) {
  if (auto ok = core::validate_agent_id(request.agent_id); !ok) return fail(ok.error());
  request.max_tokens = std::clamp(request.max_tokens, kMinMaxTokens, kMaxMaxTokens);
  request.limit = request.limit == 0 ? 1 : std::min(request.limit, kMaxHits);
  Call c{router, services, std::move(config), std::move(request)};
  c.trace = trace;
  c.query = bound_query(redact::strip_invisible_chars(c.req.query));
  // The indexer keys chunks by the same name, so both must derive it alike.
  c.project_id = core::project_key(c.req.project_root);
  auto route = router.route_db(c.req.agent_id, c.req.project_root);
  if (!route) return fail(route.error());
  if (auto* iso = std::get_if<storage::IsolatedRoute>(&*route)) {
    c.isolated = true;
    c.primary = iso->db->store;
  } else {
    auto& fed = std::get<storage::FederatedRoute>(*route);
    c.primary = fed.agent->store;
    c.shared = fed.shared->store;
  }

  if (auto s = prepare(c); !s) return fail(s.error());
  if (auto s = recall(c); !s) return fail(s.error());
  if (auto s = expand_graph(c); !s) return fail(s.error());
  trace_map(c, "graph");
  auto impact_read = impact_radius(c);
  if (!impact_read) return fail(impact_read.error());
  auto impact = std::move(*impact_read);
  std::vector<SkillIndexMatch> skills;
  std::vector<McpIndexMatch> mcps;
  if (auto s = match_registries(c, skills, mcps); !s) return fail(s.error());
  auto scored = rerank_and_score(c);
  trace_stage(c.trace, "band", scored.list,
              [](const RecallCandidate& r) { return r.hit.doc_path; });
  auto sel = select_hits(c, scored.list);

  CtxRetrieveResult r;
  r.isolated = c.isolated;
  r.nda_wall_enforced = c.isolated;
  r.crag_band = sel.hits.empty() ? CragBand::reject : scored.band;
  r.verification_recommended = sel.hits.empty() ? true : scored.verify;
  r.status = std::string(status_text(r.crag_band));
  for (const auto& [at, score] : c.ranked) {
    if (!(score > 0.01)) continue;
    const auto& node = c.nodes[at];
    r.ppr_related.push_back(
        {node.id, node.kind, redact::sanitize_untrusted_text(node.label), score});
    if (r.ppr_related.size() == 6) break;
  }

  const auto& home = router.home();
  auto& learning = *services.learning;
  r.avoid_repeating = learning.lessons_to_avoid(home, c.query, 3, 120);
  if (auto plan = services.chain_planner->build_mcp_chain_plan(home, c.query)) {
    r.recommended_mcp_chain = format_recommended_mcp_chain(*plan);
  }
  r.pending_suggestions =
      learning.relevant_suggestions_for_query(home, c.req.project_root, c.query, 2, true);
  if (!r.pending_suggestions.empty()) {
    r.suggestion_prompt_markdown = learning.render_suggestion_footer(r.pending_suggestions);
  }
  if (!c.isolated) {
    r.matched_projects =
        c.shared ? services.projects->search_project_catalog_fts(home, *c.shared, c.query, 5)
                 : services.projects->search_project_catalog_fts(home, c.query, 5);
  }
  auto policy = learning.compile_routing_policy(home, c.query);
  r.do_rules = std::move(policy.do_rules);
  r.do_not_rules = std::move(policy.do_not_rules);
  r.tool_routing_rules = std::move(policy.tool_routing_rules);
  r.skill_gate = build_skill_gate(c.query, skills);
  if (r.skill_gate) {
    for (const auto& opt : r.skill_gate->recommended_skills) {
      services.skills->record_skill_usage(home, opt.skill_name, 0);
    }
  }
  r.live_tips = live_tips(c.query, r.recommended_mcp_chain, r.do_not_rules);

  BriefInputs in;
  in.isolated = c.isolated;
  in.active_branch = &c.branch;
  in.status = r.status;
  in.session_capsule = &c.capsule;
  in.git_delta = &c.delta;
  in.hits = &sel.hits;
  in.impact_radius = &impact;
  in.matched_skills = &skills;
  in.matched_mcps = &mcps;
  in.avoid_repeating = &r.avoid_repeating;
  const auto brief = render_context_brief(in);
  std::unordered_set<std::string> keys;
  for (const auto& h : sel.hits) keys.insert(h.provenance_id);
  r.brief_markdown = enforce_citation_contract(brief, keys);
  r.approx_tokens = std::min(c.req.max_tokens, sel.hit_tokens + sel.overhead);

  r.active_branch = std::move(c.branch);
  r.session_capsule = std::move(c.capsule);
  r.git_delta = std::move(c.delta);
  r.budget_ratio = sel.label;
  r.hits = std::move(sel.hits);
  r.impact_radius = std::move(impact);
  r.matched_skills = std::move(skills);
  r.matched_mcps = std::move(mcps);
  return r;
}

}  // namespace zorv::retrieval
