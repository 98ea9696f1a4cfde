#pragma once

// Snoozing, dismissing, an agent's own proposals and guardrails reopened for review.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "learning/suggestions.hpp"

namespace zorv::learning {

struct CustomSuggestionRequest {
  std::string title;
  std::string rationale;
  std::vector<std::string> tags;
  std::optional<std::string> target_path;
  std::optional<std::string> project_scope;
  Json payload;
  retrieval::SuggestionKind kind = retrieval::SuggestionKind::create_skill;
  std::uint8_t confidence_pct = 91;
};

// Snoozes every suggestion with the id for 1 to 90 days (7 without days); the last one changed,
// nothing when none has the id.
Result<std::optional<retrieval::ImprovementSuggestion>> snooze_suggestion(
    const core::HomeLayout& home, std::string_view id, std::optional<std::int64_t> days);
Result<bool> dismiss_suggestion(const core::HomeLayout& home, std::string_view id);
// The suggestion and whether it was created now (false: one with the same id was stored).
Result<std::pair<retrieval::ImprovementSuggestion, bool>> propose_custom_suggestion(
    const core::HomeLayout& home, const std::optional<std::filesystem::path>& project_root,
    CustomSuggestionRequest request);
Result<retrieval::ImprovementSuggestion> reopen_guardrail(const core::HomeLayout& home,
                                                          std::string_view lesson_id);

}  // namespace zorv::learning
