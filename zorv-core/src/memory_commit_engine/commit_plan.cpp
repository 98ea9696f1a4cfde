// The plan of a commit: its ids, its rows and file block, its document path and what the
// stores already hold of it.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>

#include "core/ids.hpp"
#include "core/memory_blocks.hpp"
#include "core/memory_text.hpp"
#include "memory_commit_engine/commit_steps.hpp"
#include "memory_commit_engine/memory_identity.hpp"
#include "redact/sanitize.hpp"
#include "storage/common_ops.hpp"
#include "util/sha256.hpp"
#include "util/unicode_space.hpp"

namespace zorv::memory_commit_engine::detail {

std::string clean(std::string_view text) {
  return redact::sanitize_untrusted_text(util::trim_unicode_whitespace(text));
}

MemoryCommitResult outcome(const Working& w, std::string_view status) {
  MemoryCommitResult r;
  r.status = std::string(status);
  r.isolated = w.isolated;
  r.tier = std::string(tier_name(w.tier));
  r.visibility = w.visibility;
  return r;
}

namespace {

std::string effective_visibility(MemoryTier tier, const std::string& requested) {
  switch (tier) {
    case MemoryTier::short_term:
      return "private";
    case MemoryTier::global:
    case MemoryTier::hybrid:
      return "global";
    default:
      return requested;
  }
}

CommitIds commit_ids(const Working& w) {
  CommitIds ids;
  if (w.legacy_ids) {
    ids.digest = util::sha256_hex(w.key + ":" + w.content);
    ids.chunk_id = core::memory_chunk_id(w.key, w.content);
  } else {
    ids.digest = util::sha256_hex(
        fmt::format("{}:{}:{}:{}", w.agent_id, tier_name(w.tier), w.key, w.content));
    ids.chunk_id = core::memory_chunk_id(w.agent_id, tier_name(w.tier), w.key, w.content);
  }
  ids.slug = memory_key_slug(w.key);
  ids.project_bus_id = fmt::format("bus:{}:{}", ids.slug, ids.digest.substr(0, 10));
  ids.hybrid_bus_id = fmt::format("bus:hybrid:{}:{}", ids.slug, ids.digest.substr(0, 8));
  return ids;
}

std::string agent_bus_id(const CommitIds& ids, std::string_view target) {
  return fmt::format("bus:{}:{}:{}", target, ids.slug, ids.digest.substr(0, 8));
}

}  // namespace

// `now` is the commit's time: a pending commit completed later plans with the time it had.
CommitPlan plan_commit(const CommitEnvironment& env, const Working& w, std::string now) {
  CommitPlan p;
  p.now = std::move(now);
  p.ids = commit_ids(w);
  p.visibility = effective_visibility(w.tier, w.visibility);
  const auto& ids = p.ids;

  storage::MemoryChunk& chunk = p.chunk;
  chunk.id = ids.chunk_id;
  chunk.doc_path = memory_uri(w.tier, w.key);
  chunk.doc_hash = ids.digest;
  chunk.chunk_index = 0;
  chunk.kind = w.tier == MemoryTier::skill_candidate ? "skill" : "memory";
  chunk.content = w.content;
  chunk.agent_id = w.agent_id;
  chunk.token_count = static_cast<std::int64_t>(core::estimate_tokens(w.content));
  chunk.metadata_json =
      Json{{"evidence", w.evidence}, {"key", w.key}, {"tier", tier_name(w.tier)}}.dump();
  if (w.tier == MemoryTier::global) {
    chunk.project_id = "global";
    chunk.visibility = "global";
    p.chunk_in_shared = true;
  } else {
    chunk.project_id = w.project_id;
    chunk.visibility = w.tier == MemoryTier::hybrid ? "shared" : p.visibility;
  }

  const std::string memory_node_id = fmt::format("mem:{}", ids.chunk_id);
  switch (w.tier) {
    case MemoryTier::short_term:
      break;
    case MemoryTier::long_term:
      if (!w.isolated) p.markdown_title = w.key;
      break;
    case MemoryTier::project:
      if (!w.isolated && w.visibility == "shared" && w.shared) {
        p.messages.push_back({ids.project_bus_id, std::nullopt, "shared", "project"});
      }
      break;
    case MemoryTier::global:
      p.markdown_title = w.key;
      break;
    case MemoryTier::hybrid:
      p.shared_copy = chunk;
      p.shared_copy->project_id = "global";
      p.shared_copy->visibility = "global";
      p.markdown_title = w.key;
      p.messages.push_back({ids.hybrid_bus_id, std::nullopt, "global", "hybrid"});
      break;
    case MemoryTier::skill_candidate: {
      if (w.isolated) break;
      p.markdown_title = fmt::format("{}{}", core::kSkillCandidateTitlePrefix, w.key);
      storage::AgentSkillRegistryEntry entry;
      entry.agent_id = w.agent_id;
      entry.skill_name = ids.slug;
      entry.path = (env.home.skills_dir() / ids.slug / "SKILL.md").string();
      entry.version_hash = ids.digest;
      entry.verified = false;
      entry.updated_at = p.now;
      p.skill = std::move(entry);
      const std::string skill_node_id = fmt::format("skill:{}", ids.slug);
      p.skill_node =
          storage::GraphNode{skill_node_id, "skill",      ids.slug,
                             w.agent_id,    w.project_id, Json{{"candidate", true}}.dump(),
                             p.now,         std::nullopt, p.now};
      p.skill_edge = storage::GraphEdge{fmt::format("edge:{}->{}", memory_node_id, skill_node_id),
                                        memory_node_id,
                                        skill_node_id,
                                        storage::GraphRelType::TriggersSkill,
                                        1.0,
                                        0.0,
                                        p.now,
                                        std::nullopt,
                                        p.now};
      break;
    }
  }
  if (!p.markdown_title.empty()) p.markdown_file = std::string(tier_markdown_file(w.tier));
  p.marker = core::MemoryMarker{ids.chunk_id, w.agent_id, p.visibility};

  p.memory_node = storage::GraphNode{
      memory_node_id, "memory",     w.key,
      w.agent_id,     w.project_id, Json{{"key", w.key}, {"tier", tier_name(w.tier)}}.dump(),
      p.now,          std::nullopt, p.now};
  if (!w.isolated && !w.evidence.empty()) {
    p.evidence_id = fmt::format("ev:{}:{}", ids.slug, ids.digest.substr(0, 10));
  }
  if (!w.isolated) {
    for (const auto& target : w.targets) {
      p.messages.push_back(
          {agent_bus_id(ids, target), target, "shared", std::string(tier_name(w.tier))});
    }
  }
  return p;
}

// The key and tier a commit's chunk records in its metadata; empty when it records none.
std::pair<std::string, std::string> recorded_key_and_tier(const std::string& metadata_json) {
  const Json meta = Json::parse(metadata_json, nullptr, false);
  if (!meta.is_object()) return {};
  const auto text = [&](const char* name) {
    const auto it = meta.find(name);
    return it != meta.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return {text("key"), text("tier")};
}

// Commits that may take a document path take turns per path, so that two memories of one
// slug never both find it free.
std::mutex& path_turn(std::string_view doc_path) {
  static std::array<std::mutex, 64> turns;
  return turns[std::hash<std::string_view>{}(doc_path) % turns.size()];
}

// A memory's document path is its own, since a delete takes a document whole: "memory://
// <tier>/<slug>" where no memory of another agent or key holds it in the stores the chunk and
// its copy go to, else that with a suffix from the memory's agent and full key. A memory whose
// chunk is stored keeps the path it was stored under. The caller holds `path_turn` of the
// plain path.
Status place_document(const Working& w, CommitPlan& p) {
  const SqliteStore* chunk_store = p.chunk_in_shared ? w.shared.get() : w.routed.get();
  std::vector<const SqliteStore*> stores{chunk_store};
  if (p.shared_copy && w.shared) stores.push_back(w.shared.get());
  auto own = storage::get_chunk(*chunk_store, {p.chunk.id});
  if (!own) return fail(own.error());
  std::string path = p.chunk.doc_path;
  if (!own->empty()) {
    path = own->front().doc_path;
  } else {
    bool taken = false;
    for (const SqliteStore* store : stores) {
      auto holders = storage::document_chunk_holders(*store, path);
      if (!holders) return fail(holders.error());
      taken = std::ranges::any_of(*holders, [&](const storage::DocumentChunkHolder& h) {
        return h.agent_id != w.agent_id || recorded_key_and_tier(h.metadata_json).first != w.key;
      });
      if (taken) break;
    }
    if (taken) {
      path = fmt::format("{}-{}", path,
                         util::sha256_hex(fmt::format("{}:{}", w.agent_id, w.key)).substr(0, 8));
    }
  }
  p.chunk.doc_path = path;
  if (p.shared_copy) p.shared_copy->doc_path = path;
  return {};
}

// A skill candidate's registry row and SKILL.md path are its own, as its document path is.
Status name_skill(const CommitEnvironment& env, const Working& w, CommitPlan& p) {
  if (!p.skill || !env.router) return {};
  return name_skill_candidate(*env.router, env.home, *w.routed, w.key, p.chunk.doc_path, *p.skill);
}

namespace {

// Whether the store of the chunk holds this memory under the id an earlier build gave it
// (from its key and content alone): then it is committed already.
Result<bool> held_under_legacy_id(const Working& w, const SqliteStore& primary) {
  if (w.legacy_ids) return false;
  auto rows = storage::get_chunk(primary, {core::memory_chunk_id(w.key, w.content)});
  if (!rows) return fail(rows.error());
  return std::ranges::any_of(*rows, [&](const storage::MemoryChunk& c) {
    const auto [key, tier] = recorded_key_and_tier(c.metadata_json);
    return c.agent_id == w.agent_id && c.content == w.content && key == w.key &&
           tier == tier_name(w.tier);
  });
}

// One row a commit writes, found by its key (one or two columns).
using Probe = storage::RowKey;
using storage::StoredRow;

Probe chunk_probe(const storage::MemoryChunk& chunk) {
  return {StoredRow::Chunk, chunk.id, chunk.doc_path};
}

std::vector<Probe> routed_probes(const CommitPlan& p) {
  std::vector<Probe> probes;
  if (!p.chunk_in_shared) probes.push_back(chunk_probe(p.chunk));
  probes.push_back({StoredRow::GraphNode, p.memory_node.id, std::nullopt});
  if (p.skill) probes.push_back({StoredRow::SkillRegistry, p.skill->agent_id, p.skill->skill_name});
  if (p.skill_node) probes.push_back({StoredRow::GraphNode, p.skill_node->id, std::nullopt});
  if (p.skill_edge) probes.push_back({StoredRow::GraphEdge, p.skill_edge->id, std::nullopt});
  return probes;
}

std::vector<Probe> shared_probes(const CommitPlan& p) {
  std::vector<Probe> probes;
  if (p.chunk_in_shared) probes.push_back(chunk_probe(p.chunk));
  if (p.shared_copy) probes.push_back(chunk_probe(*p.shared_copy));
  if (p.evidence_id) probes.push_back({StoredRow::RuleEvidence, *p.evidence_id, std::nullopt});
  for (const auto& m : p.messages)
    probes.push_back({StoredRow::ShareBusMessage, m.id, std::nullopt});
  return probes;
}

}  // namespace

CommitStores commit_stores(const Working& w, const CommitPlan& p) {
  CommitStores s;
  if (p.chunk_in_shared) {
    s.primary = w.shared.get();
    s.primary_probes = shared_probes(p);
    s.secondary = w.routed.get();
    s.secondary_probes = routed_probes(p);
  } else {
    s.primary = w.routed.get();
    s.primary_probes = routed_probes(p);
    if (p.writes_shared()) {
      s.secondary = w.shared.get();
      s.secondary_probes = shared_probes(p);
    }
  }
  return s;
}

Probe owed_probe(const CommitPlan& p) {
  return {StoredRow::PendingCommit, p.ids.chunk_id, std::nullopt};
}

Result<CommitState> commit_state(const CommitEnvironment& env, const Working& w,
                                 const CommitPlan& p) {
  const CommitStores s = commit_stores(w, p);
  auto chunk = storage::rows_present(*s.primary, {chunk_probe(p.chunk)});
  if (!chunk) return fail(chunk.error());
  if (!*chunk) {
    auto legacy = held_under_legacy_id(w, *s.primary);
    if (!legacy) return fail(legacy.error());
    return *legacy ? CommitState::complete : CommitState::absent;
  }
  auto primary = storage::rows_present(*s.primary, s.primary_probes);
  if (!primary) return fail(primary.error());
  if (!*primary) return CommitState::partial;
  if (s.secondary) {
    auto owed = storage::rows_present(*s.primary, {owed_probe(p)});
    if (!owed) return fail(owed.error());
    if (*owed) return CommitState::owed;
    auto secondary = storage::rows_present(*s.secondary, s.secondary_probes);
    if (!secondary) return fail(secondary.error());
    return *secondary ? CommitState::complete : CommitState::owed;
  }
  // The block went in with the chunk's transaction. A commit of one store only written by an
  // earlier build appended it after that transaction, so its file is asked.
  if (p.markdown_file.empty()) return CommitState::complete;
  auto block = memory_markdown_has_block(env.home.memory_dir(), p.markdown_file, p.ids.chunk_id);
  if (!block) return fail(block.error());
  return *block ? CommitState::complete : CommitState::partial;
}

// Commits of the same key and content in this process take turns, so that of identical
// concurrent calls one writes and the others find its rows.
std::mutex& commit_turn(const std::string& digest) {
  static std::array<std::mutex, 64> turns;
  return turns[std::hash<std::string>{}(digest) % turns.size()];
}

}  // namespace zorv::memory_commit_engine::detail
