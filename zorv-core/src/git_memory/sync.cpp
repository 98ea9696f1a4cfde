#include "git_memory/sync.hpp"

#include <spdlog/spdlog.h>

#include <chrono>
#include <set>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/home_file_lock.hpp"
#include "core/home_seeds.hpp"
#include "core/portable_paths.hpp"
#include "git_memory/git_runner.hpp"
#include "mcp_log/mcp_log.hpp"
#include "util/database_files.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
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

// A memory file of this machine that the first pull's checkout replaces, with the text it held.
struct LocalMemoryText {
  std::string path;
  std::string text;
};

// Local memory files larger than this are only copied aside, never merged.
constexpr std::uintmax_t kMaxMergedMemoryBytes = 8u << 20;

// The machine's own memories: markdown under the memory folders and the router file. Skills
// are not among them (a skill's front matter would not survive having text appended).
bool is_mergeable_memory_path(std::string_view path) {
  const std::string lower = util::ascii_lower(path);
  if (!lower.ends_with(".md")) return false;
  if (lower == "agents.md") return true;
  for (const std::string_view folder : {"00_core/", "01_memory/", "02_domains/"}) {
    if (lower.starts_with(folder)) return true;
  }
  return false;
}

struct ReplacedFiles {
  // Where every replaced file was copied, nullopt when none had to be.
  std::optional<fs::path> snapshot;
  // The replaced memory files whose text the pulled ones take in.
  std::vector<LocalMemoryText> memories;
};

// The forced checkout of a first pull overwrites local files the remote tree also holds. Each
// one whose content differs is copied aside first, so that nothing written before the first
// pull is lost, and the memory files among them are also read, to be merged into the pulled
// ones.
Result<ReplacedFiles> snapshot_files_replaced_by(const core::HomeLayout& home,
                                                 const std::string& tree) {
  const fs::path& root = home.root();
  auto listing = must_run(root, {"ls-tree", "-r", "-z", "--full-tree", tree});
  if (!listing) return fail(listing.error());
  if (!git_succeeded(listing)) return ReplacedFiles{};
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
  if (paths.empty()) return ReplacedFiles{};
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
  ReplacedFiles out;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (compare && local_ids[i] == blob_ids[i]) continue;
    const fs::path target = folder / paths[i];
    if (auto made = util::create_dirs(target.parent_path()); !made) return fail(made.error());
    if (auto copied = util::copy_file(root / paths[i], target, true); !copied) {
      return fail(copied.error());
    }
    out.snapshot = folder;
    std::error_code ec;
    const auto size = fs::file_size(target, ec);
    if (!is_mergeable_memory_path(paths[i]) || ec || size > kMaxMergedMemoryBytes) continue;
    // The copy just made is read rather than the file, which a writer may be replacing.
    auto text = util::read_file(target);
    // A file still as the home was seeded holds nothing of this machine's own.
    if (text && util::is_valid_utf8(*text) && !core::is_home_seed_text(paths[i], *text)) {
      out.memories.push_back({paths[i], std::move(*text)});
    }
  }
  return out;
}

// A markdown text in the pieces a merge compares: before the first "## " heading, each
// paragraph (blank lines between them); from there on, each "## " section whole, as a
// committed memory's block is one. Pieces are trimmed; blank ones are left out.
std::vector<std::string_view> memory_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t piece_start = 0;
  bool in_sections = false;
  const auto close = [&](std::size_t end) {
    const auto piece = util::trim_unicode_whitespace(text.substr(piece_start, end - piece_start));
    if (!piece.empty()) pieces.push_back(piece);
    piece_start = end;
  };
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    const auto line = text.substr(pos, eol - pos);
    if (line.starts_with("## ")) {
      close(pos);
      in_sections = true;
    } else if (!in_sections && util::trim_unicode_whitespace(line).empty()) {
      close(pos);
    }
    pos = eol + 1;
  }
  close(text.size());
  return pieces;
}

// The pulled text with every piece of the local one that it lacks appended, in the local
// order, so that what this machine wrote before its first pull reaches the others at its next
// push. A piece counts as present when the pulled text holds an equal one.
std::string merge_local_memory(std::string_view pulled, std::string_view local) {
  const auto theirs = memory_pieces(pulled);
  const std::set<std::string_view> present(theirs.begin(), theirs.end());
  std::string merged(pulled);
  std::set<std::string_view> added;
  for (const auto piece : memory_pieces(local)) {
    if (present.contains(piece) || !added.insert(piece).second) continue;
    if (!merged.empty() && !merged.ends_with('\n')) merged += '\n';
    if (!merged.empty()) merged += '\n';
    merged.append(piece);
    merged += '\n';
  }
  return merged;
}

// Takes each replaced memory's own pieces into the pulled file, under the file's lock so that
// no commit writing beside it is lost. Returns the files that changed.
Result<std::vector<std::string>> merge_local_memories(const core::HomeLayout& home,
                                                      const std::vector<LocalMemoryText>& kept) {
  std::vector<std::string> merged_paths;
  for (const auto& memory : kept) {
    const fs::path file = home.root() / memory.path;
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) continue;
    std::lock_guard lock(core::home_file_lock(file));
    auto pulled = util::read_file(file);
    if (!pulled) return fail(pulled.error());
    if (!util::is_valid_utf8(*pulled)) continue;
    const std::string merged = merge_local_memory(*pulled, memory.text);
    if (merged == *pulled) continue;
    if (auto written = util::write_file_atomic(file, merged); !written) {
      return fail(written.error());
    }
    merged_paths.push_back(memory.path);
  }
  return merged_paths;
}

// What a push finds under the portable roots, sorted by what it does with each path.
struct PortableChanges {
  // Paths in an isolated folder (at any depth): the tracked ones leave the index.
  std::vector<std::string> isolated;
  // New, changed or deleted paths the push stages.
  std::vector<std::string> to_stage;
  // Changes the rule bundles apply too keeps home (machine-local and secret names): neither
  // staged nor removed from the index, and named in the answer unless they are the program's
  // own lock or temporary files.
  std::vector<std::string> held_back;
  // Folders that are git repositories of their own, which git would record as a bare link.
  std::vector<std::string> nested_repositories;
};

bool program_scratch_name(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return core::is_home_file_lock_name(name) || util::ascii_lower(name).ends_with(".tmp");
}

// Two listings: every tracked and new path for the isolation rule, which takes a tracked file
// out of the index; then what changed (tagged by `-t`: "? " new, "C " changed, "R " deleted),
// each path staged unless the rule bundles apply too holds it back. The user's `.gitignore`
// decides what counts as new; a tracked file stays tracked whatever the rules say.
Result<PortableChanges> portable_changes(const fs::path& root,
                                         const std::vector<std::string>& roots) {
  std::vector<std::string> all = {"ls-files",           "-z", "--cached", "--others",
                                  "--exclude-standard", "--"};
  all.insert(all.end(), roots.begin(), roots.end());
  auto listed = must_run(root, all);
  if (!listed) return fail(listed.error());
  if (!git_succeeded(listed)) return fail(git_failure("git ls-files failed: ", *listed));
  std::vector<std::string> changed = {
      "ls-files", "-z", "-t", "--modified", "--deleted", "--others", "--exclude-standard", "--"};
  changed.insert(changed.end(), roots.begin(), roots.end());
  auto changes = must_run(root, changed);
  if (!changes) return fail(changes.error());
  if (!git_succeeded(changes)) return fail(git_failure("git ls-files failed: ", *changes));

  PortableChanges out;
  std::set<std::string> isolated;
  for (const auto entry : split_nul(listed->stdout_text)) {
    if (entry.empty()) continue;
    const std::string path(entry.ends_with('/') ? entry.substr(0, entry.size() - 1) : entry);
    if (core::is_in_isolated_folder(root, root / path)) isolated.emplace(entry);
  }
  std::set<std::string> seen;
  std::set<std::string> held;
  for (const auto entry : split_nul(changes->stdout_text)) {
    if (entry.size() < 3 || entry[1] != ' ') continue;
    const std::string path(entry.substr(2));
    if (!seen.insert(path).second) continue;  // a deleted file is listed as changed too
    if (isolated.contains(path) || core::is_machine_local_path(path)) {
      held.insert(path);
      continue;
    }
    // git lists a folder holding a repository of its own, and only such a folder, with a
    // trailing slash.
    if (path.ends_with('/')) {
      out.nested_repositories.push_back(path);
    } else {
      out.to_stage.push_back(path);
    }
  }
  for (const auto& path : isolated) {
    if (!path.ends_with('/')) out.isolated.push_back(path);
  }
  for (const auto& path : held) {
    if (!isolated.contains(path) && !program_scratch_name(path)) out.held_back.push_back(path);
  }
  return out;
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
  std::vector<LocalMemoryText> replaced;
  if (has_commit) {
    last = must_run(root, {"pull", "--ff-only", "origin", branch}, kGitNetworkTimeout);
    if (!last) return fail(last.error());
  } else {
    auto fetched = must_run(root, {"fetch", "origin", branch}, kGitNetworkTimeout);
    if (!fetched) return fail(fetched.error());
    if (!git_succeeded(fetched)) return fail(git_failure("git fetch failed: ", *fetched));
    auto kept = snapshot_files_replaced_by(home, "origin/" + branch);
    if (!kept) return fail(kept.error());
    replaced = std::move(kept->memories);
    if (kept->snapshot) {
      const std::string where =
          util::to_valid_utf8(fs::relative(*kept->snapshot, root).generic_string());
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
  if (!replaced.empty()) {
    auto merged = merge_local_memories(home, replaced);
    if (!merged) return fail(merged.error());
    if (!merged->empty()) {
      std::string names;
      std::vector<std::string> shown;
      for (const auto& path : *merged) {
        shown.push_back(util::to_valid_utf8(path));
        names += (names.empty() ? "" : ", ") + shown.back();
      }
      const std::string message =
          "First pull kept this machine's own memory blocks, appended "
          "to the pulled " +
          names + "; the next push shares them";
      spdlog::info("memory repository: {}", message);
      (void)mcp_log::append_mcp_log(home, mcp_log::McpLogLevel::Info, "GIT", std::nullopt, message,
                                    nlohmann::json{{"merged", shown}});
    }
  }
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
  auto changes = portable_changes(root, roots);
  if (!changes) return fail(changes.error());
  // git would carry such a folder as a bare link to a commit the remote never receives: the
  // other machines would get an empty folder. Refused before the index is touched.
  if (!changes->nested_repositories.empty()) {
    return fail(nested_repository_error(changes->nested_repositories));
  }
  // A tracked file in an isolated folder leaves the index, so that the next commit drops it.
  if (!changes->isolated.empty()) {
    std::string pathspecs;
    for (const auto& path : changes->isolated) pathspecs += ":(literal)" + path + '\0';
    auto removed = platform::run_git(root,
                                     {"rm", "--cached", "-f", "-q", "--ignore-unmatch",
                                      "--pathspec-from-file=-", "--pathspec-file-nul"},
                                     kGitLocalTimeout, {.stdin_text = std::move(pathspecs)});
    if (!removed) return fail(removed.error());
    if (!git_succeeded(removed)) return fail(git_failure("git rm failed: ", *removed));
  }
  // Path by path, so that nothing held back is ever hashed into the repository, not even as a
  // loose object, and no pathspec leads git into a folder the user's `.gitignore` holds (it
  // would refuse the whole run). A new file gone since the listing (a temporary file renamed
  // away) is simply not added.
  // A tracked file that became a folder leaves the index first: git refuses a folder as the
  // path of a file, and the files in it are new paths of their own. A folder holding a
  // repository stays the link it was.
  std::string updates;
  std::string folders;
  for (const auto& path : changes->to_stage) {
    std::error_code ec;
    const fs::path full = root / path;
    const bool folder = fs::is_directory(fs::symlink_status(full, ec)) &&
                        !util::path_exists_no_follow(full / ".git");
    (folder ? folders : updates) += path + '\0';
  }
  for (auto [args, paths] :
       {std::pair{std::vector<std::string>{"update-index", "--force-remove", "-z", "--stdin"},
                  std::move(folders)},
        std::pair{std::vector<std::string>{"update-index", "--add", "--remove", "--replace", "-z",
                                           "--stdin"},
                  std::move(updates)}}) {
    if (paths.empty()) continue;
    auto staged = platform::run_git(root, args, kGitLocalTimeout, {.stdin_text = std::move(paths)});
    if (!staged) return fail(staged.error());
    if (!git_succeeded(staged)) return fail(git_failure("git add failed: ", *staged));
  }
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
  auto pushed = run_git_push(root, branch);
  if (!pushed) return fail(pushed.error());
  if (!git_succeeded(pushed)) return fail(git_failure("git push failed: ", *pushed));
  std::string output = trimmed_stdout(*pushed);
  if (!changes->held_back.empty()) {
    // A long list is cut short in the answer; the log's entry holds every path.
    constexpr std::size_t kNamedPaths = 20;
    std::vector<std::string> shown;
    for (const auto& path : changes->held_back) shown.push_back(util::to_valid_utf8(path));
    std::string names;
    for (std::size_t i = 0; i < changes->held_back.size() && i < kNamedPaths; ++i) {
      names += (names.empty() ? "" : ", ") + shown[i];
    }
    if (changes->held_back.size() > kNamedPaths) {
      names += fmt::format(" and {} more", changes->held_back.size() - kNamedPaths);
    }
    const std::string note =
        "Held back (machine-local or secret by the memory rules; left as "
        "they are, not pushed): " +
        names;
    spdlog::warn("memory repository: {}", note);
    (void)mcp_log::append_mcp_log(home, mcp_log::McpLogLevel::Warn, "GIT", std::nullopt, note,
                                  nlohmann::json{{"held_back", shown}});
    output += (output.empty() ? "" : "\n") + note;
  }
  return GitSyncResult{"push", origin_url(root), branch, committed, std::move(output)};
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
