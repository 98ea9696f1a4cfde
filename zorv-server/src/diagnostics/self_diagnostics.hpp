#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/diagnostic_records.hpp"
#include "handler/app_state.hpp"

namespace zorv::diagnostics {

// Of each offered tool, what the schema check reads.
struct ToolInfo {
  std::string name;
  std::optional<std::string> description;
  Json input_schema;
};

inline constexpr std::string_view kSchemaCheckId = "mcp_tool_schema_integrity";

DiagnosticCheck check_tool_schemas(handler::McpMode mode, const std::vector<ToolInfo>& tools);

// "Zorv self-diagnostics (<overall>): N pass, N warn, N fail (deep=<deep>)."
std::string diagnostics_summary(std::string_view overall, std::size_t pass, std::size_t warn,
                                std::size_t fail, bool deep);

// The UI bridge session file the state points at: its override, else the located one.
std::filesystem::path bridge_session_file(const handler::ZorvAppState& state);

// Runs the five checks in order on the state (its project root already replaced by the
// call's), the offered tools sorted by name, `deep` and the optional user home; logs an
// overall failure to the MCP log. Never fails.
SelfDiagnoseResult run_self_diagnostics(const handler::ZorvAppState& state,
                                        const std::vector<ToolInfo>& tools, bool deep,
                                        const std::optional<std::filesystem::path>& user_home);

}  // namespace zorv::diagnostics
