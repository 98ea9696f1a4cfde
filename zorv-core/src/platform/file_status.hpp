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
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
// The stamp of a regular file at `path`, a final link not followed; nothing for anything else.
std::optional<FileStamp> regular_file_stamp(const std::filesystem::path& path);

// The one bounded reader of files that users, repositories, agents or transcripts supply.
// The path is examined before it is opened, so a FIFO or a device is never opened (opening a
// FIFO can block and opening a device can act on it); the open descriptor is checked again,
// since the path can change in between. Bytes are counted as they are read, never taken from
// the reported size: files under /proc report 0 and give gigabytes.
enum class OverCap : std::uint8_t {
  Refuse,    // a file with more than `max_bytes` (past `offset`) is an error
  Truncate,  // the first `max_bytes` are returned and `truncated` is set
};

struct BoundedReadOptions {
  std::uint64_t max_bytes = 0;
  // Where reading starts (a watermark into an appended file); past the end gives no bytes.
  std::uint64_t offset = 0;
  OverCap over_cap = OverCap::Refuse;
  // A final link is refused unless this is set; links in the folders on the way are followed.
  bool follow_final_link = false;
  // When set, asked about the open file's real location (as the system names it) before any
  // byte is read; a false answer gives `ReadFailure::Outside`.
  std::function<bool(const std::filesystem::path& real_path)> inside;
};

enum class ReadFailure : std::uint8_t {
  NotFound,    // nothing at the path, or a folder on the way is missing
  Link,        // the path is a link and links were refused
  NotRegular,  // a folder, FIFO, socket or device
  TooLarge,    // more than `max_bytes` with `OverCap::Refuse`
  Outside,     // `inside` said no
  Database,    // a database file of the home or of this process (read through SQLite only)
  Io,          // the system refused the open or a read
};

struct ReadError {
  ReadFailure kind = ReadFailure::Io;
  // A short reason for a log line or a reply: "not a regular file", "larger than N bytes".
  std::string reason;
};

struct BoundedRead {
  std::string bytes;
  // More bytes lay past the cap (only with `OverCap::Truncate`).
  bool truncated = false;
};

std::expected<BoundedRead, ReadError> read_bounded_file(const std::filesystem::path& path,
                                                        const BoundedReadOptions& options);
// The whole of a regular file of at most `max_bytes`, a final link refused.
std::expected<std::string, ReadError> read_regular_file(const std::filesystem::path& path,
                                                        std::uint64_t max_bytes);
// The read's failure as the core's error, naming the path.
CoreError read_error_to_core(const ReadError& error, const std::filesystem::path& path);

// Reads a regular file of at most `max_bytes` through one descriptor, refusing a final link.
// Before any byte is read, `inside` is asked about the file's real location (as the system
// names the open file); a false answer gives `refused`. Errors are short reasons for a log line.
std::expected<std::string, std::string> read_regular_file_no_follow(
    const std::filesystem::path& path, std::uint64_t max_bytes,
    const std::function<bool(const std::filesystem::path& real_path)>& inside,
    std::string_view refused);

// Why this process may not use `path` as asked (read, write; search for a folder), as the system
// words it ("Permission denied"); nothing when it may. Root passes where the owner's bits say no.
std::optional<std::string> access_refused(const std::filesystem::path& path, bool write,
                                          bool search = false);

}  // namespace zorv::platform
