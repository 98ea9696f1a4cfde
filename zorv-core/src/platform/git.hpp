#pragma once

// The one way the program runs git. Whatever the caller asks, the child gets the same
// protections: a repository's own configuration cannot make git start a program for us (no
// hooks, no fsmonitor, no clean/smudge filter, textconv or external diff driver, no recursion
// into submodules whose configuration we did not read), git never waits on a credentials
// prompt, it sees only the allow-listed part of our environment, it runs under the caller's
// time limit, and a credential written into a URL never comes back in what it printed.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/core_error.hpp"
#include "platform/process.hpp"

namespace zorv::platform {

// The only variables of our environment that reach git: enough to find programs, the user's
// git configuration and an SSH agent, nothing of the service's own settings or secrets.
const std::vector<std::string>& git_env_allow_list();

// What a caller may add to a git run beyond its arguments, folder and time limit.
struct GitOptions {
  // Set in git's environment after GIT_TERMINAL_PROMPT=0.
  std::vector<std::pair<std::string, std::string>> extra_env = {};
  // Written to git's standard input, which is /dev/null without it.
  std::optional<std::string> stdin_text = std::nullopt;
  // For a run that writes or saves the user's own files (a rollback, a branch switch): the
  // clean/smudge filters that the user's global or system configuration defines (where
  // `git lfs install` puts its own) run as the user's own git would run them, with the user's
  // ordinary environment (`git_user_env_allow_list`) and still none of the program's settings
  // or secrets. A driver that only the repository's configuration defines stays emptied.
  bool user_filters = false;
  // Runs the hooks the user's own git would run for this command: those of the absolute
  // `core.hooksPath` that the user's global configuration (else the system's) names, looked up
  // in those files alone. Without such a folder, or when false, no hook runs; hooks of the
  // repository's own folder or configuration never do.
  bool user_hooks = false;
};

// The environment of a run with `user_filters`: the allow list above and the variables a
// user's filter program may need (locale, temporary folder, user name, proxies, GnuPG, the
// user's choice of git configuration files).
const std::vector<std::string>& git_user_env_allow_list();

// Runs `git -c core.fsmonitor=false -c core.hooksPath=/dev/null -c submodule.recurse=false
// -c diff.ignoreSubmodules=dirty -C <folder> <args...>` (git from the search path, no shell).
// Before it, one `git config --get-regexp` run lists the filter and diff drivers the folder's
// configuration defines (`git_driver_overrides`); git then runs with each of them emptied, so an
// attribute naming a driver makes git start nothing. With `user_hooks`, `git config` runs look
// up the user's hooks folder, which then takes the place of /dev/null. All runs share the time
// limit. Standard
// output and standard error come back as git wrote them, except that every URL's user information
// is masked; when the listing itself fails or runs out of time, its output is the answer and the
// command is not run. A non-zero exit or a run past `timeout` is no error here (see
// ProcessOutput); Io when git cannot be started.
Result<ProcessOutput> run_git(const std::filesystem::path& folder,
                              const std::vector<std::string>& args,
                              std::chrono::milliseconds timeout, const GitOptions& options = {});

// A read of a repository's state: `run_git` with GIT_OPTIONAL_LOCKS=0, so that it never takes
// the index lock a running git of the user's may need; its standard output as valid UTF-8,
// trimmed. Nothing when git cannot start, exits non-zero or runs past `timeout`.
std::optional<std::string> run_git_capture(const std::filesystem::path& folder,
                                           const std::vector<std::string>& args,
                                           std::chrono::milliseconds timeout);

// The identity of the program's own commits: the rollback's saves always, and any commit made
// for a user whose git knows no identity of theirs. GIT_AUTHOR_* and GIT_COMMITTER_* entries,
// ready for GitOptions::extra_env.
const std::vector<std::pair<std::string, std::string>>& program_git_identity();

// What a commit in `folder` needs so that it never fails for want of an identity: for the author
// and for the committer, nothing when git finds one in the repository's or the user's
// configuration (`git var`), else the program's own from `program_git_identity`. Io when git
// cannot be started.
Result<std::vector<std::pair<std::string, std::string>>> commit_identity_env(
    const std::filesystem::path& folder, std::chrono::milliseconds timeout);

// The configuration entries that empty every driver named in `listing`, the NUL-separated
// output of `git config --null --name-only --get-regexp '^(filter|diff)\.'`: for each filter
// its clean, smudge and process commands are set empty and `required` false; each listed
// `diff.<name>.textconv`, `diff.<name>.command` and `diff.external` is set empty (git then
// fails to start the empty command instead of running the repository's).
std::vector<std::pair<std::string, std::string>> git_driver_overrides(std::string_view listing);

// The same for a run with `user_filters`, from the output of `git config --null --show-scope
// --get-regexp '^(filter|diff)\.'`: a filter whose clean, smudge, process or required entry
// comes from the system or global scope keeps exactly the user's entries, whatever the
// repository's configuration sets them to, and a command only the repository sets for it is
// emptied; every other filter and every diff driver is emptied as above.
std::vector<std::pair<std::string, std::string>> git_user_driver_overrides(
    std::string_view scoped_listing);

// The filter drivers whose commands come, at least in part, only from the repository's own
// configuration (local or worktree scope): what it sets never runs, so a move of the work tree
// that needs such a driver must be refused. Same
// input as `git_user_driver_overrides`; sorted, without repeats.
std::vector<std::string> repository_only_filters(std::string_view scoped_listing);

// The listing both functions above read, made with the environment of a `user_filters` run.
// Nothing when git cannot start, fails or runs past `timeout`.
std::optional<std::string> list_scoped_drivers(const std::filesystem::path& folder,
                                               std::chrono::milliseconds timeout);

// Credentials never leave in a URL: "scheme://user:secret@host" becomes "scheme://***@host",
// wherever such a URL appears in the text.
std::string mask_url_userinfo(std::string_view text);

}  // namespace zorv::platform
