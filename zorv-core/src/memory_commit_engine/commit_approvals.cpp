// The approval card of an auto-suggested commit: asked of the client in the call, or in the
// answer with the decision settled by the retry; a proposal no client can show waits among the
// learning suggestions.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>

#include "learning/lifecycle.hpp"
#include "learning/surfacing.hpp"
#include "memory_commit_engine/commit_steps.hpp"
#include "redact/sanitize.hpp"
#include "storage/common_ops.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/unicode_space.hpp"

namespace zorv::memory_commit_engine::detail {

namespace {

// True when the client shows a form card; no client, no card.
bool client_supports_form_elicitation(const ApprovalPeer* peer) {
  return peer && peer->shows_forms();
}

// Commits an approved suggestion unless the same memory arrived while the card was open.
Result<MemoryCommitResult> commit_approved(const CommitEnvironment& env, const Working& w,
                                           const MemoryCommitParams& params,
                                           std::optional<MemorySuggestionCard> card) {
  auto result = commit_writes(env, w, params);
  if (result) result->suggestion = std::move(card);
  return result;
}

// The approval card as an elicitation request's parameters.
Json approval_request_params(const MemorySuggestionCard& card) {
  const std::string message = fmt::format(
      "Smart Memory Auto-Suggest\nWhen: {}\nWhy: {}\nRecommended Tier: {}\nKey: {}\nApprove "
      "saving this memory?",
      card.when, card.why, card.recommended_tier, card.key);
  return Json{{"message", message}, {"requestedSchema", memory_suggestion_approval_form()}};
}

// Anything but an explicit, well-formed approval is a decline.
std::optional<MemorySuggestionApproval> approval_of(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  const auto action = answer.find("action");
  if (action == answer.end() || *action != "accept") return std::nullopt;
  const auto content = answer.find("content");
  if (content == answer.end() || content->is_null()) return std::nullopt;
  auto approval = record_kit::decode_record<MemorySuggestionApproval>(*content);
  if (!approval || !approval->approve) return std::nullopt;
  return *approval;
}

std::optional<MemorySuggestionApproval> ask_for_approval(const CommitEnvironment& env,
                                                         const MemorySuggestionCard& card) {
  auto answer =
      env.peer->request("elicitation/create", approval_request_params(card), env.approval_timeout);
  if (!answer) return std::nullopt;
  return approval_of(*answer);
}

// A proposal the client could not show the user waits among the learning suggestions, where
// the window's suggestion list and the agent's later surfacing find it.
std::optional<retrieval::ImprovementSuggestion> queue_waiting_proposal(
    const CommitEnvironment& env, const Working& w, const MemoryCommitParams& params,
    const MemorySuggestionCard& card) {
  using K = retrieval::SuggestionKind;
  learning::CustomSuggestionRequest req;
  switch (w.tier) {
    case MemoryTier::global:
    case MemoryTier::hybrid:
      req.kind = K::update_global_rule;
      break;
    case MemoryTier::skill_candidate:
      req.kind = K::create_skill;
      break;
    default:
      req.kind = K::update_memory_rule;
      break;
  }
  req.title = w.key;
  req.rationale = card.why;
  req.confidence_pct = 88;
  if (params.confidence && std::isfinite(*params.confidence)) {
    req.confidence_pct =
        static_cast<std::uint8_t>(std::lround(std::clamp(*params.confidence, 0.0, 1.0) * 100.0));
  }
  req.tags = {std::string(tier_name(w.tier)), util::ascii_lower(w.project_id)};
  req.payload = Json{{"content", fmt::format("- **{}**: {} (Evidence: {})", w.key, w.content,
                                             fmt::join(w.evidence, "; "))},
                     {"description", w.key},
                     {"name", memory_key_slug(w.key)},
                     {"steps", Json::array({w.content})}};
  auto made = learning::propose_custom_suggestion(env.home, env.project_root, std::move(req));
  if (!made) return std::nullopt;
  return std::move(made->first);
}

MemorySuggestionCard suggestion_card(const Working& w, const MemoryCommitParams& params,
                                     std::string dedup_key) {
  MemorySuggestionCard card;
  card.when = params.suggest_when
                  ? redact::sanitize_untrusted_text(*params.suggest_when)
                  : fmt::format("Stage {} on branch '{}'", params.stage_idx, w.branch);
  card.why = params.suggest_why
                 ? redact::sanitize_untrusted_text(*params.suggest_why)
                 : fmt::format("Evidence-backed insight ({}) worth retaining for future turns",
                               fmt::join(w.evidence, "; "));
  card.recommended_tier = std::string(tier_name(w.tier));
  card.key = w.key;
  card.dedup_key = std::move(dedup_key);
  return card;
}

constexpr std::string_view kWaitingStatus = "pending_user_approval";

storage::MemorySuggestionRecord suggestion_row(const Working& w, const MemoryCommitParams& params,
                                               const MemorySuggestionCard& card,
                                               const std::string& created_at,
                                               std::string_view status) {
  return storage::MemorySuggestionRecord{
      card.dedup_key,      w.project_id, w.branch, params.stage_idx, std::string(tier_name(w.tier)),
      std::string(status), created_at};
}

// Records the suggestion's state in the routed store under the time it was first made.
Status record_suggestion(const Working& w, const MemoryCommitParams& params,
                         const MemorySuggestionCard& card, const std::string& created_at,
                         std::string_view status) {
  return storage::upsert_memory_suggestion(*w.routed,
                                           suggestion_row(w, params, card, created_at, status));
}

// The proposal waits among the learning suggestions until the user settles it.
Result<MemoryCommitResult> leave_pending(const CommitEnvironment& env, const Working& w,
                                         const MemoryCommitParams& params,
                                         MemorySuggestionCard card, const std::string& created_at) {
  // Isolated projects keep their memories to themselves, proposals included.
  std::optional<retrieval::ImprovementSuggestion> queued;
  if (!w.isolated) queued = queue_waiting_proposal(env, w, params, card);
  if (auto written = record_suggestion(w, params, card, created_at, kWaitingStatus); !written) {
    return fail(written.error());
  }
  MemoryCommitResult r = outcome(w, kPendingUserApproval);
  r.suggestion = std::move(card);
  if (queued) {
    r.queued_suggestion_id = queued->id;
    r.surface_markdown = learning::render_suggestion_footer({*queued});
  }
  return r;
}

// Where the user's answer came from. One asked in the call is answered there, once. One asked
// in an "input_required" round comes with a retry that can be sent again with the same state
// and another answer: the first answer recorded is the decision, and every later retry gets
// its outcome.
enum class Answered { in_call, in_round };

// The outcome of the decision recorded in `row`: an acceptance commits in the tier it chose
// (a commit already made is a duplicate), anything else is the decline it was.
Result<MemoryCommitResult> recorded_outcome(const CommitEnvironment& env, Working w,
                                            const MemoryCommitParams& params,
                                            MemorySuggestionCard card,
                                            const storage::MemorySuggestionRecord& row) {
  if (row.status != "accepted") {
    MemoryCommitResult r = outcome(w, kDeclined);
    r.suggestion = std::move(card);
    return r;
  }
  if (auto tier = parse_memory_tier(row.recommended_tier)) w.tier = *tier;
  return commit_approved(env, w, params, std::move(card));
}

// The user's answer to the card, however it reached the server: an approval commits (in the
// tier the user chose, if any), anything else declines.
Result<MemoryCommitResult> settle_approval(const CommitEnvironment& env, Working w,
                                           const MemoryCommitParams& params,
                                           MemorySuggestionCard card, const std::string& created_at,
                                           const std::optional<MemorySuggestionApproval>& approval,
                                           Answered answered) {
  std::optional<CoreError> refused;
  if (approval && approval->selected_tier && !util::is_blank(*approval->selected_tier)) {
    if (auto chosen = parse_memory_tier(*approval->selected_tier)) {
      if (w.isolated && (*chosen == MemoryTier::global || *chosen == MemoryTier::hybrid)) {
        refused = CoreError::nda_isolation_violation(*env.project_root);
      } else {
        w.tier = *chosen;
      }
    }
  }
  if (answered == Answered::in_round) {
    // A refused answer records nothing (writing the waiting status again changes nothing);
    // either way a decision recorded earlier is what this retry gets.
    const std::string_view status = refused ? kWaitingStatus : (approval ? "accepted" : "declined");
    auto settled = storage::settle_memory_suggestion(
        *w.routed, suggestion_row(w, params, card, created_at, status),
        std::string(kWaitingStatus));
    if (!settled) return fail(settled.error());
    if (*settled) return recorded_outcome(env, std::move(w), params, std::move(card), **settled);
    if (refused) return fail(std::move(*refused));
  } else {
    if (refused) return fail(std::move(*refused));
    if (auto written =
            record_suggestion(w, params, card, created_at, approval ? "accepted" : "declined");
        !written) {
      return fail(written.error());
    }
  }
  if (!approval) {
    MemoryCommitResult r = outcome(w, kDeclined);
    r.suggestion = std::move(card);
    return r;
  }
  return commit_approved(env, w, params, std::move(card));
}

// The id under which the card is asked for in an "input_required" result.
constexpr std::string_view kApprovalInput = "approval";

Result<CommitAnswer> ask_in_round(const CommitEnvironment& env, const MemorySuggestionCard& card,
                                  const Json& state) {
  Json request = approval_request_params(card);
  request["mode"] = "form";
  auto asked =
      env.input->ask(Json{{std::string(kApprovalInput),
                           Json{{"method", "elicitation/create"}, {"params", std::move(request)}}}},
                     state);
  if (!asked) return fail(asked.error());
  return CommitAnswer{{}, std::move(*asked)};
}

// The retry of a request that asked for the card: the state says when the suggestion was made
// and which proposal waits for it; the client's answer settles both.
Result<CommitAnswer> continue_round(const CommitEnvironment& env, Working w,
                                    const MemoryCommitParams& params, MemorySuggestionCard card) {
  const Json& state = *env.input->state();
  const std::string created_at = state.value("created_at", util::now_rfc3339());
  const std::string queued = state.value("queued_suggestion_id", std::string());
  const auto answer = env.input->response(kApprovalInput);
  if (!answer) {
    // Answered before: that answer is the decision, whatever this retry brings or lacks.
    auto known = storage::memory_suggestion(*w.routed, card.dedup_key);
    if (!known) return fail(known.error());
    if (*known && (*known)->status != kWaitingStatus) {
      auto recorded = recorded_outcome(env, std::move(w), params, std::move(card), **known);
      if (!recorded) return fail(recorded.error());
      return CommitAnswer{std::move(*recorded)};
    }
    // Asked again while the client can show the card; else the proposal keeps waiting.
    if (env.input->can_ask("elicitation/create")) return ask_in_round(env, card, state);
    MemoryCommitResult r = outcome(w, kPendingUserApproval);
    r.suggestion = std::move(card);
    if (!queued.empty()) r.queued_suggestion_id = queued;
    return CommitAnswer{std::move(r)};
  }
  // Answered through the client: the copy waiting for the window is settled with it.
  if (!queued.empty()) (void)learning::dismiss_suggestion(env.home, queued);
  auto settled = settle_approval(env, std::move(w), params, std::move(card), created_at,
                                 approval_of(*answer), Answered::in_round);
  if (!settled) return fail(settled.error());
  // The commit this answer made is the request's outcome: a replay of the retry gets it as it
  // was, not a duplicate of it.
  if (settled->committed) (void)env.input->claim_effect();
  return CommitAnswer{std::move(*settled)};
}

}  // namespace

Result<CommitAnswer> suggest(const CommitEnvironment& env, Working w,
                             const MemoryCommitParams& params) {
  const std::string dedup_key =
      util::sha256_hex(util::ascii_lower(w.key) + ":" + util::ascii_lower(w.content));
  MemorySuggestionCard card = suggestion_card(w, params, dedup_key);
  // The retry of a call that asked for the card already passed the checks below, and the
  // suggestion they would find is its own.
  if (env.input && env.input->state()) return continue_round(env, std::move(w), params, card);

  auto known = storage::memory_suggestion(*w.routed, dedup_key);
  if (!known) return fail(known.error());
  if (*known) {
    // A proposal still waiting for the user is asked about again when this client can be
    // asked and answers without a state (the state it was asked with was lost); a fresh
    // proposal of it is a repeat.
    if ((*known)->status == kWaitingStatus && env.input && env.input->carries_answers() &&
        env.input->can_ask("elicitation/create")) {
      Json state{{"created_at", (*known)->created_at}};
      // Proposing it again finds the copy that waits for the window, if there is one.
      if (!w.isolated) {
        if (auto queued = queue_waiting_proposal(env, w, params, card)) {
          state["queued_suggestion_id"] = queued->id;
        }
      }
      return ask_in_round(env, card, state);
    }
    return CommitAnswer{outcome(w, kDuplicateSkipped)};
  }
  auto count =
      storage::count_stage_suggestions(*w.routed, w.project_id, w.branch, params.stage_idx);
  if (!count) return fail(count.error());
  if (*count > 0) return CommitAnswer{outcome(w, kStageCapReached)};
  const std::string created_at = util::now_rfc3339();

  const auto wrap = [](Result<MemoryCommitResult> r) -> Result<CommitAnswer> {
    if (!r) return fail(r.error());
    return CommitAnswer{std::move(*r)};
  };
  if (env.input && env.input->can_ask("elicitation/create")) {
    // The client is asked in the answer and may never come back: until it does, the proposal
    // waits as it does for a client that cannot be asked.
    auto pending = leave_pending(env, w, params, card, created_at);
    if (!pending) return fail(pending.error());
    Json state{{"created_at", created_at}};
    if (pending->queued_suggestion_id)
      state["queued_suggestion_id"] = *pending->queued_suggestion_id;
    return ask_in_round(env, card, state);
  }
  if (!client_supports_form_elicitation(env.peer.get())) {
    return wrap(leave_pending(env, w, params, std::move(card), created_at));
  }
  const auto approval = ask_for_approval(env, card);
  return wrap(settle_approval(env, std::move(w), params, std::move(card), created_at, approval,
                              Answered::in_call));
}

}  // namespace zorv::memory_commit_engine::detail

namespace zorv::memory_commit_engine {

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
      {"type", "object"}};
}

}  // namespace zorv::memory_commit_engine
