#pragma once

#include <map>
#include <string>

#include "handler/tool_router.hpp"

namespace zorv::handler {

// The configuration object of tool_get_config: mode, transport, home, default project root,
// HTTPS endpoint, model mode and UI-bridge session file.
Json server_config_report(const ZorvAppState& state);

// Adds tool_get_config and tool_self_diagnose.
void register_diagnostics_tools(std::map<std::string, ToolRoute>& tools);

}  // namespace zorv::handler
