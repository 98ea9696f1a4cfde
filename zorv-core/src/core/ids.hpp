#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/core_error.hpp"

namespace zorv::core {

// The built-in agent: the memory a caller names no agent for, and the owner of what the program
// itself indexes (project scans, media digests, background passes).
inline constexpr std::string_view kBuiltInAgentId = "vovoreroder";

// Agent ids and skill names: [a-z0-9][a-z0-9_-]{0,63}, counted in bytes.
Status validate_agent_id(std::string_view id);
Status validate_skill_name(std::string_view name);

// The project id of a project root: its last folder name (a trailing separator still names
// it), or "global" without a root or when that name is empty, "." or "..", or not valid UTF-8.
// The memory indexer, the project scan and memory commit store chunks under it and retrieval
// looks them up under it, so all of them find each other. The project catalog keys its rows
// by an id of its own (name and path digest); scanned chunks carry it only inside their ids.
std::string project_key(const std::optional<std::filesystem::path>& project_root);

}  // namespace zorv::core
