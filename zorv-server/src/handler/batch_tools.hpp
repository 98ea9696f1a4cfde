#pragma once

#include <map>
#include <string>

#include "handler/tool_router.hpp"

namespace zorv::handler {

// Adds mcp_batch.
void register_batch_tools(std::map<std::string, ToolRoute>& tools);

}  // namespace zorv::handler
