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
  return out && !out->timed_out && out->exit_code == 0;
}

std::string trimmed_stdout(const platform::ProcessOutput& out) {
  return std::string(util::trim_unicode_whitespace(util::to_valid_utf8(out.stdout_text)));
}

CoreError git_failure(std::string_view prefix, const platform::ProcessOutput& out) {
  std::string detail = util::to_valid_utf8(out.stderr_text);
  if (out.timed_out) detail += "(timed out)";
  return CoreError::config(std::string(prefix) + detail);
}

std::optional<std::string> query_origin_url(const std::filesystem::path& repo) {
  auto out = run_git(repo, {"remote", "get-url", "origin"});
  if (!git_succeeded(out)) return std::nullopt;
  std::string url = trimmed_stdout(*out);
  if (url.empty()) return std::nullopt;
  return url;
}

}  // namespace zorv::git_memory
