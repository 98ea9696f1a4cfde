#pragma once

// The git operations of the guardrails: one runner and the helpers built on it. Every run
// goes through the process runner with a time limit, so a hung git cannot hold a tool call.

#include <chrono>
#include <cstdint>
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
// Why moving the work tree from commit `from` to `to` would need a filter driver that only the
// repository's own configuration defines (such a driver never runs: the file would be left as
// stored, pointer text or ciphertext), or nothing when no file does.
Result<std::optional<std::string>> needs_repository_filter(const std::filesystem::path& root,
                                                           const std::string& from,
                                                           const std::string& to);
// checkout -b <name> [<base> when it exists], with the user's own filters
// (GitOptions::user_filters); refused before it starts when the switch needs a filter only the
// repository defines. The name is checked with
// `git check-ref-format --branch` first. Config "Failed to create branch '{}': {}" on failure.
Status create_git_branch(const std::filesystem::path& root, const std::string& name,
                         const std::string& base);
// How long a save of uncommitted work may take: a base, plus the bytes it has to read and
// store at a rate a loaded machine still reaches. A save past it stops and leaves nothing.
struct SaveTimeLimit {
  std::chrono::milliseconds base{60'000};
  std::uint64_t bytes_per_second = 8u << 20;
};

// A rollback that loses nothing of the user's: the work tree, the index and the checked-out
// branch go to the target commit the way `git stash` followed by a checkout would, never by
// overwriting or deleting blindly.
// - `save`: holds the index lock from here to the end, so no git of the user's changes the
//   index meanwhile (another git holding it refuses the rollback before anything happens).
//   What the move would touch is saved as one commit under
//   `refs/zorv/rollback/<unix seconds>-<12 hex of the commit>`: its tree is the work tree
//   (tracked changes, untracked files outside `.zorv`, whatever stands where the target tracks
//   a path the index does not), its first parent the old HEAD and its second the index as
//   staged. Files ignored now are not saved: the move never touches them. The objects are
//   written to a folder of their own and join the repository only once the save is whole, so
//   a save that fails or runs out of time leaves nothing behind. Filters run as the user's git
//   runs them (`GitOptions::user_filters`); a path that needs a filter only the repository's
//   own configuration defines refuses the rollback before anything changes.
// - `move_to`: a two-way move from the saved tree to the target with the scratch index of the
//   save: a file whose bytes changed since the save, or something new standing where the
//   target writes, is left as it is and reported, never overwritten or removed. Then the
//   branch and the index follow.
// Every error of `save` is Config "Rollback refused: ..." ending in "nothing was changed";
// every error of `move_to` names the saved ref.
class RollbackSave {
 public:
  RollbackSave(std::filesystem::path root, std::string message, SaveTimeLimit limit = {});
  ~RollbackSave();
  RollbackSave(const RollbackSave&) = delete;
  RollbackSave& operator=(const RollbackSave&) = delete;

  // `target` is the commit id the move goes to; `head` the commit HEAD is on now.
  Status save(const std::string& target, const std::string& head);
  // Moves the work tree, then HEAD's branch and the index, to `target`. The paths it left as
  // they were (changed since the save, or they could not be written or removed).
  Result<std::vector<std::string>> move_to(const std::string& target);
  // The ref of the saved commit; nothing while there was nothing to save.
  const std::optional<std::string>& ref() const { return ref_; }

 private:
  Result<GitRunOutput> git(const std::vector<std::string>& args, bool scratch,
                           std::optional<std::string> input = std::nullopt,
                           std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  std::unexpected<CoreError> move_failed(std::string_view why) const;

  std::filesystem::path root_;
  std::string message_;
  SaveTimeLimit limit_;
  std::filesystem::path index_;
  std::filesystem::path lock_;
  bool locked_ = false;
  std::filesystem::path scratch_;
  std::filesystem::path objects_;
  std::filesystem::path quarantine_;
  std::filesystem::path hold_;
  std::string head_;
  std::string saved_tree_;
  std::vector<std::string> assumed_;
  std::optional<std::string> ref_;
};
// <root>/.zorv/HANDOFF.md, written atomically inside the root.
Status write_handoff_file(const std::filesystem::path& root, std::string_view text);
// Compact JSON object of path -> SHA-256 hex for the first 500 lines of `git ls-files`.
Result<std::string> hash_tracked_files(const std::filesystem::path& root);

}  // namespace zorv::guardrails
