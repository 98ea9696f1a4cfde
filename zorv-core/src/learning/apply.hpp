#pragma once

// Carries out one stored suggestion by its id and marks it applied.
// A project's rules file is written only inside the project, with its lock beside the path
// there, not through core::home_file_lock.

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "learning/outward.hpp"
#include "learning/suggestions.hpp"
#include "storage/db_router.hpp"

namespace zorv::learning {

// `default_project_root` is the service's own project, the one root besides the registered
// projects that a memory rule may be written to.
Result<retrieval::ImprovementSuggestion> apply_suggestion(
    const core::HomeLayout& home, storage::DbRouter& router, std::string_view id,
    const std::optional<std::filesystem::path>& default_project_root,
    const OutwardServices& outward);

}  // namespace zorv::learning
