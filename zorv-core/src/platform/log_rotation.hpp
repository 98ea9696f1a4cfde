#pragma once

#include <cstdint>
#include <filesystem>

#include "error/core_error.hpp"

namespace zorv::platform {

// Renames `path` to `rotated`, replacing any earlier one, once `path` holds at least `limit`
// bytes; gives true when this call rotated. Appenders in several threads or processes may
// call it at once: the rotation happens under an exclusive lock on the file and only while
// the path still names the file that was locked and measured, so exactly one caller rotates
// and the others go on with the fresh file. A missing file is not rotated.
Result<bool> rotate_file_at_size(const std::filesystem::path& path,
                                 const std::filesystem::path& rotated, std::uint64_t limit);

}  // namespace zorv::platform
