#pragma once

// The log entry as a record of the record kit: the file's lines and the log tool's result
// share its description.

#include "mcp_log/mcp_log.hpp"
#include "record_kit/record.hpp"

namespace zorv::record_kit {

// A level is one of its names as a string.
template <>
struct ValueTraits<mcp_log::McpLogLevel> {
  static DecodeStatus decode(const Json& v, mcp_log::McpLogLevel& out) {
    if (!v.is_string()) return invalid_type(v, "a string");
    auto level = mcp_log::parse_mcp_log_level(v.get_ref<const std::string&>());
    if (!level) return std::unexpected(level.error().text());
    out = *level;
    return {};
  }
  static Json write(mcp_log::McpLogLevel v) { return mcp_log::mcp_log_level_name(v); }
  static const SchemaTypeInfo& type_info() {
    static const SchemaTypeInfo info{"McpLogLevel", "McpLogLevel", false, [](SchemaBuildContext&) {
                                       return Json(mcp_log::mcp_log_level_schema());
                                     }};
    return info;
  }
};

// The line's keys in field order; `tool` may be absent or null, an absent `detail` is null.
ZORV_RECORD(mcp_log::McpLogEntry, "McpLogEntry", required("timestamp", &R::timestamp),
            required("level", &R::level), required("component", &R::component),
            nullable("tool", &R::tool), required("message", &R::message),
            defaulted("detail", &R::detail, Json()));

}  // namespace zorv::record_kit
