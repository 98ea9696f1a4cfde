#include "core/helpers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "util/files.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kMaxLinkDepth = 16;
constexpr std::size_t kMaxIdLength = 64;
constexpr std::size_t kMaxMemoryLines = 500;
constexpr std::size_t kKeptMemoryLines = 495;

bool is_valid_id(std::string_view id) noexcept {
  if (id.empty() || id.size() > kMaxIdLength) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(id.front())) return false;
  return std::all_of(id.begin(), id.end(),
                     [&](char c) { return lower_or_digit(c) || c == '_' || c == '-'; });
}

// Component-wise prefix test on two canonical paths.
bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
    ++p;
  }
  return true;
}

bool is_symlink_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool exists_following(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

Result<fs::path> canonical_io(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return fail(CoreError::io(ec, p));
  return c;
}

// The path does not exist; anchor it at its deepest existing ancestor.
Result<fs::path> resolve_missing_tail(const fs::path& root, const fs::path& full,
                                      const fs::path& built) {
  std::vector<fs::path> names;
  fs::path current = built;
  while (true) {
    if (exists_following(current)) {
      auto canon = canonical_io(current);
      if (!canon) return fail(canon.error());
      if (!is_within(*canon, root)) return fail(CoreError::path_containment(root, full));
      fs::path result = *canon;
      for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (*it == ".") continue;
        if (*it == ".." || it->has_root_path() || it->empty()) {
          return fail(CoreError::path_containment(root, full));
        }
        result /= *it;
      }
      if (!is_within(result, root)) return fail(CoreError::path_containment(root, result));
      return result;
    }
    if (util::path_exists_no_follow(current))
      return fail(CoreError::path_containment(root, current));
    if (!current.has_filename() || !current.has_parent_path() || current.parent_path() == current) {
      return fail(CoreError::path_containment(root, full));
    }
    names.push_back(current.filename());
    current = current.parent_path();
  }
}

std::atomic<std::uint64_t> g_last_agent_activity{0};
std::atomic<bool> g_manual_sleep{false};

std::mutex g_child_pids_mutex;
std::vector<std::uint32_t> g_child_pids;

}  // namespace

Status validate_agent_id(std::string_view id) {
  if (!is_valid_id(id)) return fail(CoreError::invalid_agent_id(std::string(id)));
  return {};
}

Status validate_skill_name(std::string_view name) {
  if (!is_valid_id(name)) {
    return fail(CoreError::config(
        fmt::format("Invalid skill name '{}': must match [a-z0-9][a-z0-9_-]{{0,63}}", name)));
  }
  return {};
}

Result<fs::path> resolve_contained_path(const fs::path& root, const fs::path& candidate) {
  return resolve_contained_path_at_depth(root, candidate, 0);
}

Result<fs::path> resolve_contained_path_at_depth(const fs::path& root_in, const fs::path& candidate,
                                                 unsigned depth) {
  if (depth > kMaxLinkDepth) return fail(CoreError::path_containment(root_in, candidate));
  auto canon_root = canonical_io(root_in);
  if (!canon_root) return fail(canon_root.error());
  const fs::path& root = *canon_root;
  const fs::path full = candidate.is_absolute() ? candidate : root / candidate;

  fs::path built;
  for (auto it = full.begin(); it != full.end(); ++it) {
    const fs::path& part = *it;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!built.has_relative_path()) return fail(CoreError::path_containment(root, full));
      built = built.parent_path();
      continue;
    }
    built /= part;
    if (!is_symlink_no_follow(built)) continue;

    std::error_code ec;
    const fs::path target_canon = fs::canonical(built, ec);
    if (!ec) {
      if (!is_within(target_canon, root)) {
        return fail(CoreError::path_containment(root, target_canon));
      }
      built = target_canon;
      continue;
    }
    // A dangling link: follow its text one level and resolve the rest from there.
    const fs::path target = fs::read_symlink(built, ec);
    if (ec) return fail(CoreError::path_containment(root, built));
    fs::path next;
    if (target.is_absolute()) {
      next = target;
    } else {
      const fs::path parent = built.has_relative_path() ? built.parent_path() : fs::path();
      next = (parent.empty() ? root : parent) / target;
    }
    for (auto rest = std::next(it); rest != full.end(); ++rest) {
      if (!rest->empty()) next /= *rest;
    }
    return resolve_contained_path_at_depth(root, next, depth + 1);
  }

  if (exists_following(built)) {
    auto canon = canonical_io(built);
    if (!canon) return fail(canon.error());
    if (!is_within(*canon, root)) return fail(CoreError::path_containment(root, *canon));
    return *canon;
  }
  return resolve_missing_tail(root, full, built);
}

Result<fs::path> skill_dir(const HomeLayout& layout, std::string_view name) {
  if (auto ok = validate_skill_name(name); !ok) return fail(ok.error());
  const fs::path skills = layout.skills_dir();
  if (auto ok = util::create_dirs(skills); !ok) return fail(ok.error());
  return resolve_contained_path(skills, fs::path(name));
}

std::uint64_t estimate_tokens(std::string_view text) {
  std::uint64_t chars = 0;
  std::uint64_t words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    const util::Utf8Char d = util::decode_utf8(text, i);
    i += d.len;
    ++chars;
    if (util::is_unicode_whitespace(d.cp)) {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      ++words;
    }
  }
  const std::uint64_t by_chars = chars / 4 + (chars % 4 != 0 ? 1 : 0);
  const double by_words_f = std::ceil(static_cast<double>(words) * 1.3);
  // Saturating conversion: 2^64 itself is the first double that does not fit.
  constexpr double kU64Bound = 18446744073709551616.0;
  const std::uint64_t by_words = by_words_f >= kU64Bound ? std::numeric_limits<std::uint64_t>::max()
                                                         : static_cast<std::uint64_t>(by_words_f);
  return std::max(by_chars, by_words);
}

namespace {

bool is_list_item(std::string_view trimmed) {
  if (trimmed.starts_with("- ") || trimmed.starts_with("* ")) return true;
  const std::size_t dot = trimmed.find(". ");
  if (dot == std::string_view::npos || dot == 0) return false;
  return std::all_of(trimmed.begin(), trimmed.begin() + static_cast<std::ptrdiff_t>(dot),
                     [](char c) { return c >= '0' && c <= '9'; });
}

std::string list_item_key(std::string_view trimmed) {
  std::size_t i = 0;
  while (i < trimmed.size()) {
    const char c = trimmed[i];
    if (!((c >= '0' && c <= '9') || c == ' ' || c == '*' || c == '-' || c == '.')) break;
    ++i;
  }
  return util::ascii_lower(trimmed.substr(i));
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

}  // namespace

std::string dedupe_memory_lines(std::string_view text) {
  const std::vector<std::string_view> lines = split_lines(text);

  std::size_t body_start = 0;
  if (!lines.empty() && util::trim_unicode_whitespace(lines[0]) == "---") {
    body_start = lines.size();  // no closing line: everything is header
    for (std::size_t i = 1; i < lines.size(); ++i) {
      if (util::trim_unicode_whitespace(lines[i]) == "---") {
        body_start = i + 1;
        break;
      }
    }
  }

  std::vector<std::string> output;
  std::set<std::string> seen_headings;
  std::set<std::string> seen_items;
  bool previous_blank = false;
  for (std::size_t i = body_start; i < lines.size(); ++i) {
    const std::string_view line = util::trim_unicode_whitespace_end(lines[i]);
    const std::string_view trimmed = util::trim_unicode_whitespace(line);
    if (trimmed.empty()) {
      if (!output.empty() && !previous_blank) output.emplace_back();
      previous_blank = true;
      continue;
    }
    previous_blank = false;
    if (trimmed.starts_with('#')) {
      if (seen_headings.insert(util::ascii_lower(trimmed)).second) output.emplace_back(line);
    } else if (is_list_item(trimmed)) {
      std::string key = list_item_key(trimmed);
      if (key.empty() || seen_items.insert(std::move(key)).second) output.emplace_back(line);
    } else {
      output.emplace_back(line);
    }
  }
  while (!output.empty() && output.back().empty()) output.pop_back();

  std::vector<std::string> result(lines.begin(),
                                  lines.begin() + static_cast<std::ptrdiff_t>(body_start));
  if (!result.empty() && !output.empty()) result.emplace_back();
  result.insert(result.end(), std::make_move_iterator(output.begin()),
                std::make_move_iterator(output.end()));
  if (result.size() >= kMaxMemoryLines) result.resize(kKeptMemoryLines);

  std::string joined;
  for (const auto& l : result) {
    joined += l;
    joined += '\n';
  }
  if (joined.empty()) joined.push_back('\n');
  return joined;
}

std::uint64_t record_activity() {
  const std::uint64_t now = util::unix_seconds_now();
  g_last_agent_activity.store(now);
  g_manual_sleep.store(false);
  return now;
}

std::uint64_t last_agent_activity() {
  return g_last_agent_activity.load();
}

bool manual_sleep() {
  return g_manual_sleep.load();
}

void set_manual_sleep(bool on) {
  g_manual_sleep.store(on);
}

void track_child_pid(std::uint32_t pid) {
  std::lock_guard lock(g_child_pids_mutex);
  if (std::find(g_child_pids.begin(), g_child_pids.end(), pid) == g_child_pids.end()) {
    g_child_pids.push_back(pid);
  }
}

void untrack_child_pid(std::uint32_t pid) {
  std::lock_guard lock(g_child_pids_mutex);
  std::erase(g_child_pids, pid);
}

std::vector<std::uint32_t> tracked_child_pids() {
  std::lock_guard lock(g_child_pids_mutex);
  return g_child_pids;
}

}  // namespace zorv
