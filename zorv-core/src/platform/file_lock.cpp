/*
 * Holds an exclusive flock for as long as the object keeps its descriptor. The acquiring methods
 * drop an earlier lock, open the file into a local descriptor and store it only once the lock is
 * taken, so a failed attempt leaves the object holding nothing. The callers read errno straight
 * after the helpers here fail.
 */
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "util/database_files.hpp"

namespace zorv::platform {

namespace {

// Through the one opener: a lock file's name planted as a link of a database must not get a
// descriptor whose close would drop SQLite's locks on it. errno is set on failure.
util::UniqueFd open_lock_file(const std::filesystem::path& lock_file) {
  auto file = util::open_guarded(
      lock_file, {.flags = O_RDWR | O_CREAT, .mode = 0600, .final_link = util::FinalLink::Follow});
  if (!file) {
    // A refusal by the opener itself may carry no system code. EPERM stands in, since an errno of
    // 0 would read as success in the caller's error.
    errno = file.error().code != 0 ? file.error().code : EPERM;
    return {};
  }
  return util::UniqueFd(file->release());
}

int lock_fd(int fd, int operation) {
  int rc = 0;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

FileLock::~FileLock() {
  release();
}

Status FileLock::acquire(const std::filesystem::path& lock_file) {
  // The old lock has to go first: flock treats a second open of the same file as another holder,
  // so acquiring the same path twice would wait on itself forever.
  release();
  std::error_code ec;
  // An error here is not returned by itself; a folder that is still missing makes the open below
  // fail.
  std::filesystem::create_directories(lock_file.parent_path(), ec);
  util::UniqueFd fd = open_lock_file(lock_file);
  if (!fd) return fail(CoreError::io(std::error_code(errno, std::generic_category()), lock_file));
  if (lock_fd(fd.get(), LOCK_EX) != 0) {
    return fail(CoreError::io(std::error_code(errno, std::generic_category()), lock_file));
  }
  fd_ = std::move(fd);
  return {};
}

bool FileLock::try_acquire(const std::filesystem::path& lock_file) {
  release();
  util::UniqueFd fd = open_lock_file(lock_file);
  if (!fd || lock_fd(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  fd_ = std::move(fd);
  return true;
}

Result<bool> FileLock::try_acquire_or_error(const std::filesystem::path& lock_file) {
  release();
  util::UniqueFd fd = open_lock_file(lock_file);
  if (!fd) {
    return fail(CoreError::io(std::error_code(errno, std::generic_category()), lock_file));
  }
  if (lock_fd(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // With LOCK_NB this code means another holder has the lock, which is an answer and not a
    // failure.
    if (errno == EWOULDBLOCK) return false;
    return fail(CoreError::io(std::error_code(errno, std::generic_category()), lock_file));
  }
  fd_ = std::move(fd);
  return true;
}

Status FileLock::replace_contents(std::string_view text) {
  if (!fd_) return fail(CoreError::io("no lock is held"));
  // Emptied first so that no tail of a longer text remains: "67" written over "12345" would
  // otherwise leave "67345".
  if (::ftruncate(fd_.get(), 0) != 0) {
    return fail(CoreError::io(std::error_code(errno, std::generic_category())));
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n =
        ::pwrite(fd_.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(CoreError::io(std::error_code(errno, std::generic_category())));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The explicit unlock matters because a flock belongs to the open file and not to one descriptor:
// a copy inherited by a child process would keep it after a mere close.
void FileLock::release() {
  if (!fd_) return;
  ::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

}  // namespace zorv::platform
