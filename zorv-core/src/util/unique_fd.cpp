/*
 * Stores the new descriptor first, then closes the old one.
 */
#include "util/unique_fd.hpp"

#include <unistd.h>

namespace zorv::util {

void UniqueFd::reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd);
  if (old >= 0 && old != fd) ::close(old);
}

}  // namespace zorv::util
