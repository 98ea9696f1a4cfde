/*
 * Turns a tool mode into its name and into a yes or no per tool; values other than headless and
 * visual count as full.
 */
#include "records/mcp_mode.hpp"

namespace zorv::records {

std::string_view mcp_mode_name(McpMode mode) {
  switch (mode) {
    case McpMode::headless:
      return "headless";
    case McpMode::visual:
      return "visual";
    default:
      return "full";
  }
}

bool mode_offers(McpMode mode, bool ui_tool) {
  switch (mode) {
    case McpMode::headless:
      return !ui_tool;
    case McpMode::visual:
      return ui_tool;
    default:
      return true;
  }
}

}  // namespace zorv::records
