#include "git_memory/git_runner.hpp"

#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::git_memory {

const std::vector<std::string>& git_env_allow_list() {
  static const std::vector<std::string> names = {
      "PATH", "HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "SSH_AUTH_SOCK", "GIT_SSH_COMMAND"};
  return names;
}

std::string git_path_text(const std::filesystem::path& path) {
  return util::to_valid_utf8(path.string());
}

Result<platform::ProcessOutput> run_git(const std::filesystem::path& folder,
                                        const std::vector<std::string>& args,
                                        std::chrono::milliseconds timeout) {
  platform::ProcessRequest req;
  req.argv = {"git", "-C", git_path_text(folder)};
  req.argv.insert(req.argv.end(), args.begin(), args.end());
  req.inherit_env = git_env_allow_list();
  req.extra_env = {{"GIT_TERMINAL_PROMPT", "0"}};
  req.timeout = timeout;
  return platform::run_process(req);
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
  return CoreError::config(std::string(prefix) + mask_url_userinfo(detail));
}

std::string mask_url_userinfo(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t scheme = text.find("://", pos);
    if (scheme == std::string_view::npos) break;
    const std::size_t start = scheme + 3;
    std::size_t end = start;
    while (end < text.size() && text[end] != '/' && text[end] != '@' &&
           !util::is_unicode_whitespace(static_cast<unsigned char>(text[end]))) {
      ++end;
    }
    out.append(text.substr(pos, start - pos));
    if (end < text.size() && text[end] == '@' && end > start) {
      out += "***";
      pos = end;
    } else {
      pos = start;
    }
  }
  out.append(text.substr(pos));
  return out;
}

std::optional<std::string> query_origin_url(const std::filesystem::path& repo) {
  auto out = run_git(repo, {"remote", "get-url", "origin"});
  if (!git_succeeded(out)) return std::nullopt;
  std::string url = trimmed_stdout(*out);
  if (url.empty()) return std::nullopt;
  return mask_url_userinfo(url);
}

}  // namespace zorv::git_memory
