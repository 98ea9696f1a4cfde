#pragma once

// The git operations of the guardrails: one runner and the helpers built on it. Every run
// goes through the process runner with a time limit, so a hung git cannot hold a tool call.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error/core_error.hpp"

namespace zorv::guardrails {

inline constexpr std::chrono::milliseconds kGitRunTimeout{60'000};
// Lines of `git ls-files` fingerprinted at most.
inline constexpr std::size_t kMaxFingerprintFiles = 500;

struct GitRunOutput {
  std::string stdout_text;  // UTF-8 (invalid bytes replaced), trimmed
  bool success = false;     // exit code 0
  std::string stderr_text;  // the same treatment
};

// git -C <root> <args> through the program's git runner (platform/git.hpp), stdin empty. Io
// when git cannot start, or runs past kGitRunTimeout.
Result<GitRunOutput> run_git(const std::filesystem::path& root,
                             const std::vector<std::string>& args);
// The same with the raw (untrimmed, decoded) standard output; nothing unless git ran and
// exited 0.
std::optional<std::string> run_git_stdout_raw(const std::filesystem::path& root,
                                              const std::vector<std::string>& args);

// Whether <root>/.git can be stat'ed (a folder, or the file of a worktree).
bool has_git_entry(const std::filesystem::path& root);

// Local and "origin/" branches without that prefix, remote HEAD dropped; empty on any problem.
std::vector<std::string> list_git_branches(const std::filesystem::path& root);
std::optional<std::string> git_head_sha(const std::filesystem::path& root);
// The short name of the checked-out branch ("HEAD" when detached); nothing on any problem.
std::optional<std::string> git_current_branch(const std::filesystem::path& root);
// checkout -b <name> [<base> when it exists]. The name is checked with
// `git check-ref-format --branch` first. Config "Failed to create branch '{}': {}" on failure.
Status create_git_branch(const std::filesystem::path& root, const std::string& name,
                         const std::string& base);
// Saves the work a hard reset and a clean would delete: the tracked changes (staged or not) and
// the untracked files outside `.zorv` (ignored files stay out: the clean keeps them) become one
// commit on top of HEAD, built in a scratch copy of the index, and a ref of ours,
// `refs/zorv/rollback/<unix seconds>-<12 hex of the commit>`, points at it. The user's index,
// stash and work tree are not touched. Nothing when there is nothing to save; Config
// "Rollback refused: uncommitted work could not be saved ({step}): {git's message}" when a step
// fails, so the caller stops before destroying anything.
Result<std::optional<std::string>> save_uncommitted_work(const std::filesystem::path& root,
                                                         const std::string& message);
// <root>/.zorv/HANDOFF.md, written atomically inside the root.
Status write_handoff_file(const std::filesystem::path& root, std::string_view text);
// Compact JSON object of path -> SHA-256 hex for the first 500 lines of `git ls-files`.
Result<std::string> hash_tracked_files(const std::filesystem::path& root);

}  // namespace zorv::guardrails
