/*
 * Turns scan roots into one record per repository. A serial pass over the roots collects their
 * first-level folders, a parallel walk looks for `.git` entries below those, and a second parallel
 * pass questions git in each distinct folder. Parallel jobs share no mutable result: each writes
 * only the slot of its own index, so the order of results does not depend on thread timing.
 * Grouping then merges checkouts that carry the same identity key. A folder that cannot be listed
 * is passed over without an error, so it costs its own subtree and not the scan.
 */
#include "projects/scan/scanner.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

#include "compute/compute_pool.hpp"
#include "core/isolation_marker.hpp"
#include "platform/file_status.hpp"
#include "platform/git.hpp"
#include "platform/mounts.hpp"
#include "projects/identity.hpp"
#include "projects/scope_config.hpp"
#include "util/files.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::projects::scan {

namespace fs = std::filesystem;

namespace {

// Compared with the ASCII-lowered folder name, so an entry must be lower case to match at all. The
// test also covers a scan root itself: a root named "Build" is skipped whole.
constexpr std::array<std::string_view, 29> kIgnoredNames = {"box",           "mega",
                                                            "pcloud",        "dropbox",
                                                            "my drive",      "onedrive",
                                                            "owncloud",      "nextcloud",
                                                            "iclouddrive",   "google drive",
                                                            "icloud drive",  "shared drives",
                                                            "synologydrive", "onedrive - personal",
                                                            "obj",           "bin",
                                                            ".vs",           "venv",
                                                            "dist",          ".venv",
                                                            "build",         ".idea",
                                                            "target",        ".cargo",
                                                            ".rustup",       "__pycache__",
                                                            "node_modules",  "graphify-out",
                                                            ".pytest_cache"};

// Matched against the whole path, not as prefixes: "/usr" is skipped but "/usr/src" given as a
// root is not. A walk from "/" still never reaches it, because "/usr" is not entered.
constexpr std::array<std::string_view, 16> kSystemPaths = {
    "/proc", "/sys",  "/dev", "/run",     "/boot",      "/usr",     "/bin", "/sbin",
    "/etc",  "/snap", "/tmp", "/var/lib", "/var/cache", "/var/log", "/lib", "/lib64"};

constexpr int kFindDepth = 6;
// A submodule list is a few lines; anything larger is not one.
constexpr std::uint64_t kMaxGitmodulesBytes = 1024 * 1024;
// A git query that takes longer is treated as a failed one.
constexpr std::chrono::milliseconds kGitQueryTimeout{5'000};

// Native paths are bytes that need not be UTF-8, while the ids and record fields built from them
// are text.
std::string path_text(const fs::path& p) {
  return util::to_valid_utf8(p.native());
}

// The path text without trailing separators (but "/" stays "/").
std::string without_trailing_slash(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Expects a path without a trailing slash: "/usr/" would miss the list, and the second slash of
// "/lib32/" would fail the test for a top-level folder.
bool is_system_path(const std::string& text) {
  if (std::ranges::find(kSystemPaths, text) != kSystemPaths.end()) return true;
  // /lib32, /libx32 and the like: any top-level folder whose name begins with "lib".
  return text.starts_with("/lib") && text.find('/', 1) == std::string::npos;
}

// Runs `n` jobs on a pool of `threads` workers, or on the calling thread when none can be made.
template <class Body>
void run_parallel(std::size_t threads, std::size_t n, Body&& body) {
  // Only the construction is inside the try. An exception from a job in parallel_for passes on to
  // the caller, so jobs that already ran are not repeated by the serial loop.
  std::unique_ptr<compute::ComputePool> pool;
  try {
    pool = std::make_unique<compute::ComputePool>(threads, false);
  } catch (...) {
    pool.reset();
  }
  if (pool) {
    pool->parallel_for(n, body);
  } else {
    for (std::size_t i = 0; i < n; ++i) body(i);
  }
}

// Tests for existence and not for a folder, because a linked worktree or a submodule has a `.git`
// file. An error counts as no entry.
bool has_git_entry(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(folder / ".git", ec);
}

// A folder of an isolated project other than its own root (a folder below its marker, a worktree
// of it, a bind mount into it). The project is registered, excluded, when its root is scanned;
// nothing of it is found from below.
bool is_part_of_isolated_project(const fs::path& folder) {
  const auto marked = core::isolated_project_root(folder);
  if (!marked) return false;
  std::error_code ec;
  const auto real = fs::weakly_canonical(folder, ec);
  // Without a real path the folder cannot be compared with the project root, so a marked folder is
  // then left out.
  if (ec) return true;
  // A path such as "/a/b/" keeps an empty last component after normalising and would compare
  // unequal to "/a/b". The loop below drops it and stops at "/", which has no relative part.
  fs::path own = real.lexically_normal();
  while (own.has_relative_path() && own.filename().empty()) own = own.parent_path();
  return *marked != own;
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Depth-first search that appends to `found`. The ignore test comes before the git test, so a
// repository in a folder named "build" or below an excluded path is not reported.
void walk_for_repos(const fs::path& folder, int depth, const std::vector<std::string>& excluded,
                    std::vector<fs::path>& found) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path child = it->path();
    std::error_code st_ec;
    // The status of the entry itself, not of a link's target: linked folders are skipped, so a
    // link back to a parent cannot make the walk loop.
    const auto st = it->symlink_status(st_ec);
    if (st_ec || st.type() != fs::file_type::directory) continue;
    if (is_ignored_scan_dir(child, excluded)) continue;
    if (has_git_entry(child)) {
      found.push_back(child);
      continue;
    }
    // Below an isolation marker everything is the isolated project's, repositories included.
    if (core::folder_holds_isolation_marker(child)) continue;
    // Depth 0 means the children of the starting folder. At depth 5 the test 5 + 1 < 6 fails, so
    // those children are examined but not entered, which gives six levels.
    if (depth + 1 < kFindDepth) walk_for_repos(child, depth + 1, excluded, found);
  }
}

}  // namespace

std::size_t logical_cores() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 4 : n;
}

// Rounds up: 6 cores at 95 percent give 5.7, so 6 threads; 8 cores at 0 percent are clamped to 10
// percent, give 0.8 and so 1 thread. Zero cores also give 1.
std::size_t scan_thread_count(std::size_t cores, std::uint8_t hardware_pct) {
  const double pct = clamp_hardware_pct(hardware_pct);
  const double raw = std::ceil(static_cast<double>(cores) * pct / 100.0);
  std::size_t t = 0;
  if (raw <= 0) {
    // Converting a double outside the range of the integer type is undefined behaviour, so both
    // ends are settled before the cast.
    t = 0;
  } else if (raw >= static_cast<double>(std::numeric_limits<std::size_t>::max())) {
    t = std::numeric_limits<std::size_t>::max();
  } else {
    t = static_cast<std::size_t>(raw);
  }
  return t == 0 ? 1 : std::min(t, cores);
}

std::vector<fs::path> list_fixed_drives() {
  std::vector<fs::path> out;
  for (auto& r : platform::list_fixed_drive_roots()) out.emplace_back(r);
  return out;
}

// Runs for every folder the walk meets, so the plain text tests come first and the file system is
// asked only when none of them matched.
bool is_ignored_scan_dir(const fs::path& folder, const std::vector<std::string>& excluded_paths) {
  const std::string text = path_text(folder);
  const std::string trimmed = without_trailing_slash(text);
  // The name is taken from the trimmed text, since the filename of "/data/build/" would be empty
  // and match nothing.
  const fs::path name_path = fs::path(trimmed).filename();
  const std::string& name_native = name_path.native();
  if (util::is_valid_utf8(name_native)) {
    const std::string name = util::ascii_lower(name_native);
    if (std::ranges::find(kIgnoredNames, name) != kIgnoredNames.end()) return true;
    // Catches names with a suffix, such as "OneDrive - Work", which the exact list cannot hold.
    if (name.starts_with("onedrive") || name.starts_with("google drive")) return true;
  }
  if (is_system_path(trimmed)) return true;
  const std::string lower = util::ascii_lower(text);
  for (const auto& entry : excluded_paths) {
    // A plain text prefix, not a path component: "/data/work" also covers "/data/workshop". A
    // blank entry must be skipped, because every path starts with the empty string.
    const std::string prefix = util::ascii_lower(util::trim_unicode_whitespace(entry));
    if (!prefix.empty() && lower.starts_with(prefix)) return true;
  }
  // "/" is exempt from the mount test, so it can serve as a scan root whatever it is mounted from.
  if (trimmed != "/" && !trimmed.empty()) {
    std::error_code ec;
    const auto st = fs::symlink_status(trimmed, ec);
    if (!ec) {
      if (st.type() == fs::file_type::symlink) return true;
      if (st.type() == fs::file_type::directory &&
          platform::is_pseudo_or_network_mount_point(trimmed)) {
        return true;
      }
    }
  }
  return false;
}

// Does not apply the ignore rules to `folder` itself; discover_git_repos does that before it
// queues the folder.
std::vector<fs::path> find_repos_under(const fs::path& folder,
                                       const std::vector<std::string>& excluded_paths) {
  std::vector<fs::path> found;
  if (has_git_entry(folder)) {
    found.push_back(folder);
    return found;
  }
  if (core::folder_holds_isolation_marker(folder)) return found;
  walk_for_repos(folder, 0, excluded_paths, found);
  return found;
}

std::vector<DiscoveredRepo> discover_git_repos(const std::vector<fs::path>& roots,
                                               const std::vector<std::string>& excluded_paths,
                                               std::uint8_t hardware_pct) {
  const std::size_t threads = scan_thread_count(logical_cores(), hardware_pct);
  std::vector<fs::path> root_repos;
  std::vector<fs::path> first_level;
  for (const auto& root : roots) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;
    if (is_ignored_scan_dir(root, excluded_paths)) continue;
    if (is_part_of_isolated_project(root)) continue;
    // A root that is itself a repository yields just that one and is not listed.
    if (has_git_entry(root)) {
      root_repos.push_back(root);
      continue;
    }
    if (core::folder_holds_isolation_marker(root)) continue;
    fs::directory_iterator it(root, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code d_ec;
      // This test follows links, so a link to a folder passes here and is dropped by the ignore
      // test on the next line.
      if (!fs::is_directory(it->path(), d_ec)) continue;
      if (is_ignored_scan_dir(it->path(), excluded_paths)) continue;
      first_level.push_back(it->path());
    }
  }
  // Sized before the jobs start, so no job makes the outer vector reallocate and no lock is
  // needed.
  std::vector<std::vector<fs::path>> per_folder(first_level.size());
  run_parallel(threads, first_level.size(), [&](std::size_t i) {
    per_folder[i] = find_repos_under(first_level[i], excluded_paths);
  });
  std::vector<fs::path> folders;
  for (auto& list : per_folder) folders.insert(folders.end(), list.begin(), list.end());
  folders.insert(folders.end(), root_repos.begin(), root_repos.end());
  std::vector<fs::path> distinct;
  std::vector<std::string> seen;
  for (auto& f : folders) {
    // Overlapping roots such as "/home/u" and "/home/u/src" find the same repository twice. The
    // first one stays, and paths that differ only in ASCII case count as one.
    std::string key = util::ascii_lower(path_text(f));
    if (std::ranges::find(seen, key) != seen.end()) continue;
    seen.push_back(std::move(key));
    // The walk tests only for markers on its way down. This catches a worktree or bind mount of an
    // isolated project that lies elsewhere, and runs after the duplicate test so each path is
    // checked once.
    if (is_part_of_isolated_project(f)) continue;
    distinct.push_back(f);
  }
  std::vector<DiscoveredRepo> repos(distinct.size());
  run_parallel(threads, distinct.size(),
               [&](std::size_t i) { repos[i] = detect_project_stack(distinct[i]); });
  return group_repos_by_identity(std::move(repos));
}

// Empty output and a timeout both become none; the `is_dirty` test in detect_project_stack relies
// on the former.
std::optional<std::string> git_query(const fs::path& folder, const std::vector<std::string>& args) {
  auto out = platform::run_git_capture(folder, args, kGitQueryTimeout);
  if (!out || out->empty()) return std::nullopt;
  return out;
}

// The first match wins, so order matters: a Tauri project usually has a package.json too and must
// be tested first, and a folder with both Cargo.toml and package.json is "Rust".
std::string detect_stack_label(const fs::path& folder) {
  if (path_exists(folder / "apps" / "desktop" / "src-tauri") || path_exists(folder / "src-tauri")) {
    return "Rust + Tauri";
  }
  if (is_file(folder / "Cargo.toml")) return "Rust";
  if (is_file(folder / "package.json")) {
    return is_file(folder / "tsconfig.json") ? "TypeScript / Node" : "JavaScript / Node";
  }
  if (is_file(folder / "pyproject.toml") || is_file(folder / "requirements.txt")) {
    return "Python";
  }
  if (is_file(folder / "go.mod")) return "Go";
  if (is_file(folder / "build.gradle.kts") || is_file(folder / "build.gradle")) {
    return "Android / Kotlin";
  }
  return "Git Repo";
}

std::vector<std::string> parse_gitmodules_paths(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = util::trim_unicode_whitespace(line);
    if (line.starts_with("path")) {
      // For "path = libs/a" the rest is "= libs/a" and yields "libs/a". A key such as "pathspec"
      // leaves "spec = ..." and is skipped, since no equals sign follows directly.
      auto rest = util::trim_unicode_whitespace_start(line.substr(4));
      if (rest.starts_with('=')) out.emplace_back(util::trim_unicode_whitespace(rest.substr(1)));
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

DiscoveredRepo detect_project_stack(const fs::path& folder) {
  DiscoveredRepo r;
  const std::string root_text = path_text(folder);
  const fs::path name = fs::path(without_trailing_slash(folder.native())).filename();
  r.display_name =
      !name.empty() && name != "." && name != ".." && util::is_valid_utf8(name.native())
          ? name.native()
          : std::string("repo");
  std::string slug = util::ascii_lower(r.display_name);
  std::ranges::replace(slug, ' ', '-');
  // "My App" becomes "my-app-" plus eight hex digits of the path's hash, so equally named clones
  // in different folders get different ids, and a moved repository gets a new one.
  r.project_id = slug + "-" + util::sha256_hex(root_text).substr(0, 8);
  r.active_branch = git_query(folder, {"rev-parse", "--abbrev-ref", "HEAD"});
  r.head_sha = git_query(folder, {"rev-parse", "HEAD"});
  r.last_commit_at = git_query(folder, {"log", "-1", "--format=%cI"});
  r.remote_url = git_query(folder, {"remote", "get-url", "origin"});
  std::optional<std::string> common_dir;
  if (auto common = git_query(folder, {"rev-parse", "--git-common-dir"})) {
    const fs::path p(*common);
    // Git may answer with a path relative to the folder, such as ".git". Joining it to `folder`
    // keeps it from being read against the process's working directory.
    common_dir = path_text(p.is_absolute() ? p : folder / p);
  }
  if (auto head_ref = git_query(folder, {"symbolic-ref", "refs/remotes/origin/HEAD"})) {
    // "refs/remotes/origin/main" gives "main".
    const auto slash = head_ref->rfind('/');
    r.default_branch = slash == std::string::npos ? *head_ref : head_ref->substr(slash + 1);
  } else {
    r.default_branch = r.active_branch;
  }
  // Porcelain status prints a line per change and nothing for an unchanged tree, so any output
  // means dirty. A failed or timed-out query reads as not dirty.
  r.is_dirty = git_query(folder, {"status", "--porcelain"}).has_value();
  r.root_path = root_text;
  // Must follow the queries and the root_path assignment above, because the key is computed from
  // their results.
  r.identity_key =
      git_repo_identity(r.display_name, r.remote_url, common_dir, r.head_sha, r.root_path);
  r.primary_stack = detect_stack_label(folder);
  // The repository supplies this file: a regular file of its own only, read with a cap.
  if (auto modules = platform::read_regular_file(folder / ".gitmodules", kMaxGitmodulesBytes);
      modules && util::is_valid_utf8(*modules)) {
    r.submodules = parse_gitmodules_paths(*modules);
  }
  return r;
}

std::vector<DiscoveredRepo> group_repos_by_identity(std::vector<DiscoveredRepo> repos) {
  // Sorting first makes the first record of each identity the one to keep. With "/u/app" detached
  // and "/u/app-main" on a branch, the second wins despite its longer path. The final path
  // comparison makes the choice independent of input order.
  std::ranges::stable_sort(repos, [](const DiscoveredRepo& a, const DiscoveredRepo& b) {
    const bool da = a.active_branch == "HEAD";
    const bool db = b.active_branch == "HEAD";
    if (da != db) return !da;
    if (a.root_path.size() != b.root_path.size()) return a.root_path.size() < b.root_path.size();
    return a.root_path < b.root_path;
  });
  std::map<std::string, DiscoveredRepo> kept;
  for (auto& r : repos) {
    auto it = kept.find(r.identity_key);
    if (it == kept.end()) {
      // The key is copied out first because the record that owns it is moved in the same call.
      std::string key = r.identity_key;
      kept.emplace(std::move(key), std::move(r));
      continue;
    }
    DiscoveredRepo& k = it->second;
    // Only paths are carried over from a merged record; its branch, dirty state and other facts
    // are dropped in favour of the kept one.
    append_worktree(k.worktrees, k.root_path, r.root_path);
    for (const auto& w : r.worktrees) append_worktree(k.worktrees, k.root_path, w);
  }
  std::vector<DiscoveredRepo> out;
  out.reserve(kept.size());
  for (auto& [_, r] : kept) out.push_back(std::move(r));
  // The map yields records in identity key order, and the stable sort keeps that order among equal
  // display names, so the result is repeatable.
  std::ranges::stable_sort(out, [](const DiscoveredRepo& a, const DiscoveredRepo& b) {
    return a.display_name < b.display_name;
  });
  return out;
}

}  // namespace zorv::projects::scan
