#pragma once

// Lessons: mistakes the agents made before, as titled guardrails, kept in `lessons.json` and
// rendered to `01_MEMORY/lessons.md`.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "record_kit/record.hpp"
#include "util/json.hpp"

namespace zorv::learning {

enum class LessonArchetype : std::uint8_t {
  hallucinated_symbol,
  command_mismatch,
  state_bug,
  user_correction,
  verification_gap,
};
inline constexpr std::array<std::string_view, 5> kArchetypeNames = {
    "hallucinated_symbol", "command_mismatch", "state_bug", "user_correction", "verification_gap"};
std::string_view archetype_name(LessonArchetype a);
std::optional<LessonArchetype> parse_archetype(std::string_view name);

struct LessonRecord {
  std::string id;
  LessonArchetype archetype = LessonArchetype::hallucinated_symbol;
  std::string title;
  std::string symptom;
  std::string root_cause;
  std::string prevention_rule;
  std::string evidence_source;
  std::uint64_t seen_count = 1;
  std::uint8_t severity = 0;
  std::vector<std::string> keywords;
  std::string first_seen;
  std::string last_seen;

  friend bool operator==(const LessonRecord&, const LessonRecord&) = default;
};

// SHA-256 of the text, the first 16 lower-case hexadecimal digits.
std::string short_sha256_hex(std::string_view text);
// At most 10 distinct lower-cased words of 3 bytes or more, without the stop words.
std::vector<std::string> extract_mistake_keywords(std::string_view text);
std::string lesson_id(LessonArchetype archetype, std::string_view title);
LessonRecord make_lesson_record(LessonArchetype archetype, std::string title, std::string symptom,
                                std::string root_cause, std::string prevention_rule,
                                std::string evidence_source, std::uint8_t severity,
                                const std::string& now);

std::filesystem::path lessons_json_path(const core::HomeLayout& home);
std::filesystem::path lessons_md_path(const core::HomeLayout& home);

json::Value lesson_to_json(const LessonRecord& lesson);
Result<LessonRecord> lesson_from_json(const json::Value& value);
// Nothing when the text is not one JSON array of lesson records.
std::optional<std::vector<LessonRecord>> parse_lessons(std::string_view text);
std::string render_lessons_md(const std::vector<LessonRecord>& lessons);

// The stored list; a missing or unreadable file reads as empty.
std::vector<LessonRecord> load_lessons(const core::HomeLayout& home);
// The same list, shared: what the per-retrieval readers use.
std::shared_ptr<const std::vector<LessonRecord>> lessons_snapshot(const core::HomeLayout& home);
// Writes `lessons.json`, then `lessons.md`. The caller holds the lock of `lessons.json`
// (`home_file_lock`) around its load and this save.
Status save_lessons(const core::HomeLayout& home, const std::vector<LessonRecord>& lessons);
// The load of a change: like `load_lessons`, but an unreadable file is moved aside first.
std::vector<LessonRecord> load_lessons_for_change(const core::HomeLayout& home);

// Best first; at most `limit`, within `token_budget` except for the first.
std::vector<LessonRecord> relevant_lessons_for_query(const core::HomeLayout& home,
                                                     std::string_view query, std::size_t limit,
                                                     std::uint64_t token_budget);
std::vector<LessonRecord> relevant_lessons_in(const std::vector<LessonRecord>& lessons,
                                              std::string_view query, std::size_t limit,
                                              std::uint64_t token_budget);

}  // namespace zorv::learning

namespace zorv::record_kit {

// A name as a string or as {"name": null}; any other form is the wrong type.
template <>
struct ValueTraits<learning::LessonArchetype>
    : UnitEnumTraits<learning::LessonArchetype, learning::kArchetypeNames> {
  static DecodeStatus decode(const Json& v, learning::LessonArchetype& out) {
    return decode_unit_enum_strictly(v, out, learning::kArchetypeNames, "enum LessonArchetype");
  }
};

// The stored record: an object (only `keywords` may be absent) or the array of all twelve
// values in field order.
template <>
struct RecordInfo<learning::LessonRecord> : NamedRecord<"LessonRecord"> {
  static constexpr std::string_view array_length_text = "invalid length, expected 12 fields";
  static const auto& fields() {
    using R = learning::LessonRecord;
    static const auto f =
        std::tuple{required("id", &R::id),
                   required("archetype", &R::archetype),
                   required("title", &R::title),
                   required("symptom", &R::symptom),
                   required("root_cause", &R::root_cause),
                   required("prevention_rule", &R::prevention_rule),
                   required("evidence_source", &R::evidence_source),
                   decoded_by(required("seen_count", &R::seen_count), &decode_u64),
                   required("severity", &R::severity),
                   defaulted("keywords", &R::keywords, std::vector<std::string>{}),
                   required("first_seen", &R::first_seen),
                   required("last_seen", &R::last_seen)};
    return f;
  }
};

}  // namespace zorv::record_kit
