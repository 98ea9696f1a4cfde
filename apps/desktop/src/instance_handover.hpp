#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/home_layout.hpp"

namespace zorv::desktop {

// How long a second start waits for the running desktop to take the window request: the first
// one may still be starting (its bridge comes up after the home lock is taken).
inline constexpr std::chrono::milliseconds kHandoverLimit{20'000};

// Asks the `zorv-desktop` that holds `home` to show, restore and raise its window, through its
// UI bridge (the session file in the home, its token, the `focus_window` command). True once
// the window was shown; false when no bridge took the request within `limit` or the holder
// ended meanwhile. Writes nothing in the home.
bool show_running_desktop(const core::HomeLayout& home,
                          std::chrono::milliseconds limit = kHandoverLimit);

// "Zorv is already running on this home (pid N): its window was brought to the front".
std::string handed_over_message(long pid);

}  // namespace zorv::desktop
