#pragma once

// Whether a folder named by outside text (a transcript's working folder) lies in a project whose
// memory is kept apart: such text may reach no shared database, push or bundle.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"

namespace zorv::projects {

// Where the isolation marker of the project at `root` (canonical) stands, refused when that
// place lies outside the project (a link planted at `.zorv` or at the marker).
Result<std::filesystem::path> isolation_marker_place(const std::filesystem::path& root);
// Marks the project isolated: the marker written through the confined writer.
Status write_isolation_marker(const std::filesystem::path& root);
// Lifts the mark: whatever stands at `place` (`isolation_marker_place` of `root`; a link
// itself, never what it points at) removed through its folder opened down from `root`
// without following a link, so a folder swapped for a link since `place` was resolved cannot
// turn the removal onto another project's marker. The file system's refusal of the removal;
// none when it was removed or nothing stood there.
std::error_code remove_isolation_marker(const std::filesystem::path& root,
                                        const std::filesystem::path& place);

class IsolationIndex {
 public:
  // The roots that the registry marks isolated and the catalog's work_locked roots; none when
  // shared.db does not exist. Fails when the catalog cannot be read, since then nothing can be
  // told apart.
  static Result<IsolationIndex> load(const core::HomeLayout& home);
  explicit IsolationIndex(const std::vector<std::string>& roots);

  // True when `folder` (absolute) lies in an isolated project (`core::isolated_project_root`:
  // below a marker, in a worktree of a marked repository, through a link or bind mount), or
  // lies in one of the roots. A relative or empty folder names nothing and is not isolated.
  bool is_isolated(std::string_view folder);

 private:
  bool decide(const std::filesystem::path& folder) const;

  std::vector<std::filesystem::path> roots_;
  std::unordered_map<std::string, bool> known_;
};

}  // namespace zorv::projects
