#pragma once

// What retrieval needs to know of the chunks a project scan cuts from repository files.

#include <cstdint>
#include <string_view>

namespace zorv::projects {

// The start of the id of every chunk a scan cuts from a repository file.
inline constexpr std::string_view kScannedChunkPrefix = "proj:";
// A larger repository file is not indexed; what a scan reads of one.
inline constexpr std::uintmax_t kMaxScannedFileBytes = 262144;

}  // namespace zorv::projects
