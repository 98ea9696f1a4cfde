/*
 * Pairs plain parameter structs with RecordInfo specialisations that tell the record kit how their
 * fields are named, defaulted and explained. The structs only hold values; the matching fields()
 * tuple ties a JSON key to a member pointer and says whether the key is required, optional or
 * defaulted. MinerReport comes from the learning library and gets the same kind of description
 * here, so it can be written out as a result. A member added to a struct stays unknown to the kit
 * until its fields() tuple lists it too.
 */
#pragma once

// The parameter records of the learning tools and the records they return, described with
// the record kit.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "learning/evolver.hpp"
#include "learning/miner.hpp"
#include "record_kit/record.hpp"

namespace zorv::handler {

struct ToolLearnFromFailuresParams {
  bool force_rescan = false;
};

// Three uses share this record: listing suggestions, matching them against query, and proposing a
// new one. A proposal needs both propose_kind and title; the rationale, payload, confidence_pct
// and tags only add detail to it. The optional members keep "not given" apart from an empty or
// zero value.
struct ToolSuggestImprovementsParams {
  bool refresh = true;
  std::optional<std::string> query;
  std::optional<std::string> propose_kind;
  std::optional<std::string> title;
  std::optional<std::string> rationale;
  std::optional<Json> payload;
  // Stays empty when the caller gives nothing. The 91 in the field's description is text only; the
  // handler has to put the number in.
  std::optional<std::uint8_t> confidence_pct;
  std::vector<std::string> tags;
};

// Holds three outcomes in one record: snooze, dismiss or apply. With only an id given, dismiss is
// false and snooze_days is empty, which leaves apply as the outcome.
struct ToolApplySuggestionParams {
  std::string id;
  bool dismiss = false;
  // Optional rather than defaulted to 0, so that the presence of the key, not its size, can select
  // snoozing.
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

// The specialisation must be visible before the first use of RecordInfo for this type in a
// translation unit, as C++ requires for explicit specialisations.
template <>
struct RecordInfo<handler::ToolLearnFromFailuresParams> {
  static constexpr std::string_view name = "ToolLearnFromFailuresParams";
  static constexpr std::string_view type_id = "ToolLearnFromFailuresParams";
  // Returns a reference to a function-local static, so the tuple is built once on the first call,
  // with thread-safe initialisation, and stays valid until the program ends.
  static const auto& fields() {
    using R = handler::ToolLearnFromFailuresParams;
    // Class template argument deduction makes this a one-element tuple. The false given here
    // repeats the member initialiser of force_rescan; change the two together, or a record built
    // in code and one read from JSON will start from different values.
    static const auto f = std::tuple{defaulted(
        "force_rescan", &R::force_rescan, false,
        "Force full rescan instead of incremental byte-offset watermark (default: false).")};
    return f;
  }
};

template <>
struct RecordInfo<handler::ToolSuggestImprovementsParams> {
  static constexpr std::string_view name = "ToolSuggestImprovementsParams";
  static constexpr std::string_view type_id = "ToolSuggestImprovementsParams";
  static const auto& fields() {
    using R = handler::ToolSuggestImprovementsParams;
    // The tuple mixes two kinds of absence: refresh and tags get a concrete value when their key
    // is missing, while the optional entries leave the member empty for the handler to judge.
    static const auto f = std::tuple{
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
        defaulted("tags", &R::tags, std::vector<std::string>{}, "Optional relevance tags.")};
    return f;
  }
};

template <>
struct RecordInfo<handler::ToolApplySuggestionParams> {
  static constexpr std::string_view name = "ToolApplySuggestionParams";
  static constexpr std::string_view type_id = "ToolApplySuggestionParams";
  static const auto& fields() {
    using R = handler::ToolApplySuggestionParams;
    // Only id has no fallback. Nothing in this description makes dismiss and snooze_days
    // exclusive, so a call may carry both and the handler's order of tests decides.
    static const auto f = std::tuple{
        required("id", &R::id, "Identifier of the suggestion from `tool_suggest_improvements`."),
        defaulted("dismiss", &R::dismiss, false,
                  "Dismiss permanently instead of applying (default: false)."),
        optional("snooze_days", &R::snooze_days,
                 "Snooze for N days (e.g. 7) instead of applying or permanently dismissing.")};
    return f;
  }
};

template <>
struct RecordInfo<handler::ToolEvolveMemoryParams> {
  static constexpr std::string_view name = "ToolEvolveMemoryParams";
  static constexpr std::string_view type_id = "ToolEvolveMemoryParams";
  static const auto& fields() {
    using R = handler::ToolEvolveMemoryParams;
    static const auto f = std::tuple{defaulted(
        "auto_git_sync", &R::auto_git_sync, false,
        "Also commit & push portable `~/.zorv/` memory to private Git remote if configured "
        "(default: false).")};
    return f;
  }
};

template <>
struct RecordInfo<handler::ToolSynthesizeRuleNoteParams> {
  static constexpr std::string_view name = "ToolSynthesizeRuleNoteParams";
  static constexpr std::string_view type_id = "ToolSynthesizeRuleNoteParams";
  static const auto& fields() {
    using R = handler::ToolSynthesizeRuleNoteParams;
    // All three fields are required, so there is no default target and no default note. The
    // accepted item_kind values appear only in the description text, since the member is a plain
    // string.
    static const auto f = std::tuple{
        required("item_kind", &R::item_kind,
                 "Target item type: \"lesson\" / \"guardrail\" or \"suggestion\"."),
        required("item_id", &R::item_id, "ID of the guardrail or suggestion to update."),
        required("note", &R::note,
                 "Casual or raw note text to auto-synthesize into precise DO / DO NOT / Cause "
                 "rules.")};
    return f;
  }
};

template <>
struct RecordInfo<handler::ToolReopenGuardrailParams> {
  static constexpr std::string_view name = "ToolReopenGuardrailParams";
  static constexpr std::string_view type_id = "ToolReopenGuardrailParams";
  static const auto& fields() {
    using R = handler::ToolReopenGuardrailParams;
    static const auto f = std::tuple{
        required("lesson_id", &R::lesson_id,
                 "Lesson ID from `lessons.md` to send back into `Intelligent Auto-Suggestions` "
                 "for re-review.")};
    return f;
  }
};

template <>
struct RecordInfo<learning::MinerReport> {
  static constexpr std::string_view name = "MinerReport";
  // Unlike the parameter records, whose type_id equals their name, this one carries a longer
  // path-like identifier beside the short display name.
  static constexpr std::string_view type_id = "zorv_core::learning::miner::MinerReport";
  static const auto& fields() {
    using R = learning::MinerReport;
    // The keys match the member names and have no description text. All are required, so a reader
    // of the result can expect the counters even when they are zero.
    static const auto f =
        std::tuple{required("sources_scanned", &R::sources_scanned),
                   required("sources_skipped_unchanged", &R::sources_skipped_unchanged),
                   required("new_lessons", &R::new_lessons),
                   required("updated_lessons", &R::updated_lessons),
                   required("total_lessons", &R::total_lessons),
                   required("lessons_md_path", &R::lessons_md_path)};
    return f;
  }
};

}  // namespace zorv::record_kit
