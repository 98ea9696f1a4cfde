/*
 * Computes a window's client rectangle and minimum size from plain integers, each step feeding the
 * next: room inside the frame, minimum, size, position.
 */
#include "window_fit.hpp"

#include <algorithm>

namespace zorv::desktop {

WindowFit fit_window(int wanted_width, int wanted_height, int min_width, int min_height,
                     const FitRect& area, const FitMargins& frame) {
  // At least 1, because std::clamp below needs a low bound that does not exceed the high one.
  const int room_width = std::max(1, area.width - frame.left - frame.right);
  const int room_height = std::max(1, area.height - frame.top - frame.bottom);
  WindowFit fit;
  fit.min_width = std::clamp(min_width, 1, room_width);
  fit.min_height = std::clamp(min_height, 1, room_height);
  fit.client.width = std::clamp(wanted_width, fit.min_width, room_width);
  fit.client.height = std::clamp(wanted_height, fit.min_height, room_height);
  // For an area 1000 wide at x 0, a client of 600 and borders of 5: outer width 610, client x 195
  // + 5 = 200.
  const int outer_width = fit.client.width + frame.left + frame.right;
  const int outer_height = fit.client.height + frame.top + frame.bottom;
  // Centred; on an area smaller than the frame the title bar stays on the screen.
  fit.client.x = area.x + std::max(0, (area.width - outer_width) / 2) + frame.left;
  fit.client.y = area.y + std::max(0, (area.height - outer_height) / 2) + frame.top;
  return fit;
}

}  // namespace zorv::desktop
