/*
 * Wraps an eventfd for waking a poll and a timerfd for timed sleep; callers own the descriptors
 * and pass them back as plain numbers.
 */
#include "platform/wake_fd.hpp"

#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace zorv::platform {

util::UniqueFd open_wake_fd() noexcept {
  return util::UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
}

void signal_wake_fd(int fd) noexcept {
  // An eventfd takes exactly eight bytes and adds them to its counter.
  const std::uint64_t one = 1;
  // Fails only when the counter is full, and then the descriptor is readable already.
  [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
}

util::UniqueFd open_alarm_fd() noexcept {
  return util::UniqueFd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC));
}

void set_alarm_fd(int fd, std::chrono::nanoseconds after) noexcept {
  // A zero time would disarm the timer, so zero and negative waits become 1 ns. 1,500,000,000 ns
  // splits into 1 s and 500,000,000 ns.
  const auto ns = std::max<std::int64_t>(after.count(), 1);
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  [[maybe_unused]] const int rc = ::timerfd_settime(fd, 0, &spec, nullptr);
}

bool wait_alarm_fd(int fd) noexcept {
  std::uint64_t rings = 0;
  for (;;) {
    if (::read(fd, &rings, sizeof rings) == static_cast<ssize_t>(sizeof rings)) return true;
    // A signal handler may interrupt the read; the alarm is still set, so wait again.
    if (errno != EINTR) return false;
  }
}

}  // namespace zorv::platform
