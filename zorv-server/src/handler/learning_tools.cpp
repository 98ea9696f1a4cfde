/*
 * Implements the learning tools as a thin layer between MCP calls and the learning library.
 * Registration binds a tool's name, text and schemas to a handler; the handler receives a typed
 * parameter record, calls the library with paths and services from the shared server context, and
 * wraps the outcome. Library errors are converted with map_core_error and returned as the
 * unexpected side of the outcome, so a structured result is built only after success. Two handlers
 * write their reports through the record kit, while the rest assemble JSON themselves, which is
 * why their output schemas are declared differently.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ids.hpp"
#include "handler/tool_entry.hpp"
#include "learning/apply.hpp"
#include "learning/evolver.hpp"
#include "learning/generation.hpp"
#include "learning/lifecycle.hpp"
#include "learning/miner.hpp"
#include "learning/rule_notes.hpp"
#include "learning/surfacing.hpp"
#include "models/live_model_config.hpp"
#include "record_kit/record.hpp"
#include "util/unicode_space.hpp"

// The parameter records of the learning tools and the records they return, described with
// the record kit.

namespace zorv::handler {

struct ToolLearnFromFailuresParams {
  bool force_rescan = false;
};

// The members fall into two groups: refresh and query shape what is returned, and the others feed
// a live proposal. Setting rationale, tags or payload without propose_kind and title has no effect
// in the handler.
struct ToolSuggestImprovementsParams {
  bool refresh = true;
  std::optional<std::string> query;
  std::optional<std::string> propose_kind;
  std::optional<std::string> title;
  std::optional<std::string> rationale;
  std::optional<Json> payload;
  std::optional<std::uint8_t> confidence_pct;
  std::vector<std::string> tags;
};

// The handler tests snooze_days first, then dismiss, and applies only when neither is set.
struct ToolApplySuggestionParams {
  std::string id;
  bool dismiss = false;
  std::optional<std::int64_t> snooze_days;
};

struct ToolEvolveMemoryParams {
  bool auto_git_sync = false;
};

struct ToolSynthesizeRuleNoteParams {
  std::string item_kind;
  std::string item_id;
  std::string note;
};

struct ToolReopenGuardrailParams {
  std::string lesson_id;
};

}  // namespace zorv::handler

namespace zorv::record_kit {

// The descriptions sit inside zorv::record_kit, so helpers such as defaulted need no qualifier,
// and R stands for the record being described. Commas split macro arguments unless they are inside
// parentheses; wrapping a field in a helper call is what keeps its own commas together.
ZORV_RECORD(
    handler::ToolLearnFromFailuresParams, "ToolLearnFromFailuresParams",
    defaulted("force_rescan", &R::force_rescan, false,
              "Force full rescan instead of incremental byte-offset watermark (default: false)."));

// Two numbers in these texts are repeated as literals in run_suggest_improvements: the limit of 2
// for ready_to_surface and the confidence of 91. Callers read the text, so change it along with
// the handler.
ZORV_RECORD(handler::ToolSuggestImprovementsParams, "ToolSuggestImprovementsParams",
            defaulted("refresh", &R::refresh, true,
                      "Re-evaluate suggestions before returning (default: true)."),
            optional("query", &R::query,
                     "Optional context query to return `ready_to_surface` (max 2) matching "
                     "suggestions."),
            optional("propose_kind", &R::propose_kind,
                     "Optional live proposal category (\"create_skill\", \"create_workflow\", "
                     "\"save_mcp_chain\", \"update_memory_rule\", \"update_global_rule\", "
                     "\"add_guardrail\")."),
            optional("title", &R::title, "Title for the live proposed suggestion."),
            optional("rationale", &R::rationale, "Rationale for the live proposed suggestion."),
            optional("payload", &R::payload,
                     "Optional artifact payload (e.g. `{ \"steps\": [...], \"content\": \"...\", "
                     "\"servers\": [...] }`)."),
            optional("confidence_pct", &R::confidence_pct,
                     "Confidence 1..=100 for a live proposal (default: 91)."),
            defaulted("tags", &R::tags, std::vector<std::string>{}, "Optional relevance tags."));

// The texts present snoozing and dismissing as alternatives to applying, and the handler's early
// returns make them so: one call performs one of the three.
ZORV_RECORD(handler::ToolApplySuggestionParams, "ToolApplySuggestionParams",
            required("id", &R::id,
                     "Identifier of the suggestion from `tool_suggest_improvements`."),
            defaulted("dismiss", &R::dismiss, false,
                      "Dismiss permanently instead of applying (default: false)."),
            optional("snooze_days", &R::snooze_days,
                     "Snooze for N days (e.g. 7) instead of applying or permanently dismissing."));

ZORV_RECORD(
    handler::ToolEvolveMemoryParams, "ToolEvolveMemoryParams",
    defaulted("auto_git_sync", &R::auto_git_sync, false,
              "Also commit & push portable `~/.zorv/` memory to private Git remote if configured "
              "(default: false)."));

ZORV_RECORD(handler::ToolSynthesizeRuleNoteParams, "ToolSynthesizeRuleNoteParams",
            required("item_kind", &R::item_kind,
                     "Target item type: \"lesson\" / \"guardrail\" or \"suggestion\"."),
            required("item_id", &R::item_id, "ID of the guardrail or suggestion to update."),
            required("note", &R::note,
                     "Casual or raw note text to auto-synthesize into precise DO / DO NOT / Cause "
                     "rules."));

ZORV_RECORD(handler::ToolReopenGuardrailParams, "ToolReopenGuardrailParams",
            required("lesson_id", &R::lesson_id,
                     "Lesson ID from `lessons.md` to send back into `Intelligent Auto-Suggestions` "
                     "for re-review."));

}  // namespace zorv::record_kit

namespace zorv::handler {

namespace {

// Runs the miner over the home directory and the default project root, then serialises its report
// with the record kit. The listing announces its output schema from the same MinerReport type, so
// a change to that record's fields reaches both the schema and the result.
mcp::CallOutcome run_learn_from_failures(ToolLearnFromFailuresParams params,
                                         ZorvMcpServer& server) {
  auto& state = server.state();
  auto report = learning::run_mistake_miner(
      state.context->home, state.context->default_project_root, params.force_rescan);
  if (!report) return std::unexpected(map_core_error(report.error()));
  return structured_tool_result(record_kit::write_record(*report));
}

// Works in three stages: store an optional proposal, obtain the full suggestion list, then choose
// the few entries to surface. The list is read after the proposal call, so it reflects the state
// that call leaves behind. An error from the proposal or the refresh ends the call with no partial
// result.
mcp::CallOutcome run_suggest_improvements(ToolSuggestImprovementsParams params,
                                          ZorvMcpServer& server) {
  auto& state = server.state();
  const auto& root = state.context->default_project_root;
  // Remains JSON null unless a proposal is really made, which lets the caller tell from the result
  // whether its request was taken up.
  Json proposed = nullptr;
  std::optional<retrieval::ImprovementSuggestion> proposal;
  // A missing kind, a missing title or a title of nothing but Unicode whitespace skips the
  // proposal without an error. Trimming serves the test only: a title of "  Lint  " passes and
  // goes into the request with its spaces.
  if (params.propose_kind && params.title &&
      !util::trim_unicode_whitespace(*params.title).empty()) {
    // An unrecognised kind is not an error either. The block is skipped, proposed stays null, and
    // the call continues as an ordinary listing.
    if (auto kind = learning::parse_suggestion_kind(*params.propose_kind)) {
      learning::CustomSuggestionRequest req;
      req.title = *params.title;
      req.rationale =
          params.rationale.value_or("Detected reusable workflow or guardrail worth saving.");
      req.tags = params.tags;
      // Falls back to an empty object rather than null, so the request carries a JSON object when
      // the caller sends no payload.
      req.payload = params.payload.value_or(Json::object());
      req.kind = *kind;
      // The 91 applies only when the key is absent. A supplied 40 is passed on as 40.
      req.confidence_pct = params.confidence_pct.value_or(91);
      // The request is moved into the call, so req must not be read after this line.
      auto made = learning::propose_custom_suggestion(state.context->home, root, std::move(req));
      if (!made) return std::unexpected(map_core_error(made.error()));
      // Kept as a typed copy beside the JSON form because the footer renderer further down takes
      // suggestions, not JSON.
      proposal = made->first;
      proposed = learning::improvement_suggestion_to_json(made->first);
    }
  }
  std::vector<retrieval::ImprovementSuggestion> list;
  // With refresh off, the stored suggestions are returned as loaded. That path has no error to
  // check, whereas the refresh can fail and end the call.
  if (!params.refresh) {
    list = learning::load_suggestions(state.context->home);
  } else {
    auto refreshed = learning::refresh_suggestions(state.context->home, root);
    if (!refreshed) return std::unexpected(map_core_error(refreshed.error()));
    list = std::move(*refreshed);
  }
  std::vector<retrieval::ImprovementSuggestion> ready;
  // A fresh proposal takes precedence over query: when both are given, ready holds just the
  // proposal and the query is not run.
  if (proposal) {
    ready.push_back(*proposal);
  } else if (params.query && !util::trim_unicode_whitespace(*params.query).empty()) {
    // Asks for at most 2 matches. A blank query never gets here, so ready stays empty and no
    // footer is rendered for it.
    ready = learning::relevant_suggestions_for_query(state.context->home, root, *params.query, 2,
                                                     false);
  }
  // Starts as an explicit array so that having nothing to surface is reported as [] rather than
  // null.
  Json ready_json = Json::array();
  for (const auto& s : ready) ready_json.push_back(learning::improvement_suggestion_to_json(s));
  Json all = Json::array();
  for (const auto& s : list) all.push_back(learning::improvement_suggestion_to_json(s));
  // A successful result has the same five keys whatever path was taken. For a query with two
  // matches and no proposal, proposed is null, ready_to_surface has two entries and
  // surface_markdown holds their footer; with no match the array is empty and surface_markdown is
  // null. The lessons are counted here, after any refresh has run.
  Json result{{"lessons_count", learning::load_lessons(state.context->home).size()},
              {"proposed", std::move(proposed)},
              {"ready_to_surface", std::move(ready_json)},
              {"surface_markdown",
               ready.empty() ? Json(nullptr) : Json(learning::render_suggestion_footer(ready))},
              {"suggestions", std::move(all)}};
  return structured_tool_result(std::move(result));
}

// Chooses one of three actions by early return, in the order snooze, dismiss, apply. The result
// shape depends on the action: snoozing and dismissing return a small status object, applying
// returns the suggestion itself.
mcp::CallOutcome run_apply_suggestion(ToolApplySuggestionParams params, ZorvMcpServer& server) {
  auto& state = server.state();
  // Tests whether a value is present, not how large it is, so 0 also selects snoozing. With
  // snooze_days 7 and dismiss true, the suggestion is snoozed and the dismissal is not attempted.
  if (params.snooze_days) {
    auto snoozed = learning::snooze_suggestion(state.context->home, params.id, params.snooze_days);
    if (!snoozed) return std::unexpected(map_core_error(snoozed.error()));
    // The result has two layers: the outer one carries an error, handled above, and the inner
    // optional may be empty. An empty inner value is still a successful call, reported as snoozed
    // false with a null suggestion, and must not be dereferenced.
    return structured_tool_result(
        Json{{"id", params.id},
             {"snoozed", snoozed->has_value()},
             {"suggestion",
              *snoozed ? learning::improvement_suggestion_to_json(**snoozed) : Json(nullptr)}});
  }
  if (params.dismiss) {
    auto dismissed = learning::dismiss_suggestion(state.context->home, params.id);
    if (!dismissed) return std::unexpected(map_core_error(dismissed.error()));
    // Passes on the value the library returned instead of a fixed true, so the caller sees what
    // the dismissal reported.
    return structured_tool_result(Json{{"dismissed", *dismissed}, {"id", params.id}});
  }
  auto applied = learning::apply_suggestion(state.context->home, *state.context->db, params.id,
                                            state.context->default_project_root,
                                            state.context->learning_outward);
  // Returning here keeps the two reloads below for a successful apply. They bring the live model
  // configuration and the skill catalog up to date in the running server, and their results are
  // discarded so that they cannot turn a finished apply into an error.
  if (!applied) return std::unexpected(map_core_error(applied.error()));
  (void)models::reload_live_config(state.context->home, *state.context->model_config);
  (void)skills_engine::refresh_skill_catalog(*state.context->skill_catalog);
  return structured_tool_result(learning::improvement_suggestion_to_json(*applied));
}

// Evolution runs for the built-in agent and the default project root; the caller can switch only
// the Git sync. As with mining, the report goes through the record kit to agree with its announced
// schema.
mcp::CallOutcome run_evolve_memory(ToolEvolveMemoryParams params, ZorvMcpServer& server) {
  auto& state = server.state();
  auto report = learning::run_auto_evolution(
      state.context->home, *state.context->db, state.context->default_project_root,
      core::kBuiltInAgentId, params.auto_git_sync, state.context->learning_outward);
  if (!report) return std::unexpected(map_core_error(report.error()));
  return structured_tool_result(record_kit::write_record(*report));
}

// Passes item_kind, item_id and note through unchanged, so judging an unknown kind or id is left
// to the library, whose error comes back mapped.
mcp::CallOutcome run_synthesize_rule_note(ToolSynthesizeRuleNoteParams params,
                                          ZorvMcpServer& server) {
  auto note = learning::synthesize_rule_note(server.state().context->home, params.item_kind,
                                             params.item_id, params.note);
  if (!note) return std::unexpected(map_core_error(note.error()));
  return structured_tool_result(learning::rule_note_to_json(*note));
}

// Returns the reopened entry in the same JSON form that the suggestion listing uses, so a client
// can treat it like any other suggestion.
mcp::CallOutcome run_reopen_guardrail(ToolReopenGuardrailParams params, ZorvMcpServer& server) {
  auto reopened = learning::reopen_guardrail(server.state().context->home, params.lesson_id);
  if (!reopened) return std::unexpected(map_core_error(reopened.error()));
  return structured_tool_result(learning::improvement_suggestion_to_json(*reopened));
}

}  // namespace

// The parameter record is named twice for a tool, once in listing and once in with_params. Keep
// the two the same, or the advertised input will no longer describe what the handler receives.
void register_learning_tools(ToolTable& tools) {
  // Shared by the four tools whose handlers build their JSON by hand. The two that return a record
  // announce a schema derived from that record's type instead.
  const auto any_value = record_kit::free_json_output_schema();
  add_route(tools,
            listing<ToolLearnFromFailuresParams>(
                "tool_learn_from_failures",
                "Incrementally mines past Vovoreroder/Claude/Codex chat transcripts, imported "
                "01_MEMORY/*.md, mcp_logs.jsonl, and telemetry.jsonl to extract deduplicated "
                "mistake/hallucination prevention rules into lessons.md.",
                record_kit::announced_output_schema(
                    record_kit::ValueTraits<learning::MinerReport>::type_info())),
            with_params<ToolLearnFromFailuresParams>(&run_learn_from_failures));
  add_route(tools,
            listing<ToolSuggestImprovementsParams>(
                "tool_suggest_improvements",
                "Surfaces or proposes intelligent 6-category suggestions (Skill, Workflow, MCP "
                "Chain, Rule, Guardrail, Optimization) with context-matched `ready_to_surface` "
                "cards and Adaptive Hybrid markdown.",
                any_value),
            with_params<ToolSuggestImprovementsParams>(&run_suggest_improvements));
  add_route(tools,
            listing<ToolApplySuggestionParams>(
                "tool_apply_suggestion",
                "Applies, snoozes (`snooze_days`), or dismisses a reviewable improvement "
                "suggestion by ID across all 6 categories (Skill, Workflow, MCP Chain, Rule, "
                "Guardrail, Optimization).",
                any_value),
            with_params<ToolApplySuggestionParams>(&run_apply_suggestion));
  // EvolutionReport must stay the type that run_evolve_memory writes; the schema is taken from the
  // type named here, not from the handler.
  add_route(tools,
            listing<ToolEvolveMemoryParams>(
                "tool_evolve_memory",
                "Runs Continuous Auto-Evolution: mines new failures, promotes recurring patterns, "
                "deduplicates SQLite chunks, prunes expired bi-temporal edges, refreshes vectors, "
                "and optionally syncs `~/.zorv/` private Git memory.",
                record_kit::announced_output_schema(
                    record_kit::ValueTraits<learning::EvolutionReport>::type_info())),
            with_params<ToolEvolveMemoryParams>(&run_evolve_memory));
  add_route(tools,
            listing<ToolSynthesizeRuleNoteParams>(
                "tool_synthesize_rule_note",
                "Auto-synthesizes casual user notes written for a Guardrail or Auto-Suggestion "
                "into precise structured DO / DO NOT / Cause rules and saves them cleanly.",
                any_value),
            with_params<ToolSynthesizeRuleNoteParams>(&run_synthesize_rule_note));
  add_route(tools,
            listing<ToolReopenGuardrailParams>(
                "tool_reopen_guardrail",
                "Sends a learned guardrail from `lessons.md` back into `Intelligent "
                "Auto-Suggestions` for re-review or refinement.",
                any_value),
            with_params<ToolReopenGuardrailParams>(&run_reopen_guardrail));
}

}  // namespace zorv::handler
