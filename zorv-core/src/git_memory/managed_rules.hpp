#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error/core_error.hpp"

namespace zorv::git_memory {

// The rules no trimmed line of `file` equals, in list order (an unreadable file is empty).
std::vector<std::string> missing_managed_rules(const std::filesystem::path& file,
                                               const std::vector<std::string>& rules);
// Appends the missing rules (and the header to a blank file) and replaces the file through a
// ".tmp" sibling. Nothing to add leaves the file untouched. A file that exists but cannot be
// read fails with its I/O error rather than being replaced by the rules alone.
Status append_managed_rules(const std::filesystem::path& file,
                            const std::vector<std::string>& missing, std::string_view header);
// Regular files beneath `folder`, links neither entered nor counted; 0 for no folder.
std::uint64_t dir_size_bytes(const std::filesystem::path& folder);
// Entries beneath `folder` that are neither folders nor links; 0 for no folder.
std::uint64_t count_files(const std::filesystem::path& folder);

}  // namespace zorv::git_memory
