#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/core_error.hpp"

namespace zorv::core {

// Agent ids and skill names: [a-z0-9][a-z0-9_-]{0,63}, counted in bytes.
Status validate_agent_id(std::string_view id);
Status validate_skill_name(std::string_view name);

// The project id of a project root: its last folder name (a trailing separator still names
// it), or "global" without a root or when that name is empty, "." or "..", or not valid UTF-8.
// Chunks are indexed under it and memory is committed under it, so both find each other.
std::string project_key(const std::optional<std::filesystem::path>& project_root);

}  // namespace zorv::core
