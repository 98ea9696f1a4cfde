#pragma once

#include <optional>
#include <string_view>

#include "record_kit/schema.hpp"

namespace zorv::handler {

// The tools name the record kit's templates and helpers unqualified.
using namespace record_kit;

inline constexpr std::string_view kDashboardUri = "ui://zorv/dashboard.html";
inline constexpr std::string_view kDashboardMimeType = "text/html;profile=mcp-app";

// The dashboard's entry in "resources/list".
Json dashboard_resource();
// The "resources/read" result when `uri` is exactly the dashboard's, else nothing.
std::optional<Json> read_dashboard_resource(std::string_view uri);
// The `_meta` of the tool that opens the dashboard.
Json dashboard_tool_meta();

}  // namespace zorv::handler
