#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webview_runtime.hpp"

namespace zorv::desktop {
namespace {

TEST(WebviewRuntime, ReportsTheSwitchesAndLifecycleTheEngineRunsWith) {
  const std::vector<std::string> args = {"--hidden-tray", "positional",
                                         "--disable-background-timer-throttling",
                                         "--disable-renderer-backgrounding"};
  struct Case {
    std::string env;
    bool active;
    std::string args;
    bool throttling_disabled;
    bool args_present;
  };
  const std::vector<Case> cases = {
      // The third switch arrives through the environment.
      {"--disable-backgrounding-occluded-windows --ignore-gpu-blocklist", true,
       "--hidden-tray --disable-background-timer-throttling --disable-renderer-backgrounding "
       "--disable-backgrounding-occluded-windows --ignore-gpu-blocklist",
       true, true},
      // Without it the page's timers may still be throttled; a frozen page is reported so.
      {"", false,
       "--hidden-tray --disable-background-timer-throttling --disable-renderer-backgrounding",
       false, false},
  };
  for (const auto& c : cases) {
    const auto runtime = describe_webview_runtime(args, c.env, c.active);
    EXPECT_EQ(runtime.additional_browser_args, c.args);
    EXPECT_EQ(runtime.background_throttling, c.active ? "disabled" : "suspend");
    UiWindowState state;
    apply_webview_runtime(runtime, state);
    EXPECT_EQ(state.background_throttling_disabled, c.throttling_disabled);
    EXPECT_EQ(state.webview_args_present, c.args_present);
  }
}

}  // namespace
}  // namespace zorv::desktop
