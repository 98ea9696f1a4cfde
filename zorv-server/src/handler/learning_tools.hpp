#pragma once

#include <map>
#include <string>

#include "handler/tool_router.hpp"

namespace zorv::handler {

// Adds the learning tools (mining, suggestions, apply, evolution, rule notes) and
// tool_reopen_guardrail.
void register_learning_tools(std::map<std::string, ToolRoute>& tools);

}  // namespace zorv::handler
