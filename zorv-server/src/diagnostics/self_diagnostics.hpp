#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/home_layout.hpp"
#include "diagnostics/diagnostic_records.hpp"
#include "diagnostics/services.hpp"
#include "models/model_config.hpp"
#include "records/mcp_mode.hpp"
#include "storage/db_router.hpp"

namespace zorv::diagnostics {

// Of each offered tool, what the schema check reads.
struct ToolInfo {
  std::string name;
  std::optional<std::string> description;
  Json input_schema;
};

inline constexpr std::string_view kSchemaCheckId = "mcp_tool_schema_integrity";

// Checks the offered tools against the tools the router knows (`known`, in the order a
// missing one is reported).
DiagnosticCheck check_tool_schemas(records::McpMode mode, const std::vector<ToolInfo>& tools,
                                   const std::vector<records::KnownTool>& known);

// "Zorv self-diagnostics (<overall>): N pass, N warn, N fail (deep=<deep>)."
std::string diagnostics_summary(std::string_view overall, std::size_t pass, std::size_t warn,
                                std::size_t fail, bool deep);

// What a run reads of the server; the tool layer gathers it from its state.
struct SelfDiagnosticsTarget {
  const core::HomeLayout& home;
  // The call's project root, else the server's default one.
  const std::optional<std::filesystem::path>& project_root;
  std::filesystem::path bridge_session_file;
  records::McpMode mcp_mode = records::McpMode::full;
  // Every tool the router knows, in the order the schema check reports missing ones.
  std::vector<records::KnownTool> known_tools;
  storage::DbRouter* db = nullptr;
  models::ModelConfig model_config;
  const DiagnosticsServices& services;
};

// Runs the five checks in order on the target, the offered tools sorted by name, `deep` and
// the optional user home; logs an overall failure to the MCP log. Never fails.
SelfDiagnoseResult run_self_diagnostics(const SelfDiagnosticsTarget& target,
                                        const std::vector<ToolInfo>& tools, bool deep,
                                        const std::optional<std::filesystem::path>& user_home);

}  // namespace zorv::diagnostics
