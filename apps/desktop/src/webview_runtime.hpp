#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "diagnostics/ui_bridge_port.hpp"
#include "ui_bridge.hpp"

namespace zorv::desktop {

// The Chromium switches that keep a hidden or covered page's timers and renderer running: the
// same list the diagnostics expect, so the two cannot drift apart.
inline constexpr const auto& kThrottlingSwitches = diagnostics::kRequiredBrowserArgs;
inline constexpr std::string_view kChromiumFlagsEnv = "QTWEBENGINE_CHROMIUM_FLAGS";

// What the web engine of the main window actually runs with, as the UI bridge reports it.
struct WebviewRuntime {
  // "disabled" while the page is held in the active lifecycle state, "suspend" otherwise.
  std::string background_throttling;
  // The Chromium switches the engine was started with: those on the application's command
  // line, then those of QTWEBENGINE_CHROMIUM_FLAGS, separated by blanks.
  std::string additional_browser_args;
};

// `app_args` are the application's arguments after the program name.
WebviewRuntime describe_webview_runtime(std::span<const std::string> app_args,
                                        std::string_view env_flags, bool page_lifecycle_active);
// Fills the two runtime flags of the window state from the observed runtime.
void apply_webview_runtime(const WebviewRuntime& runtime, UiWindowState& state);

}  // namespace zorv::desktop
