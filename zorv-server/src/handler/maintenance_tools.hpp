#pragma once

#include <map>
#include <string>

#include "handler/tool_router.hpp"

namespace zorv::handler {

// Adds tool_list_persisted_memories, tool_delete_memory_doc and tool_clean_noise.
void register_maintenance_tools(std::map<std::string, ToolRoute>& tools);

}  // namespace zorv::handler
