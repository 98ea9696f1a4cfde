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
  auto file = open_guarded_file(
      path, {.flags = O_WRONLY | O_CREAT | O_TRUNC, .final_link = FinalLink::Follow});
  if (!file) return fail(file.error());
  return write_all(file->fd(), contents, path);
}

Status create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(CoreError::io(ec, dir));
  return {};
}

Status append_file(const fs::path& path, std::string_view contents) {
  auto file = open_guarded_file(
      path, {.flags = O_WRONLY | O_CREAT | O_APPEND, .final_link = FinalLink::Follow});
  if (!file) return fail(file.error());
  // One write call keeps concurrent appenders' lines whole.
  const ssize_t n = ::write(file->fd(), contents.data(), contents.size());
  if (n < 0) return fail(errno_error(path));
  if (static_cast<std::size_t>(n) != contents.size()) {
    return fail(CoreError::io(fmt::format("{}: short append", error::lossy_path(path))));
  }
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  // read(2) directly: a stream reports a directory or a failed read as an empty file. A FIFO,
  // device or folder is refused by the opener before anything opens it.
  auto file = open_guarded_file(
      path, {.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY, .final_link = FinalLink::Follow});
  if (!file) return fail(file.error());
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(file->fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Status read_file_blocks(const fs::path& path,
                        const std::function<Status(std::string_view)>& block) {
  auto file = open_guarded_file(
      path, {.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY, .final_link = FinalLink::Follow});
  if (!file) return fail(file.error());
  std::string buf(1U << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(file->fd(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(path));
    }
    if (n == 0) return {};
    if (auto s = block(std::string_view(buf.data(), static_cast<std::size_t>(n))); !s) return s;
  }
}

Status copy_file(const fs::path& from, const fs::path& to, bool overwrite) {
  auto source = open_guarded_file(
      from, {.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY, .final_link = FinalLink::Follow});
  if (!source) return fail(source.error());
  // Truncated only once it is known not to be the source itself.
  const int flags = O_WRONLY | O_CREAT | (overwrite ? 0 : O_EXCL);
  auto dest = open_guarded_file(to, {.flags = flags, .final_link = FinalLink::Follow});
  if (!dest) return fail(dest.error());
  if (source->device() == dest->device() && source->inode() == dest->inode()) {
    return fail(
        CoreError::io(fmt::format("{}: the copy is the file itself", error::lossy_path(to))));
  }
  if (::ftruncate(dest->fd(), 0) != 0) return fail(errno_error(to));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(source->fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(from));
    }
    if (n == 0) return {};
    if (auto w = write_all(dest->fd(), std::string_view(buf, static_cast<std::size_t>(n)), to);
        !w) {
      return w;
    }
  }
}

bool path_exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace zorv::util
