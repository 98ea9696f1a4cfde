#pragma once

// Rebuilds the suggestion list from the lessons, the external skills, the installed models and
// the memory repository's git files, keeping the user's decisions on stored suggestions.

#include <filesystem>
#include <optional>
#include <vector>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "learning/suggestions.hpp"

namespace zorv::learning {

Result<std::vector<retrieval::ImprovementSuggestion>> refresh_suggestions(
    const core::HomeLayout& home, const std::optional<std::filesystem::path>& project_root);

}  // namespace zorv::learning
