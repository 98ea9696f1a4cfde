#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "git_memory/sync_result.hpp"

namespace zorv::git_memory {

// The machine-local exclusions the memory repository's `.gitignore` always holds, in order.
const std::vector<std::string>& memory_repo_exclusions();
inline constexpr std::string_view kDefaultMemoryCommitMessage =
    "zorv: sync portable memory & skills";
inline constexpr std::string_view kNotInitializedMessage =
    "~/.zorv/ is not initialized as a Git sync repo; run `zorv sync-remote init <url>` first";

// Appends each missing exclusion to `<root>/.gitignore`; a file that lacks none is left
// untouched, otherwise it is rewritten with line feeds only.
Status write_memory_repo_gitignore(const std::filesystem::path& root);

// Makes the home a repository (when it is none yet) whose `origin` is `remote_url`.
Result<GitSyncResult> connect_memory_remote(
    const core::HomeLayout& home, std::string_view remote_url,
    const std::optional<std::string>& branch = std::nullopt);
// Fast-forwards from `origin`; a repository without a commit takes the remote branch whole,
// after copying every local file it replaces into `snapshots/pre-pull-<UTC time>/`.
Result<GitSyncResult> pull_memory_remote(const core::HomeLayout& home);
// Stages the portable part of the home, commits when anything changed, pushes.
Result<GitSyncResult> push_memory_remote(const core::HomeLayout& home,
                                         const std::optional<std::string>& message);

// Branch names out of a branch listing: each line trimmed, any leading "origin/" removed,
// empty lines and "HEAD" skipped, duplicates kept.
std::vector<std::string> remote_branch_names(std::string_view listing);

}  // namespace zorv::git_memory
