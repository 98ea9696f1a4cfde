#include "platform/wake_fd.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace zorv::platform {

util::UniqueFd open_wake_fd() noexcept {
  return util::UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
}

void signal_wake_fd(int fd) noexcept {
  const std::uint64_t one = 1;
  // Fails only when the counter is full, and then the descriptor is readable already.
  [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
}

}  // namespace zorv::platform
