/*
 * Turns a mode into its lower-case name; a value outside the three also gives "full".
 */
#include "handler/records/mcp_mode.hpp"

namespace zorv::handler::records {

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

}  // namespace zorv::handler::records
