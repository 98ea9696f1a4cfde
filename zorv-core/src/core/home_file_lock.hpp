#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>

#include "platform/file_lock.hpp"

namespace zorv::core {

// The lock of one home file that several calls read, change and rewrite (manifest pins,
// suggestions, lessons, custom agents, markdown memory blocks). It serialises the threads of
// this process with a mutex and the processes on the same home (the desktop program and a
// stdio server) with flock on `.<file>.zorv-lock` beside it, so no one loses another's update.
// Hold it around the read and the rewrite: `std::lock_guard lock(home_file_lock(path));`.
class HomeFileLock {
 public:
  explicit HomeFileLock(std::filesystem::path lock_file) : lock_file_(std::move(lock_file)) {}
  // Takes the mutex, then the file lock. A lock file that cannot be opened (a home that
  // cannot be written) leaves the mutex alone guarding, as the rewrite will fail anyway.
  void lock();
  // `lock` with a deadline: false, holding nothing, when the lock was not had within `timeout`.
  bool try_lock_for(std::chrono::milliseconds timeout);
  void unlock();

 private:
  std::mutex mutex_;
  std::filesystem::path lock_file_;
  platform::FileLock file_;
};

HomeFileLock& home_file_lock(const std::filesystem::path& path);

}  // namespace zorv::core
