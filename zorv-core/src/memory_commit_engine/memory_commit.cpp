/*
 * Carries a commit request from raw arguments to an answer. The arguments are checked and
 * normalized into one `Working`, which also takes the stores the router picks and is what the
 * later steps read. Refusals come before any write: bad arguments, a route that fails, an isolated
 * project asked to share, a bad share target, missing evidence. A direct commit then goes to
 * `commit_writes`; an auto-suggested one is first looked up with `already_committed` and reaches
 * `suggest` only when it is new.
 */
#include "memory_commit_engine/memory_commit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "core/ids.hpp"
#include "memory_commit_engine/commit_steps.hpp"
#include "util/text.hpp"
#include "util/unicode_space.hpp"

namespace zorv::memory_commit_engine {

using detail::already_committed;
using detail::clean;
using detail::commit_writes;
using detail::outcome;
using detail::suggest;
using detail::Working;

Result<MemoryCommitResult> run_memory_commit(const CommitEnvironment& env,
                                             const MemoryCommitParams& params) {
  // The caller's environment is const, so `input` is cleared on a copy. With no client to answer
  // in a retry, only `result` is passed on and `input_required` is not looked at.
  CommitEnvironment in_call = env;
  in_call.input = nullptr;
  auto answer = answer_memory_commit(in_call, params);
  if (!answer) return fail(answer.error());
  return std::move(answer->result);
}

Result<CommitAnswer> answer_memory_commit(const CommitEnvironment& env,
                                          const MemoryCommitParams& params) {
  if (auto valid = core::validate_agent_id(params.agent_id); !valid) return fail(valid.error());
  Working w;
  w.agent_id = params.agent_id;
  w.project_id = core::project_key(env.project_root);
  // A missing or blank branch becomes "default"; any other is kept as sent, untrimmed.
  w.branch =
      !params.git_branch || util::is_blank(*params.git_branch) ? "default" : *params.git_branch;
  w.key = clean(params.key);
  if (w.key.empty()) return fail(CoreError::config("memory_commit requires a non-empty 'key'"));
  // Checked on the text as sent, before it is scanned for secrets or written anywhere.
  if (params.content.size() > kMaxMemoryContentBytes) {
    return fail(CoreError::config(
        fmt::format("memory_commit 'content' is {} bytes; a memory holds at most {} bytes",
                    params.content.size(), kMaxMemoryContentBytes)));
  }
  w.content = clean(params.content);
  if (w.content.empty()) {
    return fail(CoreError::config("memory_commit requires non-empty 'content'"));
  }
  for (const auto& item : params.evidence) {
    // Items that clean to nothing are dropped, so a list holding only such items counts as no
    // evidence in the check further down.
    std::string cleaned = clean(item);
    if (!cleaned.empty()) w.evidence.push_back(std::move(cleaned));
  }
  if (params.auto_suggest) {
    // A suggestion's tier may be settled from the key and content too, and this path has no
    // failure; a direct commit must name a tier that parses.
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
  // An isolated route gives one store and leaves `w.shared` unset, which is why the check below
  // refuses whatever would reach beyond the project.
  if (auto* isolated = std::get_if<storage::IsolatedRoute>(&*routed)) {
    w.isolated = true;
    w.routed = isolated->db->store;
  } else {
    auto& federated = std::get<storage::FederatedRoute>(*routed);
    w.routed = federated.agent->store;
    w.shared = federated.shared->store;
  }

  // Tier and visibility are tested separately: a hybrid memory marked private is still refused.
  if (w.isolated &&
      (w.tier == MemoryTier::global || w.tier == MemoryTier::hybrid || w.visibility == "global" ||
       w.visibility == "shared" || !params.share_with_agents.empty())) {
    return fail(CoreError::nda_isolation_violation(*env.project_root));
  }
  // Every share target is checked before anything is written, so a bad one leaves no rows.
  for (const auto& target : params.share_with_agents) {
    if (auto valid = core::validate_agent_id(target); !valid) return fail(valid.error());
    // Repeated targets are kept once, in the order first given: a, b, a becomes a, b.
    if (std::ranges::find(w.targets, target) == w.targets.end()) w.targets.push_back(target);
  }

  // Missing evidence is an outcome the caller can read, not an error; short-term memories alone go
  // without it.
  if (w.tier != MemoryTier::short_term && w.evidence.empty()) {
    return CommitAnswer{outcome(w, kEvidenceRequired)};
  }
  if (!params.auto_suggest) {
    auto written = commit_writes(env, w, params);
    if (!written) return fail(written.error());
    return CommitAnswer{std::move(*written)};
  }
  // Confidence is clamped to 0..1, 1.0 when absent, because this lookup may also write rows still
  // owed to the other store.
  auto duplicate = already_committed(env, w, std::clamp(params.confidence.value_or(1.0), 0.0, 1.0));
  if (!duplicate) return fail(duplicate.error());
  if (*duplicate) return CommitAnswer{outcome(w, kDuplicateSkipped)};
  return suggest(env, std::move(w), params);
}

}  // namespace zorv::memory_commit_engine
