#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"

namespace zorv {

// Agent ids and skill names: [a-z0-9][a-z0-9_-]{0,63}, counted in bytes.
Status validate_agent_id(std::string_view id);
Status validate_skill_name(std::string_view name);

// Resolves a path that comes from outside so that it stays inside `root` (links followed,
// ".." checked, names below the deepest existing folder kept as given).
Result<std::filesystem::path> resolve_contained_path(const std::filesystem::path& root,
                                                     const std::filesystem::path& candidate);
Result<std::filesystem::path> resolve_contained_path_at_depth(
    const std::filesystem::path& root, const std::filesystem::path& candidate, unsigned depth);
Result<std::filesystem::path> skill_dir(const HomeLayout& layout, std::string_view name);

// max(ceil(chars / 4), ceil(words * 1.3)).
std::uint64_t estimate_tokens(std::string_view text);
std::string dedupe_memory_lines(std::string_view text);

// Process-wide activity clock and manual-sleep flag read by the sleep policy.
std::uint64_t record_activity();
std::uint64_t last_agent_activity();
bool manual_sleep();
void set_manual_sleep(bool on);

// The model-server processes this program started.
void track_child_pid(std::uint32_t pid);
void untrack_child_pid(std::uint32_t pid);
std::vector<std::uint32_t> tracked_child_pids();

}  // namespace zorv
