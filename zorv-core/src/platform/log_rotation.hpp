#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "error/core_error.hpp"
#include "platform/confined_file.hpp"

namespace zorv::platform {

// Renames `path` to `rotated`, replacing any earlier one, once `path` holds at least `limit`
// bytes; gives true when this call rotated. Appenders in several threads or processes may
// call it at once: the rotation happens under an exclusive lock on the file and only while
// the path still names the file that was locked and measured, so exactly one caller rotates
// and the others go on with the fresh file. A missing file is not rotated.
Result<bool> rotate_file_at_size(const std::filesystem::path& path,
                                 const std::filesystem::path& rotated, std::uint64_t limit);

// Appends `line` to the log at `path` in one write (links followed, as the guarded opener
// checks them), rotating it first once it holds `rotation.limit` bytes (rotate_file_at_size, to
// its name with the suffix added). The log is held open between calls, a few logs at most, the
// least recently used closed first: a line costs a look at the path and the write. Other
// threads and processes may append, rotate, replace or remove the file at any time: the held
// file is written only while the path still names it, otherwise the path is opened again
// (creating `folder` first when nothing is there), so each line lands whole in the file the
// path names as it is written.
Status append_to_held_log(const std::filesystem::path& path, std::string_view line,
                          AppendRotation rotation, const std::filesystem::path& folder);

}  // namespace zorv::platform
