#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/home_layout.hpp"

namespace zorv::desktop {

// How long a second start waits for the running desktop to take the window request: the first
// one may still be starting (its bridge comes up after the home lock is taken).
inline constexpr std::chrono::milliseconds kHandoverLimit{20'000};
// How long it then watches the running window for the focus the window manager gives it.
inline constexpr std::chrono::milliseconds kFrontLimit{3'000};

enum class Handover {
  // No bridge took the request within the limit, or the holder ended meanwhile.
  NotTaken,
  // The window was shown, but the window manager left another window in front of it.
  Shown,
  // The window was shown and has the focus.
  Fronted,
};

// Asks the `zorv-desktop` that holds `home` to show, restore and raise its window, through its
// UI bridge (the session file in the home, its token, the `focus_window` command), then reads
// the window's own flags through the same bridge, without the page, until it has the focus or
// `front_limit` passed.
// Writes nothing in the home.
Handover show_running_desktop(const core::HomeLayout& home,
                              std::chrono::milliseconds limit = kHandoverLimit,
                              std::chrono::milliseconds front_limit = kFrontLimit);

// What a second start prints after a hand-over that was taken: "Zorv is already running on this
// home (pid N): its window was brought to the front", or what kept it from the front.
std::string handed_over_message(long pid, Handover handover);

}  // namespace zorv::desktop
