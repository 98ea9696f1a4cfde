#include "memory_commit_engine/memory_commit.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <variant>

#include "core/helpers.hpp"
#include "federation/sanitize.hpp"
#include "memory_commit_engine/memory_tier.hpp"
#include "storage/agent_db.hpp"
#include "storage/bitemporal_graph.hpp"
#include "storage/common_ops.hpp"
#include "storage/shared_db.hpp"
#include "storage/sql_rows.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::memory_commit_engine {

namespace {

namespace fs = std::filesystem;
using handler::Json;
using storage::SqliteStore;
using storage::StorePtr;

// The values derived from the request that every later step works on.
struct Working {
  std::string agent_id;
  std::string project_id;
  std::string branch;
  std::string key;
  std::string content;
  std::vector<std::string> evidence;
  MemoryTier tier = MemoryTier::short_term;
  std::string visibility;  // as requested, trimmed and lower-cased
  bool isolated = false;
  StorePtr routed;
  StorePtr shared;  // null when isolated
};

std::string clean(std::string_view text) {
  return federation::sanitize_untrusted_text(util::trim_unicode_whitespace(text));
}

bool is_blank(const std::optional<std::string>& text) {
  return !text || util::trim_unicode_whitespace(*text).empty();
}

std::string project_id_of(const std::optional<fs::path>& root) {
  if (!root) return "global";
  fs::path p = *root;
  if (p.filename().empty()) p = p.parent_path();
  const std::string name = p.filename().string();
  if (name.empty() || name == "." || name == ".." || name == "/" || !util::is_valid_utf8(name)) {
    return "global";
  }
  return name;
}

MemoryCommitResult outcome(const Working& w, std::string_view status) {
  MemoryCommitResult r;
  r.status = std::string(status);
  r.isolated = w.isolated;
  r.tier = std::string(tier_name(w.tier));
  r.visibility = w.visibility;
  return r;
}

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

// The ids of one commit, all derived from the key and content.
struct CommitIds {
  std::string digest;
  std::string slug;
  std::string chunk_id;
  std::string project_bus_id;
  std::string hybrid_bus_id;
};

CommitIds commit_ids(const Working& w) {
  CommitIds ids;
  ids.digest = util::sha256_hex(w.key + ":" + w.content);
  ids.slug = memory_key_slug(w.key);
  ids.chunk_id = fmt::format("mem:{}:{}", ids.slug, ids.digest.substr(0, 12));
  ids.project_bus_id = fmt::format("bus:{}:{}", ids.slug, ids.digest.substr(0, 10));
  ids.hybrid_bus_id = fmt::format("bus:hybrid:{}:{}", ids.slug, ids.digest.substr(0, 8));
  return ids;
}

std::string agent_bus_id(const CommitIds& ids, std::string_view target) {
  return fmt::format("bus:{}:{}:{}", target, ids.slug, ids.digest.substr(0, 8));
}

// The share-bus ids this commit would write.
std::vector<std::string> planned_bus_ids(const Working& w, const CommitIds& ids,
                                         const std::vector<std::string>& targets) {
  std::vector<std::string> out;
  if (w.isolated) return out;
  if (w.tier == MemoryTier::project && w.visibility == "shared") out.push_back(ids.project_bus_id);
  if (w.tier == MemoryTier::hybrid) out.push_back(ids.hybrid_bus_id);
  for (const auto& t : targets) out.push_back(agent_bus_id(ids, t));
  return out;
}

Result<bool> bus_message_exists(const SqliteStore& shared, const std::string& id) {
  return storage::run_read_query(shared, [&](storage::Connection& conn) -> Result<bool> {
    auto stmt = conn.prepare("SELECT 1 FROM agent_share_bus WHERE id = ?1 LIMIT 1");
    if (!stmt) return fail(stmt.error());
    if (auto bound = storage::sql::bind_all(*stmt, id); !bound) return fail(bound.error());
    auto row = storage::sql::first<std::int64_t>(
        *stmt, [](storage::sql::RowReader& r) { return r.int64(0); });
    if (!row) return fail(row.error());
    return row->has_value();
  });
}

// A memory already committed (same key and content) is not written again: its chunk or one
// of its share-bus messages exists. Checked before any write so a repeat leaves no partial rows.
Result<bool> already_committed(const Working& w, const std::vector<std::string>& targets) {
  const CommitIds ids = commit_ids(w);
  const SqliteStore& chunk_store = w.tier == MemoryTier::global ? *w.shared : *w.routed;
  auto chunks = storage::get_chunk(chunk_store, {ids.chunk_id});
  if (!chunks) return fail(chunks.error());
  if (!chunks->empty()) return true;
  for (const auto& id : planned_bus_ids(w, ids, targets)) {
    auto found = bus_message_exists(*w.shared, id);
    if (!found) return fail(found.error());
    if (*found) return true;
  }
  return false;
}

Result<MemoryCommitResult> commit_writes(const CommitEnvironment& env, const Working& w,
                                         const MemoryCommitParams& params) {
  const std::string now = util::now_rfc3339();
  const CommitIds ids = commit_ids(w);
  const std::string uri = memory_uri(w.tier, w.key);
  const std::string visibility = effective_visibility(w.tier, w.visibility);

  storage::MemoryChunk chunk;
  chunk.id = ids.chunk_id;
  chunk.doc_path = uri;
  chunk.doc_hash = ids.digest;
  chunk.chunk_index = 0;
  chunk.kind = w.tier == MemoryTier::skill_candidate ? "skill" : "memory";
  chunk.content = w.content;
  chunk.agent_id = w.agent_id;
  chunk.token_count = static_cast<std::int64_t>(estimate_tokens(w.content));
  chunk.metadata_json =
      Json{{"evidence", w.evidence}, {"key", w.key}, {"tier", tier_name(w.tier)}}.dump();
  const SqliteStore* chunk_store = w.routed.get();
  if (w.tier == MemoryTier::global) {
    chunk.project_id = "global";
    chunk.visibility = "global";
    chunk_store = w.shared.get();
  } else {
    chunk.project_id = w.project_id;
    chunk.visibility = w.tier == MemoryTier::hybrid ? "shared" : visibility;
  }
  if (auto written = storage::upsert_chunk_with_vector(*chunk_store, chunk, std::nullopt);
      !written) {
    return fail(written.error());
  }

  MemoryCommitResult result = outcome(w, kCommitted);
  result.committed = true;
  result.chunk_id = ids.chunk_id;
  result.visibility = visibility;

  const auto payload = [&](std::string_view tier) {
    return Json{{"content", w.content}, {"key", w.key}, {"tier", tier}}.dump();
  };
  const auto post = [&](const std::string& id, std::optional<std::string> to,
                        std::string_view bus_visibility, std::string_view tier) -> Status {
    auto posted =
        storage::post_share_bus_message(*w.shared, id, w.agent_id, std::move(to), w.project_id,
                                        std::string(bus_visibility), payload(tier), now);
    if (!posted) return posted;
    result.shared_bus_ids.push_back(id);
    return {};
  };
  const auto append = [&](std::string_view title) -> Status {
    auto path = append_memory_markdown(env.home.memory_dir(), tier_markdown_file(w.tier), title,
                                       w.content, w.evidence);
    if (!path) return fail(path.error());
    result.markdown_path = *path;
    return {};
  };

  Status follow_up;
  switch (w.tier) {
    case MemoryTier::short_term:
      break;
    case MemoryTier::long_term:
      if (!w.isolated) follow_up = append(w.key);
      break;
    case MemoryTier::project:
      if (!w.isolated && w.visibility == "shared" && w.shared) {
        follow_up = post(ids.project_bus_id, std::nullopt, "shared", "project");
      }
      break;
    case MemoryTier::global:
      follow_up = append(w.key);
      break;
    case MemoryTier::hybrid: {
      storage::MemoryChunk global_copy = chunk;
      global_copy.project_id = "global";
      global_copy.visibility = "global";
      if (auto written = storage::upsert_chunk_with_vector(*w.shared, global_copy, std::nullopt);
          !written) {
        return fail(written.error());
      }
      follow_up = append(w.key);
      if (follow_up) follow_up = post(ids.hybrid_bus_id, std::nullopt, "global", "hybrid");
      break;
    }
    case MemoryTier::skill_candidate:
      if (w.isolated) break;
      follow_up = append(fmt::format("Skill Candidate: {}", w.key));
      if (!follow_up) break;
      {
        storage::AgentSkillRegistryEntry entry;
        entry.agent_id = w.agent_id;
        entry.skill_name = ids.slug;
        entry.path = (env.home.skills_dir() / ids.slug / "SKILL.md").string();
        entry.version_hash = ids.digest;
        entry.verified = false;
        entry.updated_at = now;
        follow_up = storage::upsert_skill_registry(*w.routed, std::move(entry));
        if (!follow_up) break;
        storage::GraphNode skill{
            fmt::format("skill:{}", ids.slug), "skill", ids.slug,     w.agent_id, w.project_id,
            Json{{"candidate", true}}.dump(),  now,     std::nullopt, now};
        follow_up = storage::upsert_graph_nodes(*w.routed, std::move(skill));
        if (!follow_up) break;
        const std::string memory_node = fmt::format("mem:{}", ids.chunk_id);
        const std::string skill_node = fmt::format("skill:{}", ids.slug);
        storage::GraphEdge edge{fmt::format("edge:{}->{}", memory_node, skill_node),
                                memory_node,
                                skill_node,
                                storage::GraphRelType::TriggersSkill,
                                1.0,
                                0.0,
                                now,
                                std::nullopt,
                                now};
        follow_up = storage::upsert_graph_edges(*w.routed, std::move(edge));
      }
      break;
  }
  if (!follow_up) return fail(follow_up.error());

  storage::GraphNode node{fmt::format("mem:{}", ids.chunk_id),
                          "memory",
                          w.key,
                          w.agent_id,
                          w.project_id,
                          Json{{"key", w.key}, {"tier", tier_name(w.tier)}}.dump(),
                          now,
                          std::nullopt,
                          now};
  if (auto written = storage::upsert_graph_nodes(*w.routed, std::move(node)); !written) {
    return fail(written.error());
  }

  if (w.isolated) {
    result.evidence_recorded = !w.evidence.empty();
  } else if (!w.evidence.empty()) {
    const double confidence = std::clamp(params.confidence.value_or(1.0), 0.0, 1.0);
    auto recorded = storage::upsert_rule_evidence(
        *w.shared, fmt::format("ev:{}:{}", ids.slug, ids.digest.substr(0, 10)), w.key,
        std::string(tier_name(w.tier)), Json(w.evidence).dump(), ids.chunk_id, confidence);
    if (!recorded) return fail(recorded.error());
    result.evidence_recorded = true;
  }

  if (!w.isolated) {
    for (const auto& target : params.share_with_agents) {
      if (auto posted = post(agent_bus_id(ids, target), target, "shared", tier_name(w.tier));
          !posted) {
        return fail(posted.error());
      }
    }
  }

  if (env.record_telemetry) {
    handler::ToolTelemetry event;
    event.event_type = "memory_commit";
    event.agent_id = w.agent_id;
    event.status = "committed";
    event.project_id = w.project_id;
    event.branch = w.branch;
    event.detail = Json{{"auto_suggest", params.auto_suggest},
                        {"isolated", w.isolated},
                        {"tier", tier_name(w.tier)},
                        {"visibility", visibility}};
    env.record_telemetry(event);
  }
  return result;
}

// Commits an approved suggestion unless the same memory arrived while the card was open.
Result<MemoryCommitResult> commit_approved(const CommitEnvironment& env, const Working& w,
                                           const MemoryCommitParams& params,
                                           std::optional<MemorySuggestionCard> card) {
  auto duplicate = already_committed(w, params.share_with_agents);
  if (!duplicate) return fail(duplicate.error());
  if (*duplicate) {
    MemoryCommitResult r = outcome(w, kDuplicateSkipped);
    r.suggestion = std::move(card);
    return r;
  }
  auto result = commit_writes(env, w, params);
  if (result) result->suggestion = std::move(card);
  return result;
}

// Anything but an explicit, well-formed approval is a decline.
std::optional<MemorySuggestionApproval> ask_for_approval(const CommitEnvironment& env,
                                                         const MemorySuggestionCard& card) {
  const std::string message = fmt::format(
      "Smart Memory Auto-Suggest\nWhen: {}\nWhy: {}\nRecommended Tier: {}\nKey: {}\nApprove "
      "saving this memory?",
      card.when, card.why, card.recommended_tier, card.key);
  auto answer = env.peer->request(
      "elicitation/create",
      Json{{"message", message}, {"requestedSchema", memory_suggestion_approval_form()}},
      env.approval_timeout);
  if (!answer || !answer->is_object()) return std::nullopt;
  const auto action = answer->find("action");
  if (action == answer->end() || *action != "accept") return std::nullopt;
  const auto content = answer->find("content");
  if (content == answer->end() || content->is_null()) return std::nullopt;
  auto approval = handler::decode_record<MemorySuggestionApproval>(*content);
  if (!approval || !approval->approve) return std::nullopt;
  return *approval;
}

Result<MemoryCommitResult> suggest(const CommitEnvironment& env, Working w,
                                   const MemoryCommitParams& params) {
  const std::string dedup_key =
      util::sha256_hex(util::ascii_lower(w.key) + ":" + util::ascii_lower(w.content));
  auto exists = storage::memory_suggestion_exists(*w.routed, dedup_key);
  if (!exists) return fail(exists.error());
  if (*exists) return outcome(w, kDuplicateSkipped);
  auto count =
      storage::count_stage_suggestions(*w.routed, w.project_id, w.branch, params.stage_idx);
  if (!count) return fail(count.error());
  if (*count > 0) return outcome(w, kStageCapReached);

  MemorySuggestionCard card;
  card.when = params.suggest_when
                  ? federation::sanitize_untrusted_text(*params.suggest_when)
                  : fmt::format("Stage {} on branch '{}'", params.stage_idx, w.branch);
  card.why = params.suggest_why
                 ? federation::sanitize_untrusted_text(*params.suggest_why)
                 : fmt::format("Evidence-backed insight ({}) worth retaining for future turns",
                               fmt::join(w.evidence, "; "));
  card.recommended_tier = std::string(tier_name(w.tier));
  card.key = w.key;
  card.dedup_key = dedup_key;
  const std::string created_at = util::now_rfc3339();
  const auto record = [&](std::string_view status) {
    return storage::upsert_memory_suggestion(
        *w.routed, storage::MemorySuggestionRecord{dedup_key, w.project_id, w.branch,
                                                   params.stage_idx, std::string(tier_name(w.tier)),
                                                   std::string(status), created_at});
  };

  if (!client_supports_form_elicitation(env.peer.get())) {
    // TODO(learning): queue the proposal as a learning suggestion once that module lands.
    if (auto written = record("pending_user_approval"); !written) return fail(written.error());
    MemoryCommitResult r = outcome(w, kPendingUserApproval);
    r.suggestion = std::move(card);
    return r;
  }

  const auto approval = ask_for_approval(env, card);
  if (approval && !is_blank(approval->selected_tier)) {
    if (auto chosen = parse_memory_tier(*approval->selected_tier)) {
      if (w.isolated && (*chosen == MemoryTier::global || *chosen == MemoryTier::hybrid)) {
        return fail(CoreError::nda_isolation_violation(*env.project_root));
      }
      w.tier = *chosen;
    }
  }
  if (auto written = record(approval ? "accepted" : "declined"); !written) {
    return fail(written.error());
  }
  if (!approval) {
    MemoryCommitResult r = outcome(w, kDeclined);
    r.suggestion = std::move(card);
    return r;
  }
  return commit_approved(env, w, params, std::move(card));
}

}  // namespace

bool client_supports_form_elicitation(const mcp::ClientPeer* peer) {
  if (!peer) return false;
  const Json caps = peer->client_capabilities();
  if (!caps.is_object()) return false;
  const auto elicitation = caps.find("elicitation");
  if (elicitation == caps.end() || !elicitation->is_object()) return false;
  // A capability that names no mode is form mode.
  if (elicitation->empty() || (!elicitation->contains("form") && !elicitation->contains("url"))) {
    return true;
  }
  return elicitation->contains("form");
}

Json memory_suggestion_approval_form() {
  return Json{
      {"$schema", "http://json-schema.org/draft-07/schema#"},
      {"properties",
       {{"approve",
         {{"description", "Approve committing this suggested memory item"}, {"type", "boolean"}}},
        {"selected_tier",
         {{"description",
           "Optional tier override (short_term, long_term, project, global, hybrid, "
           "skill_candidate)"},
          {"type", "string"}}}}},
      {"required", Json::array({"approve"})},
      {"title", "MemorySuggestionApproval"},
      {"type", "object"}};
}

Result<MemoryCommitResult> run_memory_commit(const CommitEnvironment& env,
                                             const MemoryCommitParams& params) {
  if (auto valid = validate_agent_id(params.agent_id); !valid) return fail(valid.error());
  Working w;
  w.agent_id = params.agent_id;
  w.project_id = project_id_of(env.project_root);
  w.branch = is_blank(params.git_branch) ? "default" : *params.git_branch;
  w.key = clean(params.key);
  if (w.key.empty()) return fail(CoreError::config("memory_commit requires a non-empty 'key'"));
  w.content = clean(params.content);
  if (w.content.empty()) {
    return fail(CoreError::config("memory_commit requires non-empty 'content'"));
  }
  for (const auto& item : params.evidence) {
    std::string cleaned = clean(item);
    if (!cleaned.empty()) w.evidence.push_back(std::move(cleaned));
  }
  if (params.auto_suggest) {
    w.tier = resolve_memory_tier(params.tier, w.key, w.content);
  } else {
    auto tier = parse_memory_tier(params.tier);
    if (!tier) return fail(tier.error());
    w.tier = *tier;
  }
  w.visibility = util::ascii_lower(util::trim_unicode_whitespace(params.visibility));
  if (w.visibility != "private" && w.visibility != "shared" && w.visibility != "global") {
    return fail(CoreError::config(
        fmt::format("Invalid visibility '{}'; expected private, shared, or global", w.visibility)));
  }

  auto routed = env.router->route_db(w.agent_id, env.project_root);
  if (!routed) return fail(routed.error());
  if (auto* isolated = std::get_if<storage::IsolatedRoute>(&*routed)) {
    w.isolated = true;
    w.routed = isolated->db->store;
  } else {
    auto& federated = std::get<storage::FederatedRoute>(*routed);
    w.routed = federated.agent->store;
    w.shared = federated.shared->store;
  }

  if (w.isolated &&
      (w.tier == MemoryTier::global || w.tier == MemoryTier::hybrid || w.visibility == "global" ||
       w.visibility == "shared" || !params.share_with_agents.empty())) {
    return fail(CoreError::nda_isolation_violation(*env.project_root));
  }
  // Every share target is checked before anything is written, so a bad one leaves no rows.
  for (const auto& target : params.share_with_agents) {
    if (auto valid = validate_agent_id(target); !valid) return fail(valid.error());
  }

  if (w.tier != MemoryTier::short_term && w.evidence.empty()) {
    return outcome(w, kEvidenceRequired);
  }
  auto duplicate = already_committed(w, params.share_with_agents);
  if (!duplicate) return fail(duplicate.error());
  if (*duplicate) return outcome(w, kDuplicateSkipped);
  if (params.auto_suggest) return suggest(env, std::move(w), params);
  return commit_writes(env, w, params);
}

}  // namespace zorv::memory_commit_engine
