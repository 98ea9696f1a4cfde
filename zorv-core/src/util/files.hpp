#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/core_error.hpp"

namespace zorv::util {

// File mode for secrets: owner read and write only.
inline constexpr unsigned kSecretFileMode = 0600;

// Writes `contents` to a uniquely named temporary sibling (`<stem>.<unique>.<ext>.tmp`),
// flushes it to disk and renames it over `path`, so readers see the old or the new file,
// never a torn one. `mode` sets the permission bits of the new file (default 0644 less umask).
Status write_file_atomic(const std::filesystem::path& path, std::string_view contents,
                         std::optional<unsigned> mode = std::nullopt);
// Create or truncate, write, close: for the few files that are written in place.
Status write_file_in_place(const std::filesystem::path& path, std::string_view contents);
// Writes all of `contents` to an open descriptor, resuming after short writes and EINTR;
// errors name `path`.
Status write_all(int fd, std::string_view contents, const std::filesystem::path& path);
// Creates `dir` and its missing parents; Io naming `dir` when that fails.
Status create_dirs(const std::filesystem::path& dir);
// Appends `contents` with one write(2) on an O_APPEND descriptor, creating the file.
Status append_file(const std::filesystem::path& path, std::string_view contents);
// The whole of a regular file (a FIFO, device or folder is refused without waiting on it).
// It reads to the end: files a user, a repository or an agent supplies go through
// platform::read_bounded_file instead, which caps the bytes read.
Result<std::string> read_file(const std::filesystem::path& path);
// True when the file system reports anything at `path` (without following a final link).
bool path_exists_no_follow(const std::filesystem::path& path);

}  // namespace zorv::util
