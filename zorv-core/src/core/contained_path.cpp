#include "core/contained_path.hpp"

#include <iterator>
#include <optional>
#include <vector>

#include "core/ids.hpp"
#include "platform/file_status.hpp"
#include "util/files.hpp"

namespace zorv::core {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kMaxLinkDepth = 16;

// Where `path` goes on past `prefix`, when it begins with all of its names (compared as they
// are: both canonical, or `prefix` canonical and `path` as given).
std::optional<fs::path::iterator> past_prefix(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto r = prefix.begin(); r != prefix.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator of the prefix
    if (p == path.end() || *p != *r) return std::nullopt;
    ++p;
  }
  return p;
}

// Component-wise prefix test on two canonical paths.
bool is_within(const fs::path& path, const fs::path& root) {
  return past_prefix(path, root).has_value();
}

bool exists_following(const fs::path& p) {
  return platform::path_exists_following(p);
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

// What lstat says is at a path.
enum class Entry : std::uint8_t { Unknown, Link, Present };

Entry entry_no_follow(const fs::path& p) {
  std::error_code ec;
  const auto status = fs::symlink_status(p, ec);
  if (ec || !fs::exists(status)) return Entry::Unknown;
  return fs::is_symlink(status) ? Entry::Link : Entry::Present;
}

// `root` is canonical.
Result<fs::path> resolve_below(const fs::path& root, const fs::path& candidate, unsigned depth) {
  if (depth > kMaxLinkDepth) return fail(CoreError::path_containment(root, candidate));
  const bool relative = !candidate.is_absolute();
  const fs::path full = relative ? root / candidate : candidate;

  // A candidate under the root is walked from the root, whose own folders its canonical form
  // has just been read through. While every name added since the last canonical form exists
  // and is no link, `built` is itself canonical and needs no second resolution.
  fs::path built;
  auto it = full.begin();
  if (relative) {
    built = root;
    it = candidate.begin();
  } else if (auto below = past_prefix(full, root)) {
    built = root;
    it = *below;
  }
  bool canonical = true;
  const fs::path& walked = relative ? candidate : full;
  for (; it != walked.end(); ++it) {
    const fs::path& part = *it;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!built.has_relative_path()) return fail(CoreError::path_containment(root, full));
      built = built.parent_path();
      continue;
    }
    built /= part;
    const Entry entry = entry_no_follow(built);
    if (entry != Entry::Link) {
      canonical = canonical && entry == Entry::Present;
      continue;
    }

    std::error_code ec;
    const fs::path target_canon = fs::canonical(built, ec);
    if (!ec) {
      if (!is_within(target_canon, root)) {
        return fail(CoreError::path_containment(root, target_canon));
      }
      built = target_canon;
      canonical = true;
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
    for (auto rest = std::next(it); rest != walked.end(); ++rest) {
      if (!rest->empty()) next /= *rest;
    }
    return resolve_below(root, next, depth + 1);
  }

  if (canonical && !built.empty()) {
    if (!is_within(built, root)) return fail(CoreError::path_containment(root, built));
    return built;
  }
  if (exists_following(built)) {
    auto canon = canonical_io(built);
    if (!canon) return fail(canon.error());
    if (!is_within(*canon, root)) return fail(CoreError::path_containment(root, *canon));
    return *canon;
  }
  return resolve_missing_tail(root, full, built);
}

}  // namespace

Result<fs::path> resolve_contained_path(const fs::path& root, const fs::path& candidate) {
  return resolve_contained_path_at_depth(root, candidate, 0);
}

Result<fs::path> resolve_contained_path_at_depth(const fs::path& root_in, const fs::path& candidate,
                                                 unsigned depth) {
  if (depth > kMaxLinkDepth) return fail(CoreError::path_containment(root_in, candidate));
  auto canon_root = canonical_io(root_in);
  if (!canon_root) return fail(canon_root.error());
  return resolve_below(*canon_root, candidate, depth);
}

Result<fs::path> resolve_contained_path_below(const fs::path& real_root,
                                              const fs::path& candidate) {
  return resolve_below(real_root, candidate, 0);
}

Result<fs::path> skill_dir(const HomeLayout& layout, std::string_view name) {
  if (auto ok = validate_skill_name(name); !ok) return fail(ok.error());
  const fs::path skills = layout.skills_dir();
  if (auto ok = util::create_dirs(skills); !ok) return fail(ok.error());
  return resolve_contained_path(skills, fs::path(name));
}

}  // namespace zorv::core
