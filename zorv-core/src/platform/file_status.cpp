#include "platform/file_status.hpp"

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

CoreError errno_io(const fs::path& path) {
  return CoreError::io(std::error_code(errno, std::generic_category()), path);
}

std::string errno_text() {
  return std::error_code(errno, std::generic_category()).message();
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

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
  if (util::database_refusal(path)) return data;
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return data;
  if (::lseek(file.fd, static_cast<off_t>(offset), SEEK_SET) < 0) return data;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of file, or a read error: what came before it stands
    data.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return data;
}

Result<std::uint32_t> ensure_directory(const fs::path& dir, std::uint32_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (dir.has_parent_path()) {
      if (auto ok = util::create_dirs(dir.parent_path()); !ok) return fail(ok.error());
    }
    if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      return fail(errno_io(dir));
    }
    if (::stat(dir.c_str(), &st) != 0) return fail(errno_io(dir));
  }
  if (!S_ISDIR(st.st_mode)) {
    return fail(CoreError::io(std::make_error_code(std::errc::not_a_directory), dir));
  }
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
  if (::close(fd) != 0) return fail(errno_io(path));
  return true;
}

std::optional<FileStamp> regular_file_stamp(const fs::path& path) {
  struct stat st {};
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
  const int err = errno;
  const std::string text = std::error_code(err, std::generic_category()).message();
  if (err == ENOENT || err == ENOTDIR) return read_error(ReadFailure::NotFound, text);
  return read_error(ReadFailure::Io, text);
}

bool is_database(const struct stat& st) {
  return util::is_database_identity(static_cast<std::uint64_t>(st.st_dev),
                                    static_cast<std::uint64_t>(st.st_ino));
}

ReadError database_error(const fs::path& path) {
  return read_error(ReadFailure::Database, util::database_refusal_text(path));
}

std::string larger_than(std::uint64_t max_bytes) {
  return "larger than " + std::to_string(max_bytes) + " bytes";
}

}  // namespace

std::expected<BoundedRead, ReadError> read_bounded_file(const fs::path& path,
                                                        const BoundedReadOptions& options) {
  struct stat st {};
  const int examined =
      options.follow_final_link ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (examined != 0) return std::unexpected(errno_read_error());
  if (S_ISLNK(st.st_mode)) {
    return std::unexpected(read_error(ReadFailure::Link, "is a symbolic link"));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(read_error(ReadFailure::NotRegular, "not a regular file"));
  }
  // Compared before anything is opened: closing even a reader's descriptor of a database
  // file drops the locks SQLite holds on it for this whole process.
  if (is_database(st)) return std::unexpected(database_error(path));
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (!options.follow_final_link) flags |= O_NOFOLLOW;
  Fd file{::open(path.c_str(), flags)};
  if (file.fd < 0) {
    if (errno == ELOOP && !options.follow_final_link) {
      return std::unexpected(read_error(ReadFailure::Link, "is a symbolic link"));
    }
    return std::unexpected(errno_read_error());
  }
  if (::fstat(file.fd, &st) != 0) return std::unexpected(errno_read_error());
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(read_error(ReadFailure::NotRegular, "not a regular file"));
  }
  if (is_database(st)) return std::unexpected(database_error(path));
  // A file that already reports more than the cap is refused unread; the count of bytes read
  // below is what bounds the rest (files under /proc report 0).
  const auto reported = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  if (options.over_cap == OverCap::Refuse && reported > options.offset &&
      reported - options.offset > options.max_bytes) {
    return std::unexpected(read_error(ReadFailure::TooLarge, larger_than(options.max_bytes)));
  }
  if (options.inside) {
    std::error_code ec;
    const fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(file.fd), ec);
    if (ec || !options.inside(real)) {
      return std::unexpected(read_error(ReadFailure::Outside, "outside its root"));
    }
  }
  if (options.offset > 0 && ::lseek(file.fd, static_cast<off_t>(options.offset), SEEK_SET) < 0) {
    return std::unexpected(errno_read_error());
  }
  // One byte past the cap tells a file of exactly `max_bytes` from a longer one.
  const std::uint64_t want = options.max_bytes + 1;
  BoundedRead out;
  out.bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>({reported, want, 1U << 20})));
  std::array<char, 65536> buffer{};
  while (out.bytes.size() < want) {
    // Whole blocks are asked for: some files under /proc refuse reads of odd lengths. What
    // lies past `want` is dropped.
    const ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_read_error());
    }
    if (n == 0) break;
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

std::expected<std::string, ReadError> read_regular_file(const fs::path& path,
                                                        std::uint64_t max_bytes) {
  BoundedReadOptions options;
  options.max_bytes = max_bytes;
  auto read = read_bounded_file(path, options);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->bytes);
}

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
    if (read.error().kind == ReadFailure::Outside) return std::unexpected(std::string(refused));
    return std::unexpected(std::move(read.error().reason));
  }
  return std::move(read->bytes);
}

}  // namespace zorv::platform
