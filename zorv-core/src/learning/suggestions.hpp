#pragma once

// Improvement suggestions and their store `suggestions.json`: identifiers, slugs, the category
// words, and the list of lessons and suggestions the window shows.

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "learning/lessons.hpp"
#include "retrieval/retrieval_records.hpp"
#include "util/json.hpp"

namespace zorv::learning {

inline constexpr const auto& kSuggestionKindJsonNames = retrieval::kSuggestionKindNames;

std::string_view kind_json_name(retrieval::SuggestionKind kind);
std::string_view kind_type_name(retrieval::SuggestionKind kind);
std::string_view kind_category(retrieval::SuggestionKind kind);
std::string_view kind_surface_mode(retrieval::SuggestionKind kind);
// "confirm_card" from 90 up, else the kind's own mode.
std::string surface_mode_for(retrieval::SuggestionKind kind, std::uint8_t confidence_pct);

// 14 lower-case hexadecimal digits from the kind and the trimmed, ASCII-lowered key.
std::string suggestion_id(retrieval::SuggestionKind kind, std::string_view key);
std::string slugify_name(std::string_view text, std::size_t max_len);
std::optional<retrieval::SuggestionKind> parse_suggestion_kind(std::string_view word);

std::filesystem::path suggestions_json_path(const core::HomeLayout& home);

json::Value suggestion_to_stored_json(const retrieval::ImprovementSuggestion& s);
Result<retrieval::ImprovementSuggestion> suggestion_from_json(const json::Value& value);
// The record as a free JSON value (keys in byte order), for the tools' results.
Json improvement_suggestion_to_json(const retrieval::ImprovementSuggestion& s);
std::optional<std::vector<retrieval::ImprovementSuggestion>> parse_suggestions(
    std::string_view text);

// The stored list with empty categories and surface modes filled; empty when unreadable.
std::vector<retrieval::ImprovementSuggestion> load_suggestions(const core::HomeLayout& home);
std::shared_ptr<const std::vector<retrieval::ImprovementSuggestion>> suggestions_snapshot(
    const core::HomeLayout& home);
// The load of a change, made under the lock of `suggestions.json`: an unreadable file is
// moved aside before anything is written over it.
std::vector<retrieval::ImprovementSuggestion> load_suggestions_for_change(
    const core::HomeLayout& home);
Status save_suggestions(const core::HomeLayout& home,
                        const std::vector<retrieval::ImprovementSuggestion>& list);

// What the window's lessons view shows: the lessons and the suggestions, each in stored order.
struct LessonsAndSuggestions {
  std::vector<LessonRecord> lessons;
  std::vector<retrieval::ImprovementSuggestion> suggestions;
};

// `{"lessons":[...],"suggestions":[...]}` without whitespace, records in field order.
std::string lessons_and_suggestions_json(
    const std::vector<LessonRecord>& lessons,
    const std::vector<retrieval::ImprovementSuggestion>& suggestions);

}  // namespace zorv::learning

namespace zorv::record_kit {

ZORV_RECORD(learning::LessonsAndSuggestions, "LessonsAndSuggestions",
            required("lessons", &R::lessons), required("suggestions", &R::suggestions));

}  // namespace zorv::record_kit
