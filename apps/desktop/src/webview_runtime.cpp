#include "webview_runtime.hpp"

namespace zorv::desktop {

WebviewRuntime describe_webview_runtime(std::span<const std::string> app_args,
                                        std::string_view env_flags, bool page_lifecycle_active) {
  WebviewRuntime runtime;
  runtime.background_throttling = page_lifecycle_active ? "disabled" : "suspend";
  std::string& args = runtime.additional_browser_args;
  // Only switches reach the engine; plain arguments are the program's own.
  for (const auto& a : app_args) {
    if (!a.starts_with("--")) continue;
    if (!args.empty()) args += ' ';
    args += a;
  }
  if (!env_flags.empty()) {
    if (!args.empty()) args += ' ';
    args += env_flags;
  }
  return runtime;
}

void apply_webview_runtime(const WebviewRuntime& runtime, UiWindowState& state) {
  state.background_throttling_disabled = runtime.background_throttling == "disabled";
  state.webview_args_present =
      diagnostics::has_required_browser_args(runtime.additional_browser_args);
}

}  // namespace zorv::desktop
