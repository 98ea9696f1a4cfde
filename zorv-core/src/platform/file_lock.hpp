#pragma once

#include <filesystem>
#include <string_view>

#include "error/core_error.hpp"
#include "util/unique_fd.hpp"

namespace zorv::platform {

// An exclusive advisory lock (flock) on a lock file, shared by every process that opens the
// same file. The lock file is created (0600) when missing and left in place afterwards, so
// that two processes never lock two different files of one name. Each acquisition opens the
// file anew, so two holders in one process exclude each other just as two processes do.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Blocks until this process holds the lock; its folder is created when missing.
  Status acquire(const std::filesystem::path& lock_file);
  // Takes the lock without waiting: false when someone else holds it or the file cannot be
  // opened.
  bool try_acquire(const std::filesystem::path& lock_file);
  // The same, telling the two refusals apart: false when someone else holds the lock, Io when
  // the file cannot be opened or locked.
  Result<bool> try_acquire_or_error(const std::filesystem::path& lock_file);
  // Replaces the lock file's contents through the held descriptor (a holder's own note, such
  // as its pid); Io when no lock is held or the write fails.
  Status replace_contents(std::string_view text);
  // Gives the lock up; nothing when none is held.
  void release();
  [[nodiscard]] bool held() const { return fd_.valid(); }

 private:
  util::UniqueFd fd_;
};

}  // namespace zorv::platform
