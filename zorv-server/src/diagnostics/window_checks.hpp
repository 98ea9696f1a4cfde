#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "diagnostics/diagnostic_records.hpp"
#include "diagnostics/ui_bridge_port.hpp"

namespace zorv::diagnostics {

inline constexpr std::string_view kWindowConfigRelative = "apps/desktop/ui/window.conf.json";

// True for exactly "disabled" in any letter case.
bool throttling_disabled(std::string_view value);

// Bridge up, authenticated and fresh; in deep mode also a live get_state. Returns the finding
// and the health record, which the web view check reuses.
std::pair<DiagnosticCheck, UiBridgeHealth> check_ui_bridge(UiBridgeClient& client, bool deep);

// Live from the bridge when it answers, else from the window configuration file of a checkout.
DiagnosticCheck check_desktop_webview(UiBridgeClient& client, const UiBridgeHealth& health,
                                      const std::optional<std::filesystem::path>& project_root);

// <root>/apps/desktop/ui/window.conf.json when it is a regular file, else the relative path
// when it names one under the working directory.
std::optional<std::filesystem::path> find_window_config(
    const std::optional<std::filesystem::path>& project_root);

}  // namespace zorv::diagnostics
