#include "core/isolation_marker.hpp"

#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/file_status.hpp"
#include "platform/mounts.hpp"

namespace zorv::core {

namespace fs = std::filesystem;

namespace {

// Folders looked at above a path: no real path is this deep.
constexpr std::size_t kMaxLevels = 4096;
// A `.git` file or a `commondir` holds one path.
constexpr std::uint64_t kMaxGitPointerBytes = 8192;

fs::path normal_form(const fs::path& p) {
  fs::path out = p.lexically_normal();
  while (out.has_relative_path() && out.filename().empty()) out = out.parent_path();
  return out;
}

fs::path real_or_given(const fs::path& p) {
  std::error_code ec;
  auto real = fs::weakly_canonical(p, ec);
  return ec ? p : normal_form(real);
}

bool holds_marker(const fs::path& dir) {
  std::error_code ec;
  const auto st = fs::symlink_status(isolation_marker_path(dir), ec);
  return !ec && st.type() != fs::file_type::not_found;
}

// The first line of a small regular file (no link at its end), without its line break.
std::optional<std::string> first_line(const fs::path& file) {
  auto text = platform::read_regular_file(file, kMaxGitPointerBytes);
  if (!text) return std::nullopt;
  std::string line = text->substr(0, text->find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  if (line.empty() || line.find('\0') != std::string::npos) return std::nullopt;
  return line;
}

// When `dir` is the top of a linked worktree (its `.git` a file naming a folder whose
// `commondir` leads to a repository's `.git`), the repository's main work tree.
std::optional<fs::path> main_work_tree_of_worktree(const fs::path& dir) {
  std::error_code ec;
  if (fs::symlink_status(dir / ".git", ec).type() != fs::file_type::regular) return std::nullopt;
  auto pointer = first_line(dir / ".git");
  constexpr std::string_view kPrefix = "gitdir:";
  if (!pointer || !pointer->starts_with(kPrefix)) return std::nullopt;
  std::string named = pointer->substr(kPrefix.size());
  while (!named.empty() && named.front() == ' ') named.erase(0, 1);
  if (named.empty()) return std::nullopt;
  const fs::path git_dir = fs::canonical(dir / fs::path(named), ec);
  if (ec) return std::nullopt;
  auto common = first_line(git_dir / "commondir");
  if (!common) return std::nullopt;
  const fs::path common_dir = fs::canonical(git_dir / fs::path(*common), ec);
  if (ec || common_dir == git_dir || common_dir.filename() != ".git") return std::nullopt;
  return common_dir.parent_path();
}

// The nearest marked folder at or above `start`; with `through_git`, also a worktree's main
// work tree and the folders above it.
std::optional<fs::path> marked_above(const fs::path& start, bool through_git) {
  fs::path dir = start;
  for (std::size_t level = 0; level < kMaxLevels; ++level) {
    if (through_git) {
      if (auto main = main_work_tree_of_worktree(dir)) {
        if (auto found = marked_above(*main, false)) return found;
      }
    }
    if (holds_marker(dir)) return dir;
    if (!dir.has_relative_path()) break;
    dir = dir.parent_path();
  }
  return std::nullopt;
}

// The answers of the thread's open call scope, by the path as asked; a call asks for a few.
struct CallAnswers {
  int depth = 0;
  std::vector<std::pair<std::string, std::optional<fs::path>>> known;
};

thread_local CallAnswers call_answers;

std::optional<fs::path> work_out_root(const fs::path& path);

}  // namespace

IsolationCallScope::IsolationCallScope() {
  ++call_answers.depth;
}

IsolationCallScope::~IsolationCallScope() {
  if (--call_answers.depth == 0) call_answers.known.clear();
}

std::optional<fs::path> isolated_project_root(const fs::path& path) {
  // A relative path is not kept: it names another folder once the working folder changes.
  if (call_answers.depth == 0 || path.is_relative()) return work_out_root(path);
  for (const auto& [asked, answer] : call_answers.known) {
    if (asked == path.native()) return answer;
  }
  auto answer = work_out_root(path);
  call_answers.known.emplace_back(path.native(), answer);
  return answer;
}

namespace {

std::optional<fs::path> work_out_root(const fs::path& path) {
  if (path.empty() || path.native().find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  // The real path from the path as named: `..` after a link goes up from where the link leads.
  const fs::path real = real_or_given(absolute);
  const fs::path lexical = normal_form(absolute);
  std::vector<fs::path> names{real};
  if (lexical != real) names.push_back(lexical);
  for (const auto& name : names) {
    if (auto found = marked_above(name, true)) return real_or_given(*found);
  }
  // A folder bound elsewhere is still the folder it was bound from.
  for (const auto& name : platform::bound_source_paths(real, platform::read_mountinfo())) {
    if (auto found = marked_above(name, true)) return real_or_given(*found);
  }
  return std::nullopt;
}

}  // namespace

bool folder_holds_isolation_marker(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::symlink_status(isolation_marker_path(dir), ec).type() != fs::file_type::not_found &&
      !ec) {
    return true;
  }
  // A bare marker file: a folder of that name is not one.
  const auto bare = fs::symlink_status(dir / kIsolationMarkerName, ec);
  return !ec && bare.type() != fs::file_type::not_found && bare.type() != fs::file_type::directory;
}

}  // namespace zorv::core
