#include "platform/git.hpp"

#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::platform {

const std::vector<std::string>& git_env_allow_list() {
  static const std::vector<std::string> names = {
      "PATH", "HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "SSH_AUTH_SOCK", "GIT_SSH_COMMAND"};
  return names;
}

Result<ProcessOutput> run_git(const std::filesystem::path& folder,
                              const std::vector<std::string>& args,
                              std::chrono::milliseconds timeout, const GitOptions& options) {
  ProcessRequest req;
  // The fsmonitor hook is a program named by the repository's own config; a repository
  // someone else controls must not get to run it through us.
  req.argv = {"git", "-c", "core.fsmonitor=false", "-C", folder.native()};
  req.argv.insert(req.argv.end(), args.begin(), args.end());
  req.inherit_env = git_env_allow_list();
  req.extra_env = {{"GIT_TERMINAL_PROMPT", "0"}};
  req.extra_env.insert(req.extra_env.end(), options.extra_env.begin(), options.extra_env.end());
  req.stdin_text = options.stdin_text;
  req.timeout = timeout;
  auto out = run_process(req);
  if (!out) return out;
  out->stdout_text = mask_url_userinfo(out->stdout_text);
  out->stderr_text = mask_url_userinfo(out->stderr_text);
  return out;
}

std::string mask_url_userinfo(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t scheme = text.find("://", pos);
    if (scheme == std::string_view::npos) break;
    const std::size_t start = scheme + 3;
    // Characters, not bytes, end the user information: a byte of a longer character may
    // carry the value of a white-space code point.
    std::size_t end = start;
    while (end < text.size() && text[end] != '/' && text[end] != '@') {
      const auto ch = util::decode_utf8(text, end);
      if (ch.valid && util::is_unicode_whitespace(ch.cp)) break;
      end += ch.len;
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

}  // namespace zorv::platform
