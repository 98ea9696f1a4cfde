#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error/core_error.hpp"

// What the file system says about one path, and reads that must not be redirected by a link.
namespace zorv::platform {

// True when the path can be examined with links followed (it exists and the folders on the
// way can be searched).
bool path_exists_following(const std::filesystem::path& path);
// True when the path itself is a symbolic link.
bool is_symlink_no_follow(const std::filesystem::path& path);

// The size of the file at `path`, links followed; nothing when it cannot be examined.
std::optional<std::uint64_t> file_size(const std::filesystem::path& path);
// The bytes of the file from `offset` to its end, as far as they could be read; empty when it
// cannot be opened or `offset` cannot be reached.
std::string read_file_from(const std::filesystem::path& path, std::uint64_t offset);

// Makes `dir` a directory: when nothing is there, its parents are created and it is made with
// `mode`; an existing directory is kept as it is. Gives its permission bits.
Result<std::uint32_t> ensure_directory(const std::filesystem::path& dir, std::uint32_t mode);
// Creates the file with `contents` and `mode` unless something is already at `path` (a link
// there is neither followed nor replaced); true when this call wrote it.
Result<bool> create_file_exclusive(const std::filesystem::path& path, std::string_view contents,
                                   std::uint32_t mode);

// Identity and change stamps of a file, as the system reports them.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
};
// The stamp of a regular file at `path`, a final link not followed; nothing for anything else.
std::optional<FileStamp> regular_file_stamp(const std::filesystem::path& path);

// Reads a regular file of at most `max_bytes` through one descriptor, refusing a final link.
// Before any byte is read, `inside` is asked about the file's real location (as the system
// names the open file); a false answer gives `refused`. Errors are short reasons for a log line.
std::expected<std::string, std::string> read_regular_file_no_follow(
    const std::filesystem::path& path, std::uint64_t max_bytes,
    const std::function<bool(const std::filesystem::path& real_path)>& inside,
    std::string_view refused);

}  // namespace zorv::platform
