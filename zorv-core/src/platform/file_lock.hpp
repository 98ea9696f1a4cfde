#pragma once

#include <filesystem>
#include <memory>

namespace zorv::platform {

// An exclusive lock over a whole file, held while this object lives and released by closing
// its descriptor. Every call opens the file anew, so two holders in one process exclude each
// other just as holders in two processes do.
class ExclusiveFileLock {
 public:
  ~ExclusiveFileLock();
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

  // Opens (creating, never truncating) `path` and locks it without waiting; nothing when the
  // file cannot be opened or someone else holds the lock.
  static std::unique_ptr<ExclusiveFileLock> try_acquire(const std::filesystem::path& path);

 private:
  explicit ExclusiveFileLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace zorv::platform
