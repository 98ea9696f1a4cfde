#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error/core_error.hpp"
#include "platform/git.hpp"
#include "platform/process.hpp"

namespace zorv::git_memory {

// Talking to a remote may take a while on a slow link; everything else git does on a
// repository of memory files ends within seconds, so a hung git never holds a worker for long.
inline constexpr std::chrono::milliseconds kGitNetworkTimeout{120'000};
inline constexpr std::chrono::milliseconds kGitLocalTimeout{30'000};

// Runs `git -C <folder> <args...>` through the program's git runner (platform/git.hpp: its
// protections, masked output, standard input closed) with the given time limit. A non-zero
// exit is no error here; Io when git cannot be started.
Result<platform::ProcessOutput> run_git(const std::filesystem::path& folder,
                                        const std::vector<std::string>& args,
                                        std::chrono::milliseconds timeout = kGitLocalTimeout);

// `git commit -m <message>` in `folder`: under the user's identity when git finds one in the
// repository's or the user's configuration, else under the program's own, so that a user who
// never set one up still commits (platform::commit_identity_env). The user's own hooks run as
// their own commit would run them (GitOptions::user_hooks). Io when git cannot start.
Result<platform::ProcessOutput> run_git_commit(const std::filesystem::path& folder,
                                               const std::string& message);
// `git push -u origin <branch>` under the network time limit, the user's own hooks running as
// their own push would run them. Io when git cannot start.
Result<platform::ProcessOutput> run_git_push(const std::filesystem::path& folder,
                                             const std::string& branch);

// Started, not timed out, exit code 0.
bool git_succeeded(const Result<platform::ProcessOutput>& out);
// Standard output as UTF-8 (invalid sequences replaced), white space trimmed at both ends.
std::string trimmed_stdout(const platform::ProcessOutput& out);
// `Config` "<prefix><standard error>" (credentials already masked by the runner); a run that
// hit its time limit says so.
CoreError git_failure(std::string_view prefix, const platform::ProcessOutput& out);

// The new folders of `repo` that hold a git repository of their own (as `git ls-files --others`
// names them, with a trailing slash): `git add` would record each as a bare link to a commit
// the remote never receives, an empty folder on every other machine.
Result<std::vector<std::string>> untracked_nested_repositories(const std::filesystem::path& repo);
// `Config` "git add failed: <folders> is a git repository of its own …", the refusal of a push
// that would carry such folders.
CoreError nested_repository_error(const std::vector<std::string>& folders);

// The trimmed `git remote get-url origin` (masked), nullopt when git prints nothing or fails.
std::optional<std::string> query_origin_url(const std::filesystem::path& repo);

}  // namespace zorv::git_memory
