#include "skills_engine/repo.hpp"

#include <chrono>
#include <system_error>

#include <nlohmann/json.hpp>

#include "git_memory/git_runner.hpp"
#include "platform/home_dir.hpp"
#include "platform/process.hpp"
#include "skills_engine/external_bridge.hpp"
#include "util/files.hpp"
#include "util/time.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::skills_engine {

namespace fs = std::filesystem;

namespace {

std::string slashes(std::string text) {
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

std::string path_text(const fs::path& p) {
  return util::to_valid_utf8(p.string());
}

using git_memory::git_failure;
using git_memory::run_git;
using git_memory::trimmed_stdout;

bool succeeded(const Result<platform::ProcessOutput>& r) {
  return git_memory::git_succeeded(r);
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
  return git_memory::query_origin_url(repo);
}

git_memory::ManagedRules skills_rules() {
  return {kIgnoreHeader, managed_ignore_rules(), kLfsHeader, git_memory::media_lfs_rules()};
}

}  // namespace

const std::vector<std::string>& managed_ignore_rules() {
  static const std::vector<std::string> rules = {
      "*.db", "*.sqlite*", "*.tmp", "__pycache__/", ".venv/", "node_modules/", ".DS_Store"};
  return rules;
}

std::string skills_repo_status_to_json(const SkillsRepoStatus& s) {
  return record_kit::write_record_ordered(s).dump();
}

SkillsRepoStatus skills_repo_status() {
  const SkillsRepoConfig link = load_skills_repo_config();
  SkillsRepoStatus s;
  s.last_synced = link.last_synced;
  std::optional<fs::path> repo = skills_repo_path();
  if (!repo && link.repo_path) repo = fs::path(*link.repo_path);
  if (!repo) {
    s.remote_url = platform::mask_url_userinfo(link.remote_url.value_or(""));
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
  s.remote_url = origin ? *origin : platform::mask_url_userinfo(link.remote_url.value_or(""));
  git_memory::inspect_repo_tidiness(*repo, skills_rules(), s);
  s.repo_path = slashes(path_text(*repo));
  s.note = s.found ? "Linked custom skills repo (" + std::to_string(s.skills_count) +
                         " custom skills, " + std::to_string(s.plugins_count) + " plugin skills)."
                   : "Configured folder not found on disk.";
  return s;
}

Result<SkillsRepoStatus> optimize_skills_repo(bool apply) {
  SkillsRepoStatus s = skills_repo_status();
  if (!apply || !s.found) return s;
  if (auto tidied = git_memory::tidy_repo(fs::path(s.repo_path), skills_rules(), s); !tidied) {
    return fail(tidied.error());
  }
  return s;
}

Result<git_memory::GitSyncResult> pull_skills_repo() {
  const auto repo = skills_repo_path();
  if (!repo) return fail(CoreError::config("No custom skills repo linked"));
  if (!entry_exists(*repo / ".git")) {
    return fail(CoreError::config("Custom skills repo has no .git directory"));
  }
  auto head = run_git(*repo, {"symbolic-ref", "--short", "HEAD"});
  if (!head) return fail(head.error());
  const std::string branch = current_branch(*head);
  auto pulled =
      run_git(*repo, {"pull", "--ff-only", "origin", branch}, git_memory::kGitNetworkTimeout);
  if (!pulled) return fail(pulled.error());
  if (!succeeded(pulled)) return fail(git_failure("git pull failed: ", *pulled));
  return git_memory::GitSyncResult{"pull", masked_origin(*repo), branch, false,
                                   trimmed_stdout(*pulled)};
}

Result<git_memory::GitSyncResult> push_skills_repo(const std::optional<std::string>& message) {
  const auto repo = skills_repo_path();
  if (!repo) return fail(CoreError::config("No custom skills repo linked"));
  if (!entry_exists(*repo / ".git")) {
    return fail(CoreError::config(
        "Custom skills repo is not git-initialized; click Save & Connect with a Git URL first"));
  }
  auto nested = git_memory::untracked_nested_repositories(*repo);
  if (!nested) return fail(nested.error());
  if (!nested->empty()) return fail(git_memory::nested_repository_error(*nested));
  auto staged = run_git(*repo, {"add", "-A"});
  if (!staged) return fail(staged.error());
  if (!succeeded(staged)) return fail(git_failure("git add failed: ", *staged));
  auto changes = run_git(*repo, {"status", "--porcelain"});
  if (!changes) return fail(changes.error());
  bool committed = false;
  if (!trimmed_stdout(*changes).empty()) {
    auto commit = git_memory::run_git_commit(
        *repo, message.value_or(std::string(kDefaultSkillsCommitMessage)));
    if (!commit) return fail(commit.error());
    if (!succeeded(commit)) return fail(git_failure("git commit failed: ", *commit));
    committed = true;
  }
  auto head = run_git(*repo, {"symbolic-ref", "--short", "HEAD"});
  if (!head) return fail(head.error());
  const std::string branch = current_branch(*head);
  auto pushed = git_memory::run_git_push(*repo, branch);
  if (!pushed) return fail(pushed.error());
  if (!succeeded(pushed)) return fail(git_failure("git push failed: ", *pushed));
  return git_memory::GitSyncResult{"push", masked_origin(*repo), branch, committed,
                                   trimmed_stdout(*pushed)};
}

Result<SkillsRepoStatus> connect_skills_repo(std::string_view folder_text,
                                             const std::optional<std::string>& remote_url) {
  std::string_view cleaned = util::trim_unicode_whitespace(folder_text);
  while (!cleaned.empty() && cleaned.front() == '"') cleaned.remove_prefix(1);
  while (!cleaned.empty() && cleaned.back() == '"') cleaned.remove_suffix(1);
  if (cleaned.empty()) return fail(CoreError::config("Skills repo folder path cannot be empty"));
  // Typed by the user: "~" is their home, never a folder of that name under the working folder.
  const fs::path folder{platform::expand_home_prefix(cleaned)};
  if (!entry_exists(folder)) {
    if (auto made = util::create_dirs(folder); !made) return fail(made.error());
  }
  std::optional<std::string> url;
  if (remote_url) {
    const auto trimmed = util::trim_unicode_whitespace(*remote_url);
    if (!trimmed.empty()) url = std::string(trimmed);
  }
  if (url && url->front() == '-') {
    // git would read such an address as an option of its own.
    return fail(CoreError::config("Remote URL cannot begin with '-'"));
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
        {"remote_url", platform::mask_url_userinfo(url.value_or(current.remote_url.value_or("")))},
        {"repo_path", slashes(std::string(cleaned))}};
    if (auto w = util::write_file_atomic(*skills_repo_link_path(), link.dump(2)); !w) {
      return fail(w.error());
    }
  }
  return skills_repo_status();
}

}  // namespace zorv::skills_engine
