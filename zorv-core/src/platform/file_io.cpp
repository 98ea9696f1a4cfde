/*
 * Gives a handle on one open file, with reads and writes either at a given offset or at the
 * descriptor's own position. The three open functions differ in their flags alone, and each moves
 * the descriptor it gets into the handle together with the path, which is kept for error messages.
 * The read and write methods retry a call that a signal interrupted and turn other failures into
 * errors built from errno.
 */
#include "platform/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "util/database_files.hpp"

namespace zorv::platform {

namespace fs = std::filesystem;

namespace {

CoreError errno_error(const fs::path& path) {
  return CoreError::io(std::error_code(errno, std::generic_category()), path);
}

}  // namespace

// Through the one opener: the file is checked (regular, no database) before it is opened, and
// what is opened is the file that was checked. Links are followed as the paths are given.
Result<FileHandle> FileHandle::open_existing_for_write(const fs::path& path) {
  auto file =
      util::open_guarded_file(path, {.flags = O_WRONLY, .final_link = util::FinalLink::Follow});
  if (!file) return fail(file.error());
  return FileHandle(file->release(), path);
}

// O_TRUNC discards old contents as part of the open, so they are gone even if nothing is written
// afterwards.
Result<FileHandle> FileHandle::create_truncated(const fs::path& path) {
  auto file = util::open_guarded_file(
      path, {.flags = O_WRONLY | O_CREAT | O_TRUNC, .final_link = util::FinalLink::Follow});
  if (!file) return fail(file.error());
  return FileHandle(file->release(), path);
}

Result<FileHandle> FileHandle::open_for_read(const fs::path& path) {
  auto file =
      util::open_guarded_file(path, {.flags = O_RDONLY, .final_link = util::FinalLink::Follow});
  if (!file) return fail(file.error());
  return FileHandle(file->release(), path);
}

// Shrinking drops the bytes past the new end and growing adds bytes that read as zero. The
// position used by write_all and read_some does not move.
Status FileHandle::resize(std::uint64_t size) {
  if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) return fail(errno_error(path_));
  return {};
}

// pwrite leaves the descriptor's position alone, so this can be mixed with write_all. A short
// write moves both the text and the offset on: 10 bytes at offset 100 of which 4 are written leave
// 6 for offset 104.
Status FileHandle::write_at(std::string_view bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd_.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(path_));
    }
    // Without this exit, a call that makes no progress would be repeated forever.
    if (n == 0) return fail(CoreError::io("seek_write returned 0 bytes"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Status FileHandle::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(path_));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// One successful read ends the call, so fewer bytes than the buffer holds does not mean the end of
// the file. An empty buffer gives 0 as well.
Result<std::size_t> FileHandle::read_some(std::span<char> buffer) {
  while (true) {
    const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(errno_error(path_));
  }
}

Result<FileHandle::Identity> FileHandle::identity() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return fail(errno_error(path_));
  return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                  static_cast<std::uint64_t>(st.st_size)};
}

Result<std::size_t> FileHandle::read_at(std::span<char> buffer, std::uint64_t offset) {
  while (true) {
    const ssize_t n = ::pread(fd_.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(errno_error(path_));
  }
}

Status make_executable(const fs::path& path) {
  std::error_code ec;
  fs::permissions(path, fs::perms(0755), fs::perm_options::replace, ec);
  if (ec) return fail(CoreError::io(ec, path));
  return {};
}

}  // namespace zorv::platform
