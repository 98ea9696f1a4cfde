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
// Keeps what a rollback (`git reset --hard <target>`, then `git clean -fd` outside `.zorv`)
// would destroy. It works in two steps around the reset, since the clean's ignore rules are
// those of the target's `.gitignore` files (with `.git/info/exclude` and core.excludesFile),
// which only the reset puts in place:
// - `before_reset`: the tracked changes (staged or not), the untracked files outside `.zorv` and
//   whatever stands at a path the target tracks and the index does not (the reset writes the
//   target's file over it, ignored or not);
// - `before_clean`: every file the clean will remove, as git's own dry run of that very clean
//   lists it.
// Files ignored now are kept out of the clean (`clean_args`), so they stay where they are even
// when the target's rules would not ignore them. What is saved is one commit on top of the old
// HEAD, built in a scratch copy of the index, under a ref of ours,
// `refs/zorv/rollback/<unix seconds>-<12 hex of the commit>`; the user's index, stash and work
// tree are not touched. A step that fails is Config "Rollback refused: uncommitted work could
// not be saved ({step}): {git's message}", so the caller stops before destroying anything.
class RollbackSave {
 public:
  RollbackSave(std::filesystem::path root, std::string message);
  ~RollbackSave();
  RollbackSave(const RollbackSave&) = delete;
  RollbackSave& operator=(const RollbackSave&) = delete;

  // `target` is the commit id the reset will go to.
  Status before_reset(const std::string& target);
  Status before_clean();
  // `clean -fd` with its exclusions: `.zorv`, and every untracked file or folder that was
  // ignored before the reset.
  const std::vector<std::string>& clean_args() const { return clean_args_; }
  // The ref of the saved commit; nothing while there was nothing to save.
  const std::optional<std::string>& ref() const { return ref_; }

 private:
  Status add_forced(const std::vector<std::string>& paths, std::string_view step);
  Status commit_if_changed();

  std::filesystem::path root_;
  std::string message_;
  std::filesystem::path scratch_;
  std::optional<std::string> parent_;
  std::optional<std::string> saved_tree_;
  std::optional<std::string> commit_;
  std::optional<std::string> ref_;
  std::vector<std::string> clean_args_;
};
// <root>/.zorv/HANDOFF.md, written atomically inside the root.
Status write_handoff_file(const std::filesystem::path& root, std::string_view text);
// Compact JSON object of path -> SHA-256 hex for the first 500 lines of `git ls-files`.
Result<std::string> hash_tracked_files(const std::filesystem::path& root);

}  // namespace zorv::guardrails
