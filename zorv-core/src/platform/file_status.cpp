#include "platform/file_status.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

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

std::expected<std::string, std::string> read_regular_file_no_follow(
    const fs::path& path, std::uint64_t max_bytes,
    const std::function<bool(const fs::path& real_path)>& inside, std::string_view refused) {
  Fd file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(errno_text());
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(errno_text());
  if (!S_ISREG(st.st_mode)) return std::unexpected("not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return std::unexpected("larger than " + std::to_string(max_bytes) + " bytes");
  }
  std::error_code ec;
  const fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(file.fd), ec);
  if (ec || !inside(real)) return std::unexpected(std::string(refused));
  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text());
    }
    if (n == 0) break;
    data.append(buffer.data(), static_cast<std::size_t>(n));
    if (data.size() > max_bytes) {
      return std::unexpected("larger than " + std::to_string(max_bytes) + " bytes");
    }
  }
  return data;
}

}  // namespace zorv::platform
