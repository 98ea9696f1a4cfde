#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace zorv::handler::records {

// The tool set the MCP server offers.
enum class McpMode : std::uint8_t { full = 0, headless = 1, visual = 2 };

std::string_view mcp_mode_name(McpMode mode);

// The tools that drive the desktop window: offered in full and visual mode, never headless.
inline constexpr std::array<std::string_view, 8> kUiTools = {
    "ui_get_state", "ui_list_targets",   "ui_navigate",     "ui_click",
    "ui_fill",      "ui_highlight_node", "ui_capture_view", "ui_focus_window"};

}  // namespace zorv::handler::records
