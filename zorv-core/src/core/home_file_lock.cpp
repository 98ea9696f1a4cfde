#include "core/home_file_lock.hpp"

#include <map>
#include <memory>

#include "core/home_layout.hpp"

namespace zorv::core {

void HomeFileLock::lock() {
  mutex_.lock();
  (void)file_.acquire(lock_file_);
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
