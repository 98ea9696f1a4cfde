#include <gtest/gtest.h>

#include <vector>

#include "window_fit.hpp"

namespace zorv::desktop {
namespace {

// The default 1220x780 and the 960x640 minimum on work areas of several sizes, the frame
// (a 23-pixel title bar, 1-pixel borders) counted.
TEST(WindowFit, TheWindowAndItsMinimumFitTheAreaWithTheFrame) {
  const FitMargins frame{1, 23, 1, 1};
  struct Case {
    FitRect area;
    FitRect client;
    int min_width;
    int min_height;
  };
  const std::vector<Case> cases = {
      // Room enough: the default, centred.
      {{0, 0, 1920, 1048}, {350, 145, 1220, 780}, 960, 640},
      // 1366x768 with a 32-pixel panel: cut to the height left, the minimum kept.
      {{0, 0, 1366, 736}, {73, 23, 1220, 712}, 960, 640},
      // 1920x1080 at scale 2 with the panel: both cut, in device-independent pixels.
      {{0, 0, 960, 524}, {1, 23, 958, 500}, 958, 500},
      // An area beside a left panel keeps its offset.
      {{100, 0, 1820, 1080}, {400, 161, 1220, 780}, 960, 640},
      // Smaller than the frame itself: one pixel, the title bar on the area.
      {{0, 0, 0, 0}, {1, 23, 1, 1}, 1, 1},
  };
  for (const Case& c : cases) {
    const WindowFit fit = fit_window(1220, 780, 960, 640, c.area, frame);
    SCOPED_TRACE(testing::Message() << c.area.width << "x" << c.area.height);
    EXPECT_EQ(fit.client.x, c.client.x);
    EXPECT_EQ(fit.client.y, c.client.y);
    EXPECT_EQ(fit.client.width, c.client.width);
    EXPECT_EQ(fit.client.height, c.client.height);
    EXPECT_EQ(fit.min_width, c.min_width);
    EXPECT_EQ(fit.min_height, c.min_height);
  }
}

}  // namespace
}  // namespace zorv::desktop
