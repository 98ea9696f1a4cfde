#include "platform/log_rotation.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "util/database_files.hpp"

namespace zorv::platform {

namespace fs = std::filesystem;

namespace {

CoreError errno_error(const fs::path& path) {
  return CoreError::io(std::error_code(errno, std::generic_category()), path);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

Result<bool> rotate_file_at_size(const fs::path& path, const fs::path& rotated,
                                 std::uint64_t limit) {
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) {
    if (errno == ENOENT) return false;
    return fail(errno_error(path));
  }
  if (static_cast<std::uint64_t>(before.st_size) < limit) return false;
  if (util::is_database_identity(before.st_dev, before.st_ino)) {
    return fail(CoreError::io(util::database_refusal_text(path)));
  }

  auto opened =
      util::open_guarded(path, {.flags = O_RDONLY, .final_link = util::FinalLink::Refuse});
  if (!opened) {
    if (opened.error().kind == util::OpenFailure::NotFound) return false;  // rotated away
    return fail(util::open_error_to_core(opened.error(), path));
  }
  // The lock is held by this descriptor and goes when `opened` closes it, on return.
  const int fd = opened->fd();
  Result<bool> outcome = false;
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      outcome = fail(errno_error(path));
      break;
    }
  }
  struct stat locked {};
  struct stat current {};
  if (outcome && ::fstat(fd, &locked) == 0 && ::stat(path.c_str(), &current) == 0 &&
      same_file(locked, current) && static_cast<std::uint64_t>(locked.st_size) >= limit) {
    if (::rename(path.c_str(), rotated.c_str()) == 0) {
      outcome = true;
    } else {
      outcome = fail(errno_error(rotated));
    }
  }
  return outcome;
}

}  // namespace zorv::platform
