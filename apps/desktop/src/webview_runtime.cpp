/*
 * Works out which Chromium switches the web engine will read, adds missing ones in the place it
 * reads them from, and turns the outcome into the window state's runtime flags. The reading rule
 * lives in engine_switches, and the other functions build on it. Both functions that add switches
 * work on their own copy of the launch, so only the returned value carries the change.
 */
#include "webview_runtime.hpp"

#include <algorithm>
#include <cctype>

namespace zorv::desktop {

namespace {

void append_word(std::string& text, std::string_view word) {
  if (!text.empty()) text += ' ';
  text += word;
}

}  // namespace

std::string engine_switches(const EngineLaunch& launch) {
  // Tests whether the variable is set, not whether it has text: a set but empty one still wins and
  // yields no switches.
  if (launch.env_flags) return *launch.env_flags;
  std::string out;
  const auto marker = std::ranges::find(launch.app_args, kWebEngineArgsMarker);
  if (marker == launch.app_args.end()) return out;
  for (auto it = marker + 1; it != launch.app_args.end(); ++it) append_word(out, *it);
  return out;
}

EngineLaunch with_throttling_switches(EngineLaunch launch) {
  const std::string present = engine_switches(launch);
  const auto has = [&](std::string_view flag) {
    if (launch.env_flags) return present.find(flag) != std::string::npos;
    // Searched anew on each call, because the loop below appends to app_args and that can
    // invalidate iterators.
    const auto marker = std::ranges::find(launch.app_args, kWebEngineArgsMarker);
    return marker != launch.app_args.end() &&
           std::find(marker + 1, launch.app_args.end(), flag) != launch.app_args.end();
  };
  for (const std::string_view flag : kThrottlingSwitches) {
    if (has(flag)) continue;
    if (launch.env_flags) {
      append_word(*launch.env_flags, flag);
      continue;
    }
    if (std::ranges::find(launch.app_args, kWebEngineArgsMarker) == launch.app_args.end()) {
      launch.app_args.emplace_back(kWebEngineArgsMarker);
    }
    launch.app_args.emplace_back(flag);
  }
  return launch;
}

bool is_software_gl_renderer(std::string_view renderer) {
  std::string folded(renderer);
  // The unsigned char parameter keeps bytes above 127 from reaching tolower as negative values,
  // which is undefined.
  std::ranges::transform(folded, folded.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return folded.find("llvmpipe") != std::string::npos ||
         folded.find("softpipe") != std::string::npos;
}

EngineLaunch with_gpu_blocklist_ignored(EngineLaunch launch) {
  std::string flags = engine_switches(launch);
  // The blanks at both ends let the first and last switch match as whole words too.
  std::string padded = " " + flags + " ";
  if (padded.find(" " + std::string(kIgnoreGpuBlocklistSwitch) + " ") != std::string::npos) {
    return launch;
  }
  append_word(flags, kIgnoreGpuBlocklistSwitch);
  launch.env_flags = std::move(flags);
  return launch;
}

WebviewRuntime describe_webview_runtime(const EngineLaunch& launch, bool page_lifecycle_active) {
  WebviewRuntime runtime;
  runtime.background_throttling = page_lifecycle_active ? "disabled" : "suspend";
  runtime.additional_browser_args = engine_switches(launch);
  return runtime;
}

void apply_webview_runtime(const WebviewRuntime& runtime, UiWindowState& state) {
  state.background_throttling_disabled = runtime.background_throttling == "disabled";
  state.webview_args_present =
      ui_bridge::has_required_browser_args(runtime.additional_browser_args);
}

}  // namespace zorv::desktop
