#pragma once

#include <map>
#include <string>

#include "handler/tool_router.hpp"

namespace zorv::handler {

// Adds loop_checkpoint and guardrail_verify.
void register_guardrail_tools(std::map<std::string, ToolRoute>& tools);

}  // namespace zorv::handler
