#pragma once

// Where suggestions write (the agents' rule files, skill, workflow and recipe folders), the
// fenced block of saved rules in a rules file, and which suggestions an agent sees for a query.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "learning/suggestions.hpp"

namespace zorv::learning {

inline constexpr std::string_view kRulesStartMarker = "<!-- ZORV_SUGGESTED_RULES_START -->";
inline constexpr std::string_view kRulesEndMarker = "<!-- ZORV_SUGGESTED_RULES_END -->";

bool uses_default_home(const core::HomeLayout& home);
std::filesystem::path global_rules_file(const core::HomeLayout& home);
std::optional<std::filesystem::path> gemini_skills_dir(const core::HomeLayout& home);
std::optional<std::string> suggestion_target_path(
    const core::HomeLayout& home, retrieval::SuggestionKind kind, std::string_view name,
    const std::optional<std::filesystem::path>& project_root);
bool skill_exists_in_roots(const core::HomeLayout& home, std::string_view name);

// Adds the rule inside the file's block of saved rules, under the file's lock; false when the
// file already holds the rule text. A file that exists but cannot be read is left alone and
// its I/O error returned.
Result<bool> write_suggested_rules_block(const std::filesystem::path& path, std::string_view rule);
// The new text of a rules file holding `current` once `rule` is added; nothing when the rule
// is already there.
std::optional<std::string> rules_block_text(std::string_view current, std::string_view rule);

bool is_surfaceable(const retrieval::ImprovementSuggestion& s, std::int64_t now_secs);
// At most two, best first; with `mark` set their surfacing is recorded in the store.
std::vector<retrieval::ImprovementSuggestion> relevant_suggestions_for_query(
    const core::HomeLayout& home, const std::optional<std::filesystem::path>& project_root,
    std::string_view query, std::size_t limit, bool mark);
std::string render_suggestion_footer(const std::vector<retrieval::ImprovementSuggestion>& list);

// The last component of a project root as text; nothing when it has none or it is not UTF-8.
std::optional<std::string> project_folder_name(const std::optional<std::filesystem::path>& root);

}  // namespace zorv::learning
