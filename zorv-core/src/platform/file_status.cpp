/*
 * Answers questions about a path (existence, size, stamp, access), creates folders and files, and
 * reads files under a byte limit. The bounded reads share one route: open_for_bounded_read has the
 * guarded opener check and open the file, refuses early on the reported size where asked, and
 * seeks to the offset; the caller then counts bytes as they arrive. read_bounded_file collects
 * them in a string, stream_bounded_file hands them on in pieces, and the two read_regular_file
 * variants are thin wrappers over the former. Failures travel as a ReadError, which
 * read_error_to_core converts for callers that use the core's error type.
 */
#include "platform/file_status.hpp"
#include "platform/file_stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "util/database_files.hpp"
#include "util/files.hpp"

namespace zorv::platform {

namespace fs = std::filesystem;

namespace {

std::int64_t nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Must be called right after the failing system call, before anything else can change errno.
CoreError errno_io(const fs::path& path) {
  return CoreError::io(std::error_code(errno, std::generic_category()), path);
}

std::string errno_text() {
  return std::error_code(errno, std::generic_category()).message();
}

}  // namespace

// A link whose target is missing counts as absent, because stat looks at the target.
bool path_exists_following(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_symlink_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::optional<std::uint64_t> file_size(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::string read_file_from(const fs::path& path, std::uint64_t offset) {
  std::string data;
  auto file = util::open_guarded(
      path, {.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY, .final_link = util::FinalLink::Follow});
  if (!file) return data;
  // Seeking past the end succeeds, and the first read then gives 0 bytes, so an offset beyond the
  // file yields an empty string.
  if (::lseek(file->fd(), static_cast<off_t>(offset), SEEK_SET) < 0) return data;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t n = ::read(file->fd(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of file, or a read error: what came before it stands
    data.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return data;
}

// The result comes from stat and not from `mode`, since mkdir applies the process's umask: asking
// for 0777 under a umask of 022 gives 0755.
Result<std::uint32_t> ensure_directory(const fs::path& dir, std::uint32_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (dir.has_parent_path()) {
      if (auto ok = util::create_dirs(dir.parent_path()); !ok) return fail(ok.error());
    }
    // EEXIST is accepted because another process may have made the directory since the stat above.
    // The second stat then reads what is really there.
    if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      return fail(errno_io(dir));
    }
    if (::stat(dir.c_str(), &st) != 0) return fail(errno_io(dir));
  }
  // Catches a file that stood at the path from the start as well as one that appeared just before
  // mkdir. A link to a directory passes, as stat follows it.
  if (!S_ISDIR(st.st_mode)) {
    return fail(CoreError::io(std::make_error_code(std::errc::not_a_directory), dir));
  }
  // Keeps the permission bits with setuid, setgid and sticky, and drops the file type: 040755
  // becomes 0755.
  return static_cast<std::uint32_t>(st.st_mode & 07777);
}

Result<bool> create_file_exclusive(const fs::path& path, std::string_view contents,
                                   std::uint32_t mode) {
  // O_EXCL: whatever appears at the path between a caller's check and the open is kept as well.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(mode));
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return fail(errno_io(path));
  }
  if (auto written = util::write_all(fd, contents, path); !written) {
    ::close(fd);
    return fail(written.error());
  }
  // Some file systems report a failed write only at close, so its result decides whether the file
  // counts as written.
  if (::close(fd) != 0) return fail(errno_io(path));
  return true;
}

std::optional<FileStamp> regular_file_stamp(const fs::path& path) {
  struct stat st {};
  // lstat looks at the link itself, so a link to a regular file gives no stamp.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(st.st_dev),
                   static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::uint32_t>(st.st_mode),
                   nanoseconds(st.st_mtim),
                   nanoseconds(st.st_ctim)};
}

namespace {

ReadError read_error(ReadFailure kind, std::string reason) {
  return ReadError{kind, std::move(reason)};
}

ReadError errno_read_error() {
  // Copied before the message is built, since making the string could change errno and the choice
  // below depends on it.
  const int err = errno;
  const std::string text = std::error_code(err, std::generic_category()).message();
  if (err == ENOENT || err == ENOTDIR) return read_error(ReadFailure::NotFound, text);
  return read_error(ReadFailure::Io, text);
}

// Carries the opener's reason over unchanged and maps its kind to the matching read failure.
// Exists has no counterpart among the read failures and becomes Io.
ReadError from_open_error(const util::OpenError& error) {
  switch (error.kind) {
    case util::OpenFailure::NotFound:
      return read_error(ReadFailure::NotFound, error.reason);
    case util::OpenFailure::Link:
      return read_error(ReadFailure::Link, error.reason);
    case util::OpenFailure::NotRegular:
      return read_error(ReadFailure::NotRegular, error.reason);
    case util::OpenFailure::Database:
      return read_error(ReadFailure::Database, error.reason);
    case util::OpenFailure::Outside:
      return read_error(ReadFailure::Outside, error.reason);
    case util::OpenFailure::Exists:
    case util::OpenFailure::Io:
      break;
  }
  return read_error(ReadFailure::Io, error.reason);
}

std::string larger_than(std::uint64_t max_bytes) {
  return "larger than " + std::to_string(max_bytes) + " bytes";
}

// The file the options name, through the guarded opener, placed at `options.offset`. The opener
// checks the file before it opens it, and opens the very file it checked: a FIFO or device is
// never opened, and a database never gets a descriptor whose close would drop the locks SQLite
// holds on it for this whole process. A file that already reports more than the cap past the
// offset is refused unread when `refuse_over_cap`; the count of bytes read is what bounds the
// rest (files under /proc report 0).
std::expected<util::GuardedFile, ReadError> open_for_bounded_read(const fs::path& path,
                                                                  const BoundedReadOptions& options,
                                                                  bool refuse_over_cap) {
  auto opened = util::open_guarded(
      path,
      {.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY,
       .final_link = options.follow_final_link ? util::FinalLink::Follow : util::FinalLink::Refuse,
       .inside = options.inside});
  if (!opened) return std::unexpected(from_open_error(opened.error()));
  const std::uint64_t reported = opened->size();
  // The first test keeps the unsigned subtraction from wrapping when the offset lies past the end.
  // With 150 bytes reported, an offset of 100 and a cap of 40, the 50 bytes left exceed the cap
  // and the file is refused.
  if (refuse_over_cap && reported > options.offset &&
      reported - options.offset > options.max_bytes) {
    return std::unexpected(read_error(ReadFailure::TooLarge, larger_than(options.max_bytes)));
  }
  if (options.offset > 0 &&
      ::lseek(opened->fd(), static_cast<off_t>(options.offset), SEEK_SET) < 0) {
    return std::unexpected(errno_read_error());
  }
  return std::move(*opened);
}

}  // namespace

std::expected<BoundedRead, ReadError> read_bounded_file(const fs::path& path,
                                                        const BoundedReadOptions& options) {
  // With Truncate a large reported size is no reason to refuse, as the first `max_bytes` are still
  // wanted.
  auto opened = open_for_bounded_read(path, options, options.over_cap == OverCap::Refuse);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const util::GuardedFile& file = *opened;
  const std::uint64_t reported = file.size();
  // One byte past the cap tells a file of exactly `max_bytes` from a longer one.
  const std::uint64_t want = options.max_bytes + 1;
  BoundedRead out;
  // The reported size is only a hint for the first allocation, held to 1 MiB so that a huge file
  // or cap does not claim memory up front. The string grows past it when needed.
  out.bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>({reported, want, 1U << 20})));
  std::array<char, 65536> buffer{};
  while (out.bytes.size() < want) {
    // Whole blocks are asked for: some files under /proc refuse reads of odd lengths. What
    // lies past `want` is dropped.
    const ssize_t n = ::read(file.fd(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_read_error());
    }
    if (n == 0) break;
    // For a cap of 100, `want` is 101: a first block of 65536 bytes keeps 101 of them, which ends
    // the loop and shows that the file is too long. Truncate then cuts the result back to 100.
    const std::uint64_t keep =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(n), want - out.bytes.size());
    out.bytes.append(buffer.data(), static_cast<std::size_t>(keep));
  }
  if (out.bytes.size() > options.max_bytes) {
    if (options.over_cap == OverCap::Refuse) {
      return std::unexpected(read_error(ReadFailure::TooLarge, larger_than(options.max_bytes)));
    }
    out.bytes.resize(static_cast<std::size_t>(options.max_bytes));
    out.truncated = true;
  }
  return out;
}

std::expected<void, ReadError> stream_bounded_file(
    const fs::path& path, const BoundedReadOptions& options,
    const std::function<bool(std::string_view piece, bool last)>& block) {
  // Passing true refuses an oversized file whatever `over_cap` says, before `block` has seen a
  // byte if the reported size already shows it.
  auto opened = open_for_bounded_read(path, options, true);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const util::GuardedFile& file = *opened;
  std::array<char, 65536> buffer{};
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(file.fd(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_read_error());
    }
    total += static_cast<std::uint64_t>(n);
    // Checked before the piece is handed over, so `block` never receives bytes beyond the cap.
    // Pieces delivered earlier are not taken back, so a caller must be ready for TooLarge after
    // some output.
    if (total > options.max_bytes) {
      return std::unexpected(read_error(ReadFailure::TooLarge, larger_than(options.max_bytes)));
    }
    // At the end of the file `block` gets one empty piece with `last` set, and its answer no
    // longer matters; an empty file gives just this call. When `block` stops earlier, the result
    // is still success but no final call follows.
    if (!block(std::string_view(buffer.data(), static_cast<std::size_t>(n)), n == 0) || n == 0) {
      return {};
    }
  }
}

std::expected<std::string, ReadError> read_regular_file(const fs::path& path,
                                                        std::uint64_t max_bytes) {
  // The defaults of the options do the rest: start at 0, refuse a file over the cap and refuse a
  // final link. The truncated flag therefore needs no check here.
  BoundedReadOptions options;
  options.max_bytes = max_bytes;
  auto read = read_bounded_file(path, options);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->bytes);
}

// NotFound becomes a system error code, so callers can tell a missing file from other failures
// without reading text. A database refusal passes its reason on as it stands, and the others get
// the path in front, as in "/a/b: larger than 100 bytes".
CoreError read_error_to_core(const ReadError& error, const fs::path& path) {
  if (error.kind == ReadFailure::NotFound) {
    return CoreError::io(std::make_error_code(std::errc::no_such_file_or_directory), path);
  }
  if (error.kind == ReadFailure::Database) return CoreError::io(error.reason);
  return CoreError::io(path.string() + ": " + error.reason);
}

std::expected<std::string, std::string> read_regular_file_no_follow(
    const fs::path& path, std::uint64_t max_bytes,
    const std::function<bool(const fs::path& real_path)>& inside, std::string_view refused) {
  BoundedReadOptions options;
  options.max_bytes = max_bytes;
  options.inside = inside;
  auto read = read_bounded_file(path, options);
  if (!read) {
    // Only a refusal by `inside` is replaced by the caller's wording; the other failures keep the
    // reader's own reason.
    if (read.error().kind == ReadFailure::Outside) return std::unexpected(std::string(refused));
    return std::unexpected(std::move(read.error().reason));
  }
  return std::move(read->bytes);
}

std::optional<std::string> access_refused(const std::filesystem::path& path, bool write,
                                          bool search) {
  // Read access is part of every question, and one missing right refuses the whole: asking with
  // `write` on a read-only file gives a reason even though it could be read.
  const int mode = R_OK | (write ? W_OK : 0) | (search ? X_OK : 0);
  if (::access(path.c_str(), mode) == 0) return std::nullopt;
  return std::error_code(errno, std::generic_category()).message();
}

}  // namespace zorv::platform
