#include "skills_engine/repo.hpp"

#include <chrono>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/home_dir.hpp"
#include "platform/process.hpp"
#include "skills_engine/external_bridge.hpp"
#include "util/files.hpp"
#include "util/time.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::skills {

namespace fs = std::filesystem;

namespace {

// Long enough for a push of a large skills repository, short enough that a hung remote does
// not hold a worker for ever.
constexpr std::chrono::milliseconds kGitTimeout{300'000};

std::string slashes(std::string text) {
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

std::string path_text(const fs::path& p) {
  return util::to_valid_utf8(p.string());
}

// git with "-C <repo>" first, no shell, never waiting on a credentials prompt.
Result<platform::ProcessOutput> run_git(const fs::path& repo, std::vector<std::string> words) {
  platform::ProcessRequest req;
  req.argv = {"git", "-C", path_text(repo)};
  req.argv.insert(req.argv.end(), words.begin(), words.end());
  req.inherit_env = {"PATH",
                     "HOME",
                     "USER",
                     "LOGNAME",
                     "LANG",
                     "LC_ALL",
                     "LC_CTYPE",
                     "TMPDIR",
                     "SSH_AUTH_SOCK",
                     "GIT_SSH_COMMAND",
                     "XDG_CONFIG_HOME",
                     "http_proxy",
                     "https_proxy",
                     "no_proxy",
                     "HTTP_PROXY",
                     "HTTPS_PROXY",
                     "GIT_AUTHOR_NAME",
                     "GIT_AUTHOR_EMAIL",
                     "GIT_COMMITTER_NAME",
                     "GIT_COMMITTER_EMAIL"};
  req.extra_env = {{"GIT_TERMINAL_PROMPT", "0"}};
  req.timeout = kGitTimeout;
  return platform::run_process(req);
}

bool succeeded(const Result<platform::ProcessOutput>& r) {
  return r && !r->timed_out && r->exit_code == 0;
}

std::string trimmed_stdout(const platform::ProcessOutput& out) {
  return std::string(util::trim_unicode_whitespace(util::to_valid_utf8(out.stdout_text)));
}

CoreError git_failure(std::string_view what, const platform::ProcessOutput& out) {
  std::string detail = util::to_valid_utf8(out.stderr_text);
  if (out.timed_out) detail += "(timed out)";
  return CoreError::config(std::string(what) + mask_url_userinfo(detail));
}

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec)) && !ec;
}

std::string current_branch(const platform::ProcessOutput& out) {
  std::string branch = trimmed_stdout(out);
  return branch.empty() || branch == "HEAD" ? "main" : branch;
}

std::optional<std::string> masked_origin(const fs::path& repo) {
  auto url = query_origin_url(repo);
  if (url) *url = mask_url_userinfo(*url);
  return url;
}

}  // namespace

const std::vector<std::string>& managed_ignore_rules() {
  static const std::vector<std::string> rules = {
      "*.db", "*.sqlite*", "*.tmp", "__pycache__/", ".venv/", "node_modules/", ".DS_Store"};
  return rules;
}

const std::vector<std::string>& managed_lfs_rules() {
  static const std::vector<std::string> rules = {
      "*.png filter=lfs diff=lfs merge=lfs -text", "*.webp filter=lfs diff=lfs merge=lfs -text",
      "*.jpg filter=lfs diff=lfs merge=lfs -text", "*.pdf filter=lfs diff=lfs merge=lfs -text"};
  return rules;
}

std::string skills_repo_status_to_json(const SkillsRepoStatus& s) {
  nlohmann::ordered_json j{{"repo_path", s.repo_path},
                           {"remote_url", s.remote_url},
                           {"last_synced", s.last_synced ? nlohmann::ordered_json(*s.last_synced)
                                                         : nlohmann::ordered_json(nullptr)},
                           {"found", s.found},
                           {"git_initialized", s.git_initialized},
                           {"remote_configured", s.remote_configured},
                           {"gitignore_valid", s.gitignore_valid},
                           {"gitattributes_valid", s.gitattributes_valid},
                           {"skills_count", s.skills_count},
                           {"plugins_count", s.plugins_count},
                           {"git_dir_bytes", s.git_dir_bytes},
                           {"lfs_dir_bytes", s.lfs_dir_bytes},
                           {"pruned_remote_refs", s.pruned_remote_refs},
                           {"pruned_lfs", s.pruned_lfs},
                           {"gc_ran", s.gc_ran},
                           {"applied", s.applied},
                           {"note", s.note}};
  return j.dump();
}

std::string git_sync_result_to_json(const GitSyncResult& r) {
  nlohmann::ordered_json j{{"action", r.action},
                           {"remote_url", r.remote_url ? nlohmann::ordered_json(*r.remote_url)
                                                       : nlohmann::ordered_json(nullptr)},
                           {"branch", r.branch},
                           {"committed", r.committed},
                           {"output", r.output}};
  return j.dump();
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

std::vector<std::string> missing_managed_rules(const fs::path& file,
                                               const std::vector<std::string>& rules) {
  std::string text;
  if (auto read = util::read_file(file); read && util::is_valid_utf8(*read)) text = *read;
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(
        util::trim_unicode_whitespace(std::string_view(text).substr(start, end - start)));
    start = end + 1;
  }
  std::vector<std::string> missing;
  for (const auto& rule : rules) {
    bool present = false;
    for (const auto line : lines) present = present || line == rule;
    if (!present) missing.push_back(rule);
  }
  return missing;
}

Status append_managed_rules(const fs::path& file, const std::vector<std::string>& missing,
                            std::string_view header) {
  if (missing.empty()) return {};
  std::string text;
  if (util::path_exists_no_follow(file)) {
    auto read = util::read_file(file);
    if (!read) return fail(read.error());
    text = std::move(*read);
  }
  if (!text.empty() && text.back() != '\n') text += '\n';
  if (util::trim_unicode_whitespace(text).empty()) {
    text += header;
    text += '\n';
  }
  for (const auto& rule : missing) text += rule + "\n";
  // The bytes already there stay as they are; the new file replaces the old in one rename.
  return util::write_file_atomic(file, text);
}

std::uint64_t dir_size_bytes(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return 0;
  std::uint64_t total = 0;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    const auto status = it->symlink_status(e);
    if (e || fs::is_directory(status) || fs::is_symlink(status)) continue;
    const auto size = it->file_size(e);
    if (!e) total += size;
  }
  return total;
}

std::optional<std::string> query_origin_url(const fs::path& repo) {
  auto out = run_git(repo, {"remote", "get-url", "origin"});
  if (!succeeded(out)) return std::nullopt;
  std::string url = trimmed_stdout(*out);
  if (url.empty()) return std::nullopt;
  return url;
}

SkillsRepoStatus skills_repo_status() {
  const SkillsRepoConfig link = load_skills_repo_config();
  SkillsRepoStatus s;
  s.last_synced = link.last_synced;
  std::optional<fs::path> repo = skills_repo_path();
  if (!repo && link.repo_path) repo = fs::path(*link.repo_path);
  if (!repo) {
    s.remote_url = mask_url_userinfo(link.remote_url.value_or(""));
    s.note =
        "No custom skills repo linked yet. Point to your vovoreroder-custom-skills folder & Git "
        "remote URL.";
    return s;
  }
  std::error_code ec;
  s.found = fs::is_directory(*repo, ec);
  if (s.found) {
    for (const auto& e : discover_external_skills(*repo)) {
      if (e.kind == "custom-skill") ++s.skills_count;
      if (e.kind == "plugin-skill") ++s.plugins_count;
    }
  }
  s.git_initialized = entry_exists(*repo / ".git");
  std::optional<std::string> origin;
  if (s.git_initialized) origin = masked_origin(*repo);
  s.remote_configured = origin.has_value();
  s.remote_url = origin ? *origin : mask_url_userinfo(link.remote_url.value_or(""));
  s.gitignore_valid = missing_managed_rules(*repo / ".gitignore", managed_ignore_rules()).empty();
  s.gitattributes_valid =
      missing_managed_rules(*repo / ".gitattributes", managed_lfs_rules()).empty();
  s.repo_path = slashes(path_text(*repo));
  s.git_dir_bytes = dir_size_bytes(*repo / ".git");
  s.lfs_dir_bytes = dir_size_bytes(*repo / ".git" / "lfs");
  s.note = s.found ? "Linked custom skills repo (" + std::to_string(s.skills_count) +
                         " custom skills, " + std::to_string(s.plugins_count) + " plugin skills)."
                   : "Configured folder not found on disk.";
  return s;
}

Result<SkillsRepoStatus> optimize_skills_repo(bool apply) {
  SkillsRepoStatus s = skills_repo_status();
  if (!apply || !s.found) return s;
  const fs::path repo(s.repo_path);
  const auto ignore_missing = missing_managed_rules(repo / ".gitignore", managed_ignore_rules());
  const auto lfs_missing = missing_managed_rules(repo / ".gitattributes", managed_lfs_rules());
  if (auto w = append_managed_rules(repo / ".gitignore", ignore_missing, kIgnoreHeader); !w) {
    return fail(w.error());
  }
  if (auto w = append_managed_rules(repo / ".gitattributes", lfs_missing, kLfsHeader); !w) {
    return fail(w.error());
  }
  s.gitignore_valid = s.gitattributes_valid = s.applied = true;
  if (s.git_initialized) {
    if (s.remote_configured)
      s.pruned_remote_refs = succeeded(run_git(repo, {"remote", "prune", "origin"}));
    s.pruned_lfs = succeeded(run_git(repo, {"lfs", "prune"}));
    s.gc_ran = succeeded(run_git(repo, {"gc", "--prune=now"}));
    s.git_dir_bytes = dir_size_bytes(repo / ".git");
    s.lfs_dir_bytes = dir_size_bytes(repo / ".git" / "lfs");
  }
  return s;
}

Result<GitSyncResult> pull_skills_repo() {
  const auto repo = skills_repo_path();
  if (!repo) return fail(CoreError::config("No custom skills repo linked"));
  if (!entry_exists(*repo / ".git")) {
    return fail(CoreError::config("Custom skills repo has no .git directory"));
  }
  auto head = run_git(*repo, {"symbolic-ref", "--short", "HEAD"});
  if (!head) return fail(head.error());
  const std::string branch = current_branch(*head);
  auto pulled = run_git(*repo, {"pull", "--ff-only", "origin", branch});
  if (!pulled) return fail(pulled.error());
  if (!succeeded(pulled)) return fail(git_failure("git pull failed: ", *pulled));
  return GitSyncResult{"pull", masked_origin(*repo), branch, false,
                       mask_url_userinfo(trimmed_stdout(*pulled))};
}

Result<GitSyncResult> push_skills_repo(const std::optional<std::string>& message) {
  const auto repo = skills_repo_path();
  if (!repo) return fail(CoreError::config("No custom skills repo linked"));
  if (!entry_exists(*repo / ".git")) {
    return fail(CoreError::config(
        "Custom skills repo is not git-initialized; click Save & Connect with a Git URL first"));
  }
  auto staged = run_git(*repo, {"add", "-A"});
  if (!staged) return fail(staged.error());
  if (!succeeded(staged)) return fail(git_failure("git add failed: ", *staged));
  auto changes = run_git(*repo, {"status", "--porcelain"});
  if (!changes) return fail(changes.error());
  bool committed = false;
  if (!trimmed_stdout(*changes).empty()) {
    auto commit = run_git(
        *repo, {"commit", "-m", message.value_or(std::string(kDefaultSkillsCommitMessage))});
    if (!commit) return fail(commit.error());
    if (!succeeded(commit)) return fail(git_failure("git commit failed: ", *commit));
    committed = true;
  }
  auto head = run_git(*repo, {"symbolic-ref", "--short", "HEAD"});
  if (!head) return fail(head.error());
  const std::string branch = current_branch(*head);
  auto pushed = run_git(*repo, {"push", "-u", "origin", branch});
  if (!pushed) return fail(pushed.error());
  if (!succeeded(pushed)) return fail(git_failure("git push failed: ", *pushed));
  return GitSyncResult{"push", masked_origin(*repo), branch, committed,
                       mask_url_userinfo(trimmed_stdout(*pushed))};
}

Result<SkillsRepoStatus> connect_skills_repo(std::string_view folder_text,
                                             const std::optional<std::string>& remote_url) {
  std::string_view cleaned = util::trim_unicode_whitespace(folder_text);
  while (!cleaned.empty() && cleaned.front() == '"') cleaned.remove_prefix(1);
  while (!cleaned.empty() && cleaned.back() == '"') cleaned.remove_suffix(1);
  if (cleaned.empty()) return fail(CoreError::config("Skills repo folder path cannot be empty"));
  const fs::path folder{std::string(cleaned)};
  if (!entry_exists(folder)) {
    if (auto made = util::create_dirs(folder); !made) return fail(made.error());
  }
  std::optional<std::string> url;
  if (remote_url) {
    const auto trimmed = util::trim_unicode_whitespace(*remote_url);
    if (!trimmed.empty()) url = std::string(trimmed);
  }
  if (url) {
    if (!entry_exists(folder / ".git")) (void)run_git(folder, {"init", "-b", "main"});
    const bool has_origin = succeeded(run_git(folder, {"remote", "get-url", "origin"}));
    auto set = run_git(folder, {"remote", has_origin ? "set-url" : "add", "origin", *url});
    if (!set) return fail(set.error());
    if (!succeeded(set)) return fail(git_failure("Failed to configure remote origin: ", *set));
  }
  if (const auto config_dir = gemini_config_dir()) {
    if (auto made = util::create_dirs(*config_dir); !made) return fail(made.error());
    const SkillsRepoConfig current = load_skills_repo_config();
    nlohmann::ordered_json link{
        {"last_synced", current.last_synced.value_or(util::now_rfc3339())},
        {"remote_url", mask_url_userinfo(url.value_or(current.remote_url.value_or("")))},
        {"repo_path", slashes(std::string(cleaned))}};
    if (auto w = util::write_file_atomic(*skills_repo_link_path(), link.dump(2)); !w) {
      return fail(w.error());
    }
  }
  return skills_repo_status();
}

}  // namespace zorv::skills
