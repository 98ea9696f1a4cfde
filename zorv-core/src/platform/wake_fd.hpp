#pragma once

#include <chrono>

#include "util/unique_fd.hpp"

namespace zorv::platform {

// A descriptor another thread's poll can wait on and any thread can make readable (an
// eventfd: non-blocking, closed on exec, reading it takes every signal given since the last
// read). Holds none when the system gave none.
util::UniqueFd open_wake_fd() noexcept;

// Makes `fd` readable; safe from any thread.
void signal_wake_fd(int fd) noexcept;

// A one-shot alarm a thread sleeps on (a timerfd of the monotonic clock, blocking, closed on
// exec): setting it costs a system call and wakes nobody until it rings. Holds none when the
// system gave none.
util::UniqueFd open_alarm_fd() noexcept;

// Rings `fd` once `after` has passed (at least a nanosecond), replacing any earlier setting
// and forgetting a ring not yet waited for; safe from any thread.
void set_alarm_fd(int fd, std::chrono::nanoseconds after) noexcept;

// Sleeps until `fd` rings; false when it cannot be waited on.
bool wait_alarm_fd(int fd) noexcept;

}  // namespace zorv::platform
