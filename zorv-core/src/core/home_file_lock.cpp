#include "core/home_file_lock.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <thread>

#include "core/home_layout.hpp"

namespace zorv::core {

void HomeFileLock::lock() {
  mutex_.lock();
  (void)file_.acquire(lock_file_);
}

bool HomeFileLock::try_lock_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Neither flock nor every thread checker knows a timed wait: both locks are tried again, at
  // growing intervals, until the deadline.
  auto pause = std::chrono::milliseconds(1);
  const auto wait = [&] {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(5));
    return true;
  };
  while (!mutex_.try_lock()) {
    if (!wait()) return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(lock_file_.parent_path(), ec);
  for (;;) {
    auto got = file_.try_acquire_or_error(lock_file_);
    // As in `lock`, a lock file that cannot be opened leaves the mutex alone guarding.
    if (!got || *got) return true;
    if (!wait()) {
      mutex_.unlock();
      return false;
    }
  }
}

void HomeFileLock::unlock() {
  file_.release();
  mutex_.unlock();
}

HomeFileLock& home_file_lock(const std::filesystem::path& path) {
  static std::mutex map_mu;
  static std::map<std::filesystem::path, std::unique_ptr<HomeFileLock>> locks;
  // One lock per file however the caller spells its path (links in the home's path included).
  std::error_code ec;
  auto key = std::filesystem::weakly_canonical(path, ec);
  if (ec) key = path.lexically_normal();
  std::lock_guard guard(map_mu);
  auto& slot = locks[key];
  if (!slot) slot = std::make_unique<HomeFileLock>(home_file_lock_path(key));
  return *slot;
}

}  // namespace zorv::core
