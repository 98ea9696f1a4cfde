#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace zorv::platform {

FileLock::~FileLock() {
  release();
}

Status FileLock::acquire(const std::filesystem::path& lock_file) {
  release();
  std::error_code ec;
  std::filesystem::create_directories(lock_file.parent_path(), ec);
  int fd = -1;
  do {
    fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return fail(CoreError::io(std::error_code(errno, std::generic_category()), lock_file));
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    return fail(CoreError::io(std::error_code(err, std::generic_category()), lock_file));
  }
  fd_ = fd;
  return {};
}

void FileLock::release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace zorv::platform
