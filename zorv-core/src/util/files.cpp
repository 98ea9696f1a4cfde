#include "util/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "util/database_files.hpp"

namespace zorv::util {

namespace fs = std::filesystem;

namespace {

std::atomic<unsigned long> g_tmp_counter{0};

CoreError errno_error(const fs::path& path) {
  return CoreError::io(std::error_code(errno, std::generic_category()), path);
}

fs::path temp_sibling(const fs::path& path) {
  const std::string ext = path.has_extension() ? path.extension().string().substr(1) : "file";
  const std::string name = fmt::format("{}.{}-{}.{}.tmp", path.stem().string(), ::getpid(),
                                       g_tmp_counter.fetch_add(1), ext);
  return path.parent_path() / name;
}

}  // namespace

Status write_all(int fd, std::string_view contents, const fs::path& path) {
  const char* p = contents.data();
  std::size_t left = contents.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(path));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

Status write_file_atomic(const fs::path& path, std::string_view contents,
                         std::optional<unsigned> mode) {
  // Renaming over a database would leave this process and every other one on different files.
  if (auto refused = refuse_database_file(path); !refused) return refused;
  const fs::path tmp = temp_sibling(path);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                        static_cast<mode_t>(mode.value_or(0644)));
  if (fd < 0) return fail(errno_error(tmp));
  if (mode) ::fchmod(fd, static_cast<mode_t>(*mode));
  auto written = write_all(fd, contents, tmp);
  if (written && ::fsync(fd) != 0) written = fail(errno_error(tmp));
  ::close(fd);
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = errno_error(path);
    ::unlink(tmp.c_str());
    return fail(std::move(err));
  }
  return {};
}

Status write_file_in_place(const fs::path& path, std::string_view contents) {
  if (auto refused = refuse_database_file(path); !refused) return refused;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno_error(path));
  auto written = write_all(fd, contents, path);
  ::close(fd);
  return written;
}

Status create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(CoreError::io(ec, dir));
  return {};
}

Status append_file(const fs::path& path, std::string_view contents) {
  if (auto refused = refuse_database_file(path); !refused) return refused;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno_error(path));
  // One write call keeps concurrent appenders' lines whole.
  const ssize_t n = ::write(fd, contents.data(), contents.size());
  const int saved = errno;
  ::close(fd);
  if (n < 0) {
    errno = saved;
    return fail(errno_error(path));
  }
  if (static_cast<std::size_t>(n) != contents.size()) {
    return fail(CoreError::io(fmt::format("{}: short append", error::lossy_path(path))));
  }
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  // read(2) directly: a stream reports a directory or a failed read as an empty file.
  // O_NONBLOCK: a FIFO put where a file was expected must not hold the caller until a writer
  // comes; it is refused below like a device or a folder.
  if (auto refused = refuse_database_file(path); !refused) return fail(refused.error());
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(errno_error(path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return fail(errno_error(path));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(CoreError::io(fmt::format("{}: not a regular file", error::lossy_path(path))));
  }
  // The path can have changed since it was examined.
  if (is_database_identity(st.st_dev, st.st_ino)) {
    ::close(fd);
    return fail(CoreError::io(database_refusal_text(path)));
  }
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      errno = err;
      return fail(errno_error(path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool path_exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace zorv::util
