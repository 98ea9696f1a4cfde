/*
 * Writes and removes a project's isolation marker, and decides whether a folder lies in an
 * isolated project. IsolationIndex::load gathers roots from the catalog, and the constructor keeps
 * them in comparable forms. is_isolated screens its input and remembers answers, while decide asks
 * the file system first and then compares with the roots. A remembered answer is not checked again
 * while it stays in the map, so a marker added later can go unseen by an existing index.
 */
#include "projects/isolation.hpp"

#include <algorithm>
#include <system_error>

#include "core/contained_path.hpp"
#include "core/isolation_marker.hpp"
#include "platform/confined_file.hpp"
#include "storage/catalog_ops.hpp"
#include "storage/chunk_catalog.hpp"
#include "storage/db_router.hpp"

namespace zorv::projects {

Result<std::filesystem::path> isolation_marker_place(const std::filesystem::path& root) {
  return core::resolve_contained_path(
      root, std::filesystem::path(core::kProjectFolder) / core::kIsolationMarkerName);
}

Status write_isolation_marker(const std::filesystem::path& root) {
  return platform::write_file_confined(root, core::kProjectFolder, core::kIsolationMarkerName,
                                       core::kIsolationMarkerContent);
}

std::error_code remove_isolation_marker(const std::filesystem::path& root,
                                        const std::filesystem::path& place) {
  std::error_code ec;
  // symlink_status examines the link itself, so a dangling link still counts as present and gets
  // removed.
  if (!std::filesystem::exists(std::filesystem::symlink_status(place, ec))) return {};
  const auto real_root = std::filesystem::canonical(root, ec);
  if (ec) return ec;
  // The comparison is purely textual, so place must be spelled below the canonical root. With root
  // /a/p, a place under /a/q yields a path starting with "..", which is refused.
  const auto inside = place.lexically_relative(real_root);
  if (inside.empty() || *inside.begin() == "..") {
    return std::make_error_code(std::errc::operation_not_permitted);
  }
  auto folder = platform::ConfinedFolder::open(real_root, inside.parent_path(), false);
  if (!folder) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
  return folder->remove(inside.filename().native());
}

namespace fs = std::filesystem;

namespace {

// Decisions remembered per index; a transcript names few folders, a hostile one many.
constexpr std::size_t kMaxRemembered = 1024;

// lexically_normal keeps a trailing separator as an empty last component; "/a/b/" becomes "/a/b"
// here, while "/" has no relative path and stays.
fs::path normal_form(const fs::path& p) {
  fs::path out = p.lexically_normal();
  while (out.has_relative_path() && out.filename().empty()) out = out.parent_path();
  return out;
}

// Compares whole components, so /a/bc is not in /a/b, but /a/b itself is. An empty root would
// contain everything, which is why the constructor skips empty texts.
bool lies_in(const fs::path& folder, const fs::path& root) {
  auto f = folder.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++f) {
    if (f == folder.end() || *f != *r) return false;
  }
  return true;
}

}  // namespace

Result<IsolationIndex> IsolationIndex::load(const core::HomeLayout& home) {
  auto conn = storage::open_catalog_db(home);
  if (!conn) return fail(conn.error());
  // Without roots the index still works, since decide also looks for isolation on disk.
  if (!*conn) return IsolationIndex({});
  auto roots = storage::list_isolated_roots(**conn);
  if (!roots) return fail(roots.error());
  return IsolationIndex(*roots);
}

IsolationIndex::IsolationIndex(const std::vector<std::string>& roots) {
  for (const auto& text : roots) {
    const fs::path root(text);
    if (text.empty() || !root.is_absolute()) continue;
    roots_.push_back(normal_form(root));
    std::error_code ec;
    auto real = fs::weakly_canonical(root, ec);
    if (!ec && normal_form(real) != roots_.back()) roots_.push_back(normal_form(real));
  }
}

bool IsolationIndex::decide(const fs::path& folder) const {
  if (storage::is_isolated_project(folder)) return true;
  const fs::path lexical = normal_form(folder);
  std::error_code ec;
  const auto real = fs::weakly_canonical(folder, ec);
  return std::ranges::any_of(roots_, [&](const fs::path& root) {
    return lies_in(lexical, root) || (!ec && lies_in(normal_form(real), root));
  });
}

bool IsolationIndex::is_isolated(std::string_view folder) {
  // System calls end a path at its first NUL, so such text could be checked as a different folder
  // from the one it spells.
  if (folder.empty() || folder.find('\0') != std::string_view::npos) return false;
  const fs::path given(folder);
  if (!given.is_absolute()) return false;
  const std::string key(folder);
  if (auto it = known_.find(key); it != known_.end()) return it->second;
  const bool isolated = decide(given);
  if (known_.size() >= kMaxRemembered) known_.clear();
  known_.emplace(key, isolated);
  return isolated;
}

}  // namespace zorv::projects
