#pragma once

namespace zorv::desktop {

// Sizes and positions in the window system's device-independent pixels.
struct FitRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};
struct FitMargins {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

// Where a window opens and how small it may be made.
struct WindowFit {
  // The client area: position of its top-left corner and its size.
  FitRect client;
  int min_width = 0;
  int min_height = 0;
};

// The client size `wanted` and the minimum `minimum`, each cut so that the window with its
// frame (title bar and borders) fits in `area`, the part of the screen left by its panels; the
// window centred there. Neither size drops below one pixel, however small the area.
WindowFit fit_window(int wanted_width, int wanted_height, int min_width, int min_height,
                     const FitRect& area, const FitMargins& frame);

}  // namespace zorv::desktop
