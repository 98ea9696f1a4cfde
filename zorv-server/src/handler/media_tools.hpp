#pragma once

#include <map>
#include <string>

#include "handler/tool_router.hpp"

namespace zorv::handler {

// Adds tool_digest_media and tool_compress_context.
void register_media_tools(std::map<std::string, ToolRoute>& tools);

}  // namespace zorv::handler
