#pragma once

#include <filesystem>
#include <string_view>

#include "error/core_error.hpp"

namespace zorv::platform {

// Replaces `<root>/<folder>/<name>` with `contents` without letting a link redirect the write
// out of `root`. `root` must be an existing absolute directory and is never created;
// `folder` (one name) is created when missing and must be a real directory, not a link to
// one; the file is written to a temporary name opened with O_NOFOLLOW and renamed over
// `name`, so a link at `name` is replaced, not followed, and readers see the old or the new
// file whole. Config for an unusable root, Io for any other failure.
Status write_file_confined(const std::filesystem::path& root, std::string_view folder,
                           std::string_view name, std::string_view contents);

// Replaces `<root>/<relative>` with `contents` and nothing outside `root`: every folder of
// `relative` is created when missing (0755) and must be a real directory, and the file
// itself must be a regular file or absent. A link on the way or at the file is refused with a
// Config error naming the path, never followed or replaced, so that a planted link cannot
// turn the write onto another file. `root` itself is opened as given (links followed) and
// must exist; `relative` is a relative path without `.` or `..`. The file is written to a
// temporary name and renamed into place; `mode` sets its permission bits (0644 by default).
Status write_file_confined_path(const std::filesystem::path& root,
                                const std::filesystem::path& relative, std::string_view contents,
                                unsigned mode = 0644);

}  // namespace zorv::platform
