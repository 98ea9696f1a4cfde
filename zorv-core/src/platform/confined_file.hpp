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

}  // namespace zorv::platform
