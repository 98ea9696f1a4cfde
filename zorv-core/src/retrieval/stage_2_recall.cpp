// Stage 2: full-text and vector recall over the caller's, the shared and the other agents'
// databases, then the project scope, work-locked projects and scope weights.

#include "core/ids.hpp"
#include "projects/chunk_listings.hpp"
#include "retrieval/retrieval_helpers.hpp"
#include "retrieval/stages.hpp"
#include "storage/agent_db.hpp"
#include "util/text.hpp"

namespace zorv::retrieval {

// The caller is left out in each case, since its own database is searched separately; an empty
// list therefore means that no other agent is in scope.
Result<std::vector<std::string>> resolve_agent_scope(const storage::DbRouter& router,
                                                     std::string_view caller,
                                                     const AgentScope& scope) {
  std::vector<std::string> ids;
  switch (scope.kind) {
    case AgentScope::Kind::current:
      return ids;
    case AgentScope::Kind::specific:
      for (const auto& id : scope.specific) {
        if (id == caller) continue;
        // One malformed id fails the whole request instead of being skipped. The ids are later
        // turned into database paths.
        if (auto ok = core::validate_agent_id(id); !ok) return fail(ok.error());
        ids.push_back(id);
      }
      return ids;
    case AgentScope::Kind::all: {
      auto all = router.list_agent_ids();
      if (!all) return fail(all.error());
      for (auto& id : *all) {
        if (id != caller) ids.push_back(std::move(id));
      }
      return ids;
    }
  }
  return ids;
}

// The tests run from strongest to weakest. With a branch known, a path that contains its name or
// ends in HANDOFF.md gets 1.35 even if the hit belongs to another project.
ScopeWeight scope_weight(std::string_view doc_path, std::string_view hit_project_id,
                         std::string_view project_id, const std::optional<std::string>& branch) {
  if (branch && (doc_path.contains(*branch) || doc_path.ends_with("HANDOFF.md"))) {
    return {"branch_session", 1.35};
  }
  // When the active project is itself "global", its own hits get 1.0 and not the project weight.
  if (hit_project_id != project_id || project_id == "global") return {"global", 1.0};
  return {"active_project_ltm", 1.2};
}

namespace stages {

namespace {

// The two keys serve the vector search. The allow list holds visibilities: absent means no filter,
// while an empty list lets nothing through.
struct SearchKeys {
  std::string agent_key;
  std::string project_key;
  std::optional<std::vector<std::string>> allow;
};

// Adds one store's hits to the shared map. A chunk found by both searches, or in several stores,
// adds up its scores, while its rank fields hold the latest hit's position.
Status search_db_candidates(const storage::SqliteStore& store, std::string_view search_text,
                            const SearchKeys& keys, const std::optional<std::vector<float>>& emb,
                            std::uint64_t k, CandidateMap& map) {
  // A k of zero still asks for one row, and the store's own maximum caps the rest.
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
      // The clamp keeps the text score's share between 0 and 1, and the second term rewards rank.
      // A first hit scoring 8 adds 0.4 + 1/61, about 0.416.
      c.fused_score += 0.05 * std::min(std::max(h.score, 0.0), 20.0) + 1.0 / (60.0 + i + 1.0);
    }
  }
  if (emb && !emb->empty()) {
    auto hits = storage::vector_search_chunks(store, keys.agent_key, keys.project_key, *emb, rows);
    if (!hits) return fail(hits.error());
    for (std::size_t i = 0; i < hits->size(); ++i) {
      const auto& h = (*hits)[i];
      // The vector search takes no visibility list, so its hits are filtered here, after the row
      // limit. Skipped hits still use up positions, so the ranks of the others may have gaps.
      if (keys.allow && std::ranges::find(*keys.allow, h.visibility) == keys.allow->end()) {
        continue;
      }
      auto& c = map.find_or_create(h);
      c.vector_rank = i;
      // A third hit with similarity 0.8 adds 0.2 + 1/63, about 0.216.
      c.fused_score += 0.25 * h.score + 1.0 / (60.0 + i + 1.0);
    }
  }
  return {};
}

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

}  // namespace

// Candidates from all stores are gathered first, then cut by project scope and by work locks, and
// weighted last. An isolated call searches the primary store alone and skips both cuts.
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
      // From another agent's store, only chunks marked shared or global may enter the map.
      const SearchKeys other{id, c.project_id, std::vector<std::string>{"shared", "global"}};
      return search_db_candidates(store, c.search_text, other, c.embedding, c.k, c.map);
    });
    if (!searched) return searched;
    const bool has_chat = std::ranges::any_of(c.map.items(), [](const auto& kv) {
      return kv.second.hit.doc_path.starts_with("chat://");
    });
    // A question about past talks that found no chat gets up to four from the listing, scored
    // 0.65, 0.60, 0.55 and 0.50. They are filed under project "global", so the scope filter below
    // keeps them; a failed listing is passed over.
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
      // Global chunks and those without a project count as active, so the scope filter does not
      // remove them.
      return p == c.project_id || p == "global" || p.empty();
    };
    const auto active_count =
        std::ranges::count_if(c.map.items(), [&](const auto& kv) { return in_active(kv.second); });
    auto scope = c.req.cross_project_scope;
    // The narrow scope is widened when it would leave fewer than two candidates, or for a recall
    // question. With one active hit and five from elsewhere, all six stay. The request itself is
    // unchanged, as scope is a copy.
    if (scope.kind == CrossProjectScope::Kind::active_only && (active_count < 2 || c.recall)) {
      scope.kind = CrossProjectScope::Kind::all;
    }
    if (scope.kind != CrossProjectScope::Kind::all) {
      c.map.erase_if([&](const std::string&, const RecallCandidate& r) {
        if (in_active(r)) return false;
        // Chunks of the active project stay even if the list of chosen projects does not name it.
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
          // The root is stored under both forms of the project id, because a chunk may carry
          // either.
          c.project_roots.emplace(e.project_id, root);
          c.project_roots.emplace(core::project_key(root), root);
        }
        if (util::ascii_lower(e.privacy_tier) != "work_locked") continue;
        // Chunks of older scans carry the catalog's id, newer ones the root's key.
        locked.insert(e.project_id);
        if (e.root_path.empty()) continue;
        // Locking "global" would make the erase below drop all global chunks.
        if (auto key = core::project_key(std::filesystem::path(e.root_path)); key != "global") {
          locked.insert(std::move(key));
        }
      }
      // A lock works both ways: inside a locked project nothing else remains, not even global
      // chunks, and from elsewhere the locked projects' chunks are removed. It runs after the
      // widening above, so a wider scope cannot bring them back.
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
  // Weights are recorded beside the fused score, which stays as it is. Related chunks that the
  // graph stage adds later get theirs there, from the same function.
  for (auto& [id, cand] : c.map.items()) {
    auto sw = scope_weight(cand.hit.doc_path, cand.hit.project_id, c.project_id, c.branch);
    cand.scope = std::move(sw.label);
    cand.weight = sw.weight;
  }
  return {};
}

}  // namespace stages

}  // namespace zorv::retrieval
