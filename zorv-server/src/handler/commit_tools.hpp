#pragma once

#include <map>
#include <string>

#include "handler/tool_router.hpp"

namespace zorv::handler {

// Adds memory_commit, its second name tool_commit_memory, and truth_lookup.
void register_commit_tools(std::map<std::string, ToolRoute>& tools);

}  // namespace zorv::handler
