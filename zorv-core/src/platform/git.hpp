#pragma once

// The one way the program runs git. Whatever the caller asks, the child gets the same
// protections: a repository's own configuration cannot make git start a program for us
// (`core.fsmonitor` is switched off), git never waits on a credentials prompt, it sees only
// the allow-listed part of our environment, it runs under the caller's time limit, and a
// credential written into a URL never comes back in what it printed.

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
};

// Runs `git -c core.fsmonitor=false -C <folder> <args...>` (git from the search path, no
// shell). Standard output and standard error come back as git wrote them, except that every
// URL's user information is masked. A non-zero exit or a run past `timeout` is no error here
// (see ProcessOutput); Io when git cannot be started.
Result<ProcessOutput> run_git(const std::filesystem::path& folder,
                              const std::vector<std::string>& args,
                              std::chrono::milliseconds timeout, const GitOptions& options = {});

// Credentials never leave in a URL: "scheme://user:secret@host" becomes "scheme://***@host",
// wherever such a URL appears in the text.
std::string mask_url_userinfo(std::string_view text);

}  // namespace zorv::platform
