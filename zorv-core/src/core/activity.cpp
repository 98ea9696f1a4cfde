/*
 * Keeps the last activity time and the manual-sleep flag in separate atomics, so threads need no
 * lock.
 */
#include "core/activity.hpp"

#include <atomic>

#include "util/time.hpp"

namespace zorv::core {

namespace {

std::atomic<std::uint64_t> g_last_agent_activity{0};
std::atomic<bool> g_manual_sleep{false};

}  // namespace

// Activity also ends a manual sleep.
std::uint64_t record_activity() {
  const std::uint64_t now = util::unix_seconds_now();
  g_last_agent_activity.store(now);
  g_manual_sleep.store(false);
  return now;
}

// 0 until activity is first recorded.
std::uint64_t last_agent_activity() {
  return g_last_agent_activity.load();
}

bool manual_sleep() {
  return g_manual_sleep.load();
}

void set_manual_sleep(bool on) {
  g_manual_sleep.store(on);
}

}  // namespace zorv::core
