#pragma once

// Precision rules: a casual note about a lesson or a suggestion becomes DO and DO NOT lines,
// a cause and a one-line prevention rule, and is written into that item.

#include <string>
#include <string_view>
#include <unordered_set>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "record_kit/record.hpp"
#include "util/json.hpp"

namespace zorv::learning {

struct RuleNote {
  std::string title;
  std::string do_rule;
  std::string do_not_rule;
  std::string root_cause;
  std::string prevention_rule;
  std::string precise_summary;
};

RuleNote compile_precision_rule(std::string_view note, std::optional<std::string_view> context);
// Compiles the note against the lesson ("lesson", "guardrail") or suggestion named by the id,
// stores it on that item and returns it.
Result<RuleNote> synthesize_rule_note(const core::HomeLayout& home, std::string_view item_kind,
                                      std::string_view item_id, std::string_view raw_note);
Json rule_note_to_json(const RuleNote& note);

// Adds the lower-cased words of the text (3 bytes or more, no stop word) to the set.
void extract_suggestion_keywords(std::string_view text, std::unordered_set<std::string>& keywords);

}  // namespace zorv::learning

namespace zorv::record_kit {

ZORV_RECORD(learning::RuleNote, "RuleNote", required("title", &R::title),
            required("do_rule", &R::do_rule), required("do_not_rule", &R::do_not_rule),
            required("root_cause", &R::root_cause),
            required("prevention_rule", &R::prevention_rule),
            required("precise_summary", &R::precise_summary));

}  // namespace zorv::record_kit
