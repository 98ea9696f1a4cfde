/*
 * Wraps the platform's git runner for this namespace: time limits, commit identity and hooks are
 * chosen here, and output is turned into text, errors or lists. A run gives an error only when it
 * could not be carried out, so callers check that first, then `git_succeeded`, and build the
 * message for a failed run with `git_failure`.
 */
#include "git_memory/git_runner.hpp"

#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::git_memory {

Result<platform::ProcessOutput> run_git(const std::filesystem::path& folder,
                                        const std::vector<std::string>& args,
                                        std::chrono::milliseconds timeout) {
  return platform::run_git(folder, args, timeout);
}

Result<platform::ProcessOutput> run_git_commit(const std::filesystem::path& folder,
                                               const std::string& message) {
  // Resolved before the commit starts, so an error here returns with nothing committed.
  auto identity = platform::commit_identity_env(folder, kGitLocalTimeout);
  if (!identity) return std::unexpected(identity.error());
  return platform::run_git(folder, {"commit", "-m", message}, kGitLocalTimeout,
                           {.extra_env = std::move(*identity), .user_hooks = true});
}

Result<platform::ProcessOutput> run_git_push(const std::filesystem::path& folder,
                                             const std::string& branch) {
  return platform::run_git(folder, {"push", "-u", "origin", branch}, kGitNetworkTimeout,
                           {.user_hooks = true});
}

bool git_succeeded(const Result<platform::ProcessOutput>& out) {
  // The order guards the access: `out` is dereferenced only when it holds a value.
  return out && !out->timed_out && out->exit_code == 0;
}

std::string trimmed_stdout(const platform::ProcessOutput& out) {
  // The trimmed view points into a temporary, so the string is built in the same expression,
  // before that text is gone.
  return std::string(util::trim_unicode_whitespace(util::to_valid_utf8(out.stdout_text)));
}

CoreError git_failure(std::string_view prefix, const platform::ProcessOutput& out) {
  std::string detail = util::to_valid_utf8(out.stderr_text);
  // No separator is added, so the prefix brings its own: "git push failed: " with empty standard
  // error gives "git push failed: (timed out)".
  if (out.timed_out) detail += "(timed out)";
  return CoreError::config(std::string(prefix) + detail);
}

Result<std::vector<std::string>> untracked_nested_repositories(const std::filesystem::path& repo) {
  // With `-z` git ends names with NUL and leaves them unquoted, so special characters arrive as
  // they are.
  auto listed = run_git(repo, {"ls-files", "-z", "--others", "--exclude-standard"});
  if (!listed) return std::unexpected(listed.error());
  if (!git_succeeded(listed)) return std::unexpected(git_failure("git ls-files failed: ", *listed));
  std::vector<std::string> folders;
  std::string_view rest = listed->stdout_text;
  // For "a.md\0skills/x/\0" the first pass skips "a.md", the second keeps "skills/x/", and the
  // empty rest ends the loop.
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const auto entry = rest.substr(0, end);
    if (entry.ends_with('/')) folders.emplace_back(entry);
    // Without the npos check, `end + 1` would wrap to 0 and the last entry would be read forever.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  return folders;
}

CoreError nested_repository_error(const std::vector<std::string>& folders) {
  std::string names;
  for (const auto& folder : folders) {
    names += (names.empty() ? "" : ", ") + util::to_valid_utf8(folder);
  }
  return CoreError::config("git add failed: " + names +
                           " is a git repository of its own (a cloned skill pack?) and would "
                           "reach the other machines as an empty folder; remove its .git folder "
                           "to push its files, or move it out");
}

std::optional<std::string> query_origin_url(const std::filesystem::path& repo) {
  auto out = run_git(repo, {"remote", "get-url", "origin"});
  // A failed run, a timeout and a missing remote all give the same nullopt.
  if (!git_succeeded(out)) return std::nullopt;
  std::string url = trimmed_stdout(*out);
  if (url.empty()) return std::nullopt;
  return url;
}

}  // namespace zorv::git_memory
