/*
 * Keeps a mutex-guarded list of process ids, each held once, which read_vram_status uses to
 * recognise the program's own GPU use.
 */
#include "core/child_pids.hpp"

#include <algorithm>
#include <mutex>

namespace zorv::core {

namespace {

std::mutex g_child_pids_mutex;
std::vector<std::uint32_t> g_child_pids;

}  // namespace

void track_child_pid(std::uint32_t pid) {
  std::lock_guard lock(g_child_pids_mutex);
  if (std::find(g_child_pids.begin(), g_child_pids.end(), pid) == g_child_pids.end()) {
    g_child_pids.push_back(pid);
  }
}

void untrack_child_pid(std::uint32_t pid) {
  std::lock_guard lock(g_child_pids_mutex);
  std::erase(g_child_pids, pid);
}

// Returns a copy, so callers can search it without the lock.
std::vector<std::uint32_t> tracked_child_pids() {
  std::lock_guard lock(g_child_pids_mutex);
  return g_child_pids;
}

}  // namespace zorv::core
