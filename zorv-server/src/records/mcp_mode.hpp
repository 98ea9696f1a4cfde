#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorv::records {

// The tool set the MCP server offers.
enum class McpMode : std::uint8_t { full = 0, headless = 1, visual = 2 };

std::string_view mcp_mode_name(McpMode mode);

// A tool the router knows, and whether it drives the desktop window (a UI tool).
struct KnownTool {
  std::string name;
  bool ui = false;
};

// Whether a mode offers a tool: full mode every tool, headless mode none of the UI tools and
// visual mode only those.
bool mode_offers(McpMode mode, bool ui_tool);

}  // namespace zorv::records
