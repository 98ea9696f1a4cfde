#pragma once

#include <filesystem>
#include <string_view>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"

namespace zorv::core {

// Resolves a path that comes from outside so that it stays inside `root` (links followed,
// ".." checked, names below the deepest existing folder kept as given).
Result<std::filesystem::path> resolve_contained_path(const std::filesystem::path& root,
                                                     const std::filesystem::path& candidate);
Result<std::filesystem::path> resolve_contained_path_at_depth(
    const std::filesystem::path& root, const std::filesystem::path& candidate, unsigned depth);
// The same under a root already in its canonical form (`std::filesystem::canonical`), for a
// caller resolving many paths under one root.
Result<std::filesystem::path> resolve_contained_path_below(const std::filesystem::path& real_root,
                                                           const std::filesystem::path& candidate);
// The folder of the skill `name` under the home's skills folder, created if missing.
Result<std::filesystem::path> skill_dir(const HomeLayout& layout, std::string_view name);

}  // namespace zorv::core
