#pragma once

#include <atomic>
#include <cstdint>

#include "policy/power_policy.hpp"

namespace zorv::desktop {

// Whether the main window is shown, and since when it has been hidden: the desktop's own state,
// handed to the sleep policy at each evaluation. Lock-free; any thread may call any method.
class WindowVisibility {
 public:
  // `now` in Unix seconds. The hiding time is kept from the first hide of a hidden spell, so a
  // repeated hide does not restart the "hidden for long" clock.
  void set(bool visible, std::uint64_t now) noexcept {
    const bool was = visible_.exchange(visible);
    if (!visible && was) hidden_since_.store(now);
  }
  [[nodiscard]] bool visible() const noexcept { return visible_.load(); }
  [[nodiscard]] policy::WindowState state() const noexcept {
    return {.visible = visible_.load(), .hidden_since = hidden_since_.load()};
  }

 private:
  std::atomic<bool> visible_{true};
  std::atomic<std::uint64_t> hidden_since_{0};
};

}  // namespace zorv::desktop
