#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/session_file.hpp"
#include "ui_bridge.hpp"

namespace zorv::desktop {

// The Chromium switches that keep a hidden or covered page's timers and renderer running: the
// same list the diagnostics expect, so the two cannot drift apart.
inline constexpr const auto& kThrottlingSwitches = ui_bridge::kWebviewBrowserArgs;
inline constexpr std::string_view kChromiumFlagsEnv = "QTWEBENGINE_CHROMIUM_FLAGS";
// Qt WebEngine hands the engine only the application arguments after this marker.
inline constexpr std::string_view kWebEngineArgsMarker = "--webEngineArgs";

// What the web engine of the main window actually runs with, as the UI bridge reports it.
struct WebviewRuntime {
  // "disabled" while the page is kept alive (running, or frozen out of sight and woken for every
  // command), "suspend" once it is discarded.
  std::string background_throttling;
  // The Chromium switches the engine was started with, separated by blanks.
  std::string additional_browser_args;
};

// The application's arguments (after the program name) and QTWEBENGINE_CHROMIUM_FLAGS
// (none when the variable is not set) as the engine will read them.
struct EngineLaunch {
  std::vector<std::string> app_args;
  std::optional<std::string> env_flags;
};

// Where Qt WebEngine takes the engine's switches from when it starts: the whole of
// QTWEBENGINE_CHROMIUM_FLAGS when that variable is set (the command line is then ignored),
// else the application arguments after kWebEngineArgsMarker, else none at all.
std::string engine_switches(const EngineLaunch& launch);

// Adds the missing throttling switches where the engine will read them: to the variable when
// it is set, else after the marker on the command line (adding the marker when absent).
EngineLaunch with_throttling_switches(EngineLaunch launch);

// Chromium refuses WebGL on Mesa's software rasterisers unless told to ignore its blocklist; the
// brain view needs WebGL2 there (virtual machines, Xvfb, machines without a GPU driver).
inline constexpr std::string_view kIgnoreGpuBlocklistSwitch = "--ignore-gpu-blocklist";

// Whether an OpenGL renderer string names Mesa's llvmpipe or softpipe.
bool is_software_gl_renderer(std::string_view renderer);

// Adds kIgnoreGpuBlocklistSwitch once the application exists, when its command line can no
// longer change: to the variable when it is set, else the variable is set to the switches the
// engine would have read after the marker plus this one, so nothing it read is lost.
EngineLaunch with_gpu_blocklist_ignored(EngineLaunch launch);

WebviewRuntime describe_webview_runtime(const EngineLaunch& launch, bool page_lifecycle_active);
// Fills the two runtime flags of the window state from the observed runtime.
void apply_webview_runtime(const WebviewRuntime& runtime, UiWindowState& state);

}  // namespace zorv::desktop
