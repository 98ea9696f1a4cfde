#include "git_memory/sync.hpp"

#include <spdlog/spdlog.h>

#include <chrono>
#include <set>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/portable_paths.hpp"
#include "git_memory/git_runner.hpp"
#include "mcp_log/mcp_log.hpp"
#include "util/database_files.hpp"
#include "util/files.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::git_memory {

namespace fs = std::filesystem;

namespace {

bool entry_exists(const fs::path& p) {
  return util::path_exists_no_follow(p);
}

std::string branch_of(const Result<platform::ProcessOutput>& head) {
  if (!head) return "main";
  std::string branch = trimmed_stdout(*head);
  return branch.empty() || branch == "HEAD" ? "main" : branch;
}

Result<platform::ProcessOutput> must_run(const fs::path& root, const std::vector<std::string>& args,
                                         std::chrono::milliseconds timeout = kGitLocalTimeout) {
  return run_git(root, args, timeout);
}

std::optional<std::string> origin_url(const fs::path& root) {
  auto out = run_git(root, {"remote", "get-url", "origin"});
  if (!out) return std::nullopt;
  std::string url = trimmed_stdout(*out);
  if (url.empty()) return std::nullopt;
  return url;
}

std::vector<std::string_view> split_nul(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string utc_folder_stamp() {
  return fmt::format("{:%Y%m%dT%H%M%SZ}",
                     std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

// The forced checkout of a first pull overwrites local files the remote tree also holds. Each
// one whose content differs is copied aside first, so a memory written before the first pull
// is never lost. Returns the folder used, or nullopt when nothing had to be kept.
Result<std::optional<fs::path>> snapshot_files_replaced_by(const core::HomeLayout& home,
                                                           const std::string& tree) {
  const fs::path& root = home.root();
  auto listing = must_run(root, {"ls-tree", "-r", "-z", "--full-tree", tree});
  if (!listing) return fail(listing.error());
  if (!git_succeeded(listing)) return std::optional<fs::path>{};
  std::vector<std::string> paths;
  std::vector<std::string> blob_ids;
  for (const auto entry : split_nul(listing->stdout_text)) {
    // "<mode> <type> <id>\t<path>"
    const auto tab = entry.find('\t');
    if (tab == std::string_view::npos) continue;
    const auto meta = entry.substr(0, tab);
    const std::string path(entry.substr(tab + 1));
    // Files and links of the tree; submodules and folders replace nothing here.
    if (!(meta.starts_with("100") || meta.starts_with("120")) ||
        path.find('\n') != std::string::npos) {
      continue;
    }
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(root / path, ec))) continue;
    paths.push_back(path);
    blob_ids.emplace_back(meta.substr(meta.rfind(' ') + 1));
  }
  if (paths.empty()) return std::optional<fs::path>{};
  std::string input;
  for (const auto& p : paths) input += p + "\n";
  auto hashed = platform::run_git(root, {"hash-object", "--no-filters", "--stdin-paths"},
                                  kGitLocalTimeout, {.stdin_text = std::move(input)});
  if (!hashed) return fail(hashed.error());
  std::vector<std::string> local_ids;
  if (git_succeeded(hashed)) {
    std::string_view out = hashed->stdout_text;
    while (!out.empty()) {
      const auto nl = out.find('\n');
      local_ids.emplace_back(out.substr(0, nl));
      if (nl == std::string_view::npos) break;
      out.remove_prefix(nl + 1);
    }
  }
  // Without hashes every overlapping file counts as replaced: copying too much is harmless.
  const bool compare = local_ids.size() == paths.size();
  const fs::path folder = root / "snapshots" / ("pre-pull-" + utc_folder_stamp());
  bool any = false;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (compare && local_ids[i] == blob_ids[i]) continue;
    const fs::path target = folder / paths[i];
    if (auto made = util::create_dirs(target.parent_path()); !made) return fail(made.error());
    if (auto copied = util::copy_file(root / paths[i], target, true); !copied) {
      return fail(copied.error());
    }
    any = true;
  }
  if (!any) return std::optional<fs::path>{};
  return std::optional(folder);
}

// The files under the portable roots that git would stage (tracked ones and new ones its
// ignore rules let through) but that never leave the machine, by the rule bundles apply too:
// machine-local and secret files, and everything in an isolated folder at any depth.
Result<std::vector<std::string>> held_back_paths(const fs::path& root,
                                                 const std::vector<std::string>& roots) {
  std::vector<std::string> args = {"ls-files",           "-z", "--cached", "--others",
                                   "--exclude-standard", "--"};
  args.insert(args.end(), roots.begin(), roots.end());
  auto listed = must_run(root, args);
  if (!listed) return fail(listed.error());
  if (!git_succeeded(listed)) return fail(git_failure("git ls-files failed: ", *listed));
  std::set<std::string> held;
  for (const auto path : split_nul(listed->stdout_text)) {
    if (path.empty()) continue;
    if (core::is_machine_local_path(path) || core::is_in_isolated_folder(root, root / path)) {
      held.emplace(path);
    }
  }
  return std::vector<std::string>(held.begin(), held.end());
}

}  // namespace

const std::vector<std::string>& memory_repo_exclusions() {
  static const std::vector<std::string> rules = {
      "*.db",         "*.db-wal",   "*.db-shm",      "models/",
      "certs/",       "snapshots/", "*.jsonl",       "machine_profile.json",
      "network.json", "auth_token", ".zorv/isolated"};
  return rules;
}

Status write_memory_repo_gitignore(const fs::path& root) {
  const fs::path file = root / ".gitignore";
  std::string text;
  const bool exists = util::path_exists_no_follow(file);
  if (exists) {
    auto read = util::read_file(file);
    if (!read) return fail(read.error());
    text = util::to_valid_utf8(*read);
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  bool appended = false;
  for (const auto& rule : memory_repo_exclusions()) {
    bool present = false;
    for (const auto& line : lines) present = present || util::trim_unicode_whitespace(line) == rule;
    if (!present) {
      lines.push_back(rule);
      appended = true;
    }
  }
  if (!appended && exists) return {};
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return util::write_file_in_place(file, out);
}

Result<GitSyncResult> connect_memory_remote(const core::HomeLayout& home,
                                            std::string_view remote_url,
                                            const std::optional<std::string>& branch_arg) {
  const auto trimmed = util::trim_unicode_whitespace(remote_url);
  if (trimmed.empty()) return fail(CoreError::config("Remote URL cannot be empty"));
  // git would read such an address as an option of its own.
  if (trimmed.front() == '-') return fail(CoreError::config("Remote URL cannot begin with '-'"));
  const std::string url(remote_url);
  const std::string branch = branch_arg.value_or("main");
  if (auto init = core::init_home_layout(home); !init) return fail(init.error());
  const fs::path& root = home.root();
  if (auto ignore = write_memory_repo_gitignore(root); !ignore) return fail(ignore.error());
  if (!entry_exists(root / ".git")) {
    auto made = must_run(root, {"init", "-b", branch});
    if (!made) return fail(made.error());
    if (!git_succeeded(made)) return fail(git_failure("git init failed: ", *made));
  }
  auto existing = must_run(root, {"remote", "get-url", "origin"});
  if (!existing) return fail(existing.error());
  if (existing->exit_code == 0 && !existing->timed_out) {
    auto set = must_run(root, {"remote", "set-url", "origin", url});
    if (!set) return fail(set.error());
  } else {
    auto add = must_run(root, {"remote", "add", "origin", url});
    if (!add) return fail(add.error());
    if (!git_succeeded(add)) return fail(git_failure("git remote add failed: ", *add));
  }
  return GitSyncResult{"init", platform::mask_url_userinfo(url), branch, false,
                       "Initialized ~/.zorv/ Git remote 'origin' with machine-local exclusions"};
}

Result<GitSyncResult> pull_memory_remote(const core::HomeLayout& home) {
  const fs::path& root = home.root();
  if (!entry_exists(root / ".git"))
    return fail(CoreError::config(std::string(kNotInitializedMessage)));
  auto head = must_run(root, {"symbolic-ref", "--short", "HEAD"});
  if (!head) return fail(head.error());
  const std::string branch = branch_of(head);
  const bool has_commit = git_succeeded(run_git(root, {"rev-parse", "--verify", "HEAD"}));
  Result<platform::ProcessOutput> last;
  if (has_commit) {
    last = must_run(root, {"pull", "--ff-only", "origin", branch}, kGitNetworkTimeout);
    if (!last) return fail(last.error());
  } else {
    auto fetched = must_run(root, {"fetch", "origin", branch}, kGitNetworkTimeout);
    if (!fetched) return fail(fetched.error());
    if (!git_succeeded(fetched)) return fail(git_failure("git fetch failed: ", *fetched));
    auto kept = snapshot_files_replaced_by(home, "origin/" + branch);
    if (!kept) return fail(kept.error());
    if (*kept) {
      const std::string where = util::to_valid_utf8(fs::relative(**kept, root).generic_string());
      const std::string message = "First pull replaced local files with the remote's; their " +
                                  std::string("previous contents were copied to ") + where;
      spdlog::warn("memory repository: {}", message);
      (void)mcp_log::append_mcp_log(home, mcp_log::McpLogLevel::Warn, "GIT", std::nullopt, message,
                                    nlohmann::json{{"snapshot", where}});
    }
    last = must_run(root, {"checkout", "-f", "-B", branch, "origin/" + branch});
    if (!last) return fail(last.error());
  }
  if (!git_succeeded(last)) return fail(git_failure("git pull failed: ", *last));
  if (auto init = core::init_home_layout(home); !init) return fail(init.error());
  return GitSyncResult{"pull", origin_url(root), branch, false, trimmed_stdout(*last)};
}

Result<GitSyncResult> push_memory_remote(const core::HomeLayout& home,
                                         const std::optional<std::string>& message) {
  const fs::path& root = home.root();
  if (!entry_exists(root / ".git"))
    return fail(CoreError::config(std::string(kNotInitializedMessage)));
  if (auto ignore = write_memory_repo_gitignore(root); !ignore) return fail(ignore.error());
  std::vector<std::string> roots = {".gitignore"};
  for (const char* name : {"AGENTS.md", "00_CORE", "01_MEMORY", "02_DOMAINS", "skills"}) {
    if (entry_exists(root / name)) roots.emplace_back(name);
  }
  auto held = held_back_paths(root, roots);
  if (!held) return fail(held.error());
  // A file tracked before it was held back leaves the index, so that the next commit drops it.
  if (!held->empty()) {
    std::string pathspecs;
    for (const auto& path : *held) pathspecs += ":(literal)" + path + '\0';
    auto removed = platform::run_git(root,
                                     {"rm", "--cached", "-f", "-q", "--ignore-unmatch",
                                      "--pathspec-from-file=-", "--pathspec-file-nul"},
                                     kGitLocalTimeout, {.stdin_text = std::move(pathspecs)});
    if (!removed) return fail(removed.error());
    if (!git_succeeded(removed)) return fail(git_failure("git rm failed: ", *removed));
  }
  // What is held back is never hashed into the repository, not even as a loose object.
  std::string pathspecs;
  for (const auto& name : roots) pathspecs += name + '\0';
  for (const auto& path : *held) pathspecs += ":(exclude,literal)" + path + '\0';
  // The home file locks beside memory files are machine-local, at any depth. So are the
  // temporary files of writes in flight: one that appears after the listing above and is renamed
  // away while `git add` walks its folder would fail the whole push.
  pathspecs += ":(exclude,glob)**/.*" + std::string(core::kHomeFileLockSuffix) + '\0';
  pathspecs += ":(exclude,glob)**/*.tmp" + std::string(1, '\0');
  auto staged = platform::run_git(root, {"add", "--pathspec-from-file=-", "--pathspec-file-nul"},
                                  kGitLocalTimeout, {.stdin_text = std::move(pathspecs)});
  if (!staged) return fail(staged.error());
  if (!git_succeeded(staged)) return fail(git_failure("git add failed: ", *staged));
  // Only what was staged counts: the home holds machine-local files that are neither staged
  // nor ignored, and committing because of them would fail with nothing to commit.
  auto status = must_run(root, {"diff", "--cached", "--name-only"});
  if (!status) return fail(status.error());
  bool committed = false;
  if (!trimmed_stdout(*status).empty()) {
    auto commit = run_git_commit(root, message.value_or(std::string(kDefaultMemoryCommitMessage)));
    if (!commit) return fail(commit.error());
    if (!git_succeeded(commit)) return fail(git_failure("git commit failed: ", *commit));
    committed = true;
  }
  auto head = must_run(root, {"symbolic-ref", "--short", "HEAD"});
  if (!head) return fail(head.error());
  const std::string branch = branch_of(head);
  auto pushed = must_run(root, {"push", "-u", "origin", branch}, kGitNetworkTimeout);
  if (!pushed) return fail(pushed.error());
  if (!git_succeeded(pushed)) return fail(git_failure("git push failed: ", *pushed));
  return GitSyncResult{"push", origin_url(root), branch, committed, trimmed_stdout(*pushed)};
}

std::vector<std::string> remote_branch_names(std::string_view listing) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= listing.size()) {
    std::size_t end = listing.find('\n', start);
    if (end == std::string_view::npos) end = listing.size();
    std::string_view line = util::trim_unicode_whitespace(listing.substr(start, end - start));
    while (line.starts_with("origin/")) line.remove_prefix(7);
    if (!line.empty() && line != "HEAD") names.emplace_back(line);
    start = end + 1;
  }
  return names;
}

}  // namespace zorv::git_memory
