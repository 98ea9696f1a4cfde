#pragma once

#include <map>
#include <string>

#include "handler/tool_router.hpp"

namespace zorv::handler {

// Adds tool_inspect_mcp_logs, tool_audit_harnesses, tool_get_install_prompt and
// tool_set_startup_config.
void register_setup_tools(std::map<std::string, ToolRoute>& tools);

}  // namespace zorv::handler
