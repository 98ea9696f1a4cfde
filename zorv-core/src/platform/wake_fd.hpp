#pragma once

#include "util/unique_fd.hpp"

namespace zorv::platform {

// A descriptor another thread's poll can wait on and any thread can make readable (an
// eventfd: non-blocking, closed on exec, reading it takes every signal given since the last
// read). Holds none when the system gave none.
util::UniqueFd open_wake_fd() noexcept;

// Makes `fd` readable; safe from any thread.
void signal_wake_fd(int fd) noexcept;

}  // namespace zorv::platform
