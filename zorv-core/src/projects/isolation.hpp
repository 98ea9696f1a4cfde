#pragma once

// Whether a folder named by outside text (a transcript's working folder) lies in a project whose
// memory is kept apart: such text may reach no shared database, push or bundle.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"

namespace zorv::projects {

class IsolationIndex {
 public:
  // The roots that the registry marks isolated and the catalog's work_locked roots; none when
  // shared.db does not exist. Fails when the catalog cannot be read, since then nothing can be
  // told apart.
  static Result<IsolationIndex> load(const core::HomeLayout& home);
  explicit IsolationIndex(const std::vector<std::string>& roots);

  // True when `folder` (absolute) holds `.zorv/isolated` or lies below a folder that does, or
  // lies in one of the roots. A relative or empty folder names nothing and is not isolated.
  bool is_isolated(std::string_view folder);

 private:
  bool decide(const std::filesystem::path& folder) const;

  std::vector<std::filesystem::path> roots_;
  std::unordered_map<std::string, bool> known_;
};

}  // namespace zorv::projects
