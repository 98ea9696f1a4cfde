/*
 * Registers four setup and diagnostics tools: reading the MCP log, auditing agent configurations,
 * building an install prompt and setting login startup. Each tool pairs a parameter struct, whose
 * record description gives argument names and defaults, with a small handler that takes the home
 * directory from the server's state and hands the work to another module. Handlers return the
 * outcome as a structured result, and the three whose work can fail first map a core error to an
 * MCP error.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "autostart/autostart.hpp"
#include "handler/diagnostics_tools.hpp"
#include "handler/tool_entry.hpp"
#include "harnesses/audit.hpp"
#include "harnesses/install_prompt.hpp"
#include "harnesses/targets.hpp"
#include "mcp_log/mcp_log_records.hpp"
#include "util/unicode_space.hpp"

namespace zorv::handler {

// The initial values repeat the defaults in the record description below, so a changed default has
// to be changed in both places and in the argument's help text.
struct ToolInspectLogsParams {
  std::uint64_t limit = 50;
  std::string level = "warn";
};

// The reply carries the requested level beside the entries, so a caller can tell which filter
// produced them.
struct ToolInspectLogsResult {
  std::uint64_t count = 0;
  std::string level;
  std::vector<mcp_log::McpLogEntry> entries;
};

struct ToolAuditHarnessesParams {
  std::optional<std::string> user_home;
  std::optional<std::string> project_root;
};

struct ToolGetInstallPromptParams {
  std::string mode = "full";
};

// hidden_tray repeats its record default, but enabled is a required argument, so its false here
// does not stand in for an omitted one.
struct ToolSetStartupConfigParams {
  bool enabled = false;
  bool hidden_tray = true;
};

}  // namespace zorv::handler

namespace zorv::record_kit {

ZORV_RECORD(handler::ToolInspectLogsParams, "ToolInspectLogsParams",
            defaulted("limit", &R::limit, std::uint64_t{50},
                      "Maximum number of log entries to return (default: 50, max: 500)."),
            defaulted("level", &R::level, std::string("warn"),
                      "Minimum severity filter: \"warn\" (default), \"error\", or \"all\"."));

ZORV_RECORD(handler::ToolInspectLogsResult, "ToolInspectLogsResult", required("count", &R::count),
            required("level", &R::level), required("entries", &R::entries));

// Both arguments are optional, so an empty object is a valid call; run_audit_harnesses then passes
// no home override and lets resolve_project_root settle the root.
ZORV_RECORD(handler::ToolAuditHarnessesParams, "ToolAuditHarnessesParams",
            path_field(optional("user_home", &R::user_home,
                                "Optional user home directory override.")),
            path_field(optional("project_root", &R::project_root,
                                "Optional project root path to check workspace "
                                "`.agents/mcp_config.json` and `.cursor/mcp.json`.")));

// The mode is plain text with no check in the record description or the handler;
// build_universal_install_prompt receives it as the caller wrote it.
ZORV_RECORD(
    handler::ToolGetInstallPromptParams, "ToolGetInstallPromptParams",
    defaulted("mode", &R::mode, std::string("full"),
              "Target MCP mode to include in the prompt: \"full\" (default), \"headless\", or "
              "\"visual\"."));

// A call must say whether startup is wanted. {"enabled":true} gives hidden_tray = true, while {}
// lacks a required argument.
ZORV_RECORD(handler::ToolSetStartupConfigParams, "ToolSetStartupConfigParams",
            required("enabled", &R::enabled, "Enable native OS startup registration."),
            defaulted("hidden_tray", &R::hidden_tray, true,
                      "Start silently in system tray at 0% GPU (`--hidden-tray`)."));

}  // namespace zorv::record_kit

namespace zorv::handler {

namespace {

mcp::CallOutcome run_inspect_logs(ToolInspectLogsParams params, ZorvMcpServer& server) {
  auto entries = mcp_log::read_mcp_logs(server.state().context->home,
                                        static_cast<std::size_t>(params.limit), params.level);
  if (!entries) return std::unexpected(map_core_error(entries.error()));
  // Braced initialisers run left to right, so size() is read before the vector is moved away.
  // Three entries give count 3, and no entries give a successful reply with count 0. Putting
  // entries ahead of count in the struct and this list would take the size from a moved-from
  // vector.
  ToolInspectLogsResult result{entries->size(), params.level, std::move(*entries)};
  return structured_tool_result(record_kit::write_record(result));
}

mcp::CallOutcome run_audit_harnesses(ToolAuditHarnessesParams params, ZorvMcpServer& server) {
  const McpState& state = server.state();
  std::optional<std::filesystem::path> user_home;
  // A home made up of nothing but whitespace counts as not given: "  " leaves user_home empty.
  // Trimming serves this test alone, and the path is built from the text as received.
  if (params.user_home && !util::trim_unicode_whitespace(*params.user_home).empty()) {
    user_home = std::filesystem::path(*params.user_home);
  }
  // The project root takes the same resolution step as in the retrieval tools, so an omitted
  // argument is handled alike in both.
  const auto project_root = app::resolve_project_root(*state.context, params.project_root);
  auto report =
      harnesses::audit_harnesses(state.context->home, user_home, std::nullopt, project_root);
  if (!report) return std::unexpected(map_core_error(report.error()));
  return structured_tool_result(record_kit::write_record(*report));
}

// Building the prompt yields a plain value, not a result that may hold an error, so this handler
// has no failure branch. The state's home is used twice, for the prompt itself and for the
// endpoint URL placed in it.
mcp::CallOutcome run_get_install_prompt(ToolGetInstallPromptParams params, ZorvMcpServer& server) {
  const McpState& state = server.state();
  // The program agents launch is the command-line one, found beside this program.
  const auto prompt = harnesses::build_universal_install_prompt(
      state.context->home, harnesses::resolve_cli_binary(), mcp_endpoint_url(state.context->home),
      params.mode);
  return structured_tool_result(record_kit::write_record(prompt));
}

mcp::CallOutcome run_set_startup_config(ToolSetStartupConfigParams params, ZorvMcpServer& server) {
  // The reply is written from the status this call returns, not from the arguments, so the caller
  // sees what the startup module reports after the change.
  auto status = autostart::set_startup_config(server.state().context->home, params.enabled,
                                              params.hidden_tray);
  if (!status) return std::unexpected(map_core_error(status.error()));
  return structured_tool_result(record_kit::write_record(*status));
}

}  // namespace

// In each route the type given to listing and with_params must match the handler's parameter, and
// the announced output schema must describe the record that handler writes. Changing what a
// handler returns therefore means changing its schema type here too. The references add_route
// returns are dropped, so these routes keep its initial flags.
void register_setup_tools(ToolTable& tools) {
  add_route(tools,
            listing<ToolInspectLogsParams>(
                "tool_inspect_mcp_logs",
                "Reads Zorv's structured rolling MCP & UI-bridge error/warning log ring buffer "
                "(`~/.zorv/mcp_logs.jsonl`). Example: {\"limit\":50,\"level\":\"warn\"}",
                record_kit::announced_output_schema(
                    record_kit::ValueTraits<ToolInspectLogsResult>::type_info())),
            with_params<ToolInspectLogsParams>(&run_inspect_logs));
  add_route(tools,
            listing<ToolAuditHarnessesParams>(
                "tool_audit_harnesses",
                "Scans installed AI agent configs (Vovoreroder global/workspace, Claude Code, "
                "Claude Desktop, Cursor, Codex, Roo Code, Grok) for missing, stale, or malformed "
                "Zorv MCP entries.",
                record_kit::announced_output_schema(
                    record_kit::ValueTraits<harnesses::HarnessAuditReport>::type_info())),
            with_params<ToolAuditHarnessesParams>(&run_audit_harnesses));
  add_route(tools,
            listing<ToolGetInstallPromptParams>(
                "tool_get_install_prompt",
                "Generates a self-contained universal AI agent install prompt prefilled with this "
                "machine's absolute zorv binary path, exposed tool_*/ui_* inventory, and "
                "multi-harness setup & verification steps.",
                record_kit::announced_output_schema(
                    record_kit::ValueTraits<harnesses::UniversalInstallPrompt>::type_info())),
            with_params<ToolGetInstallPromptParams>(&run_get_install_prompt));
  add_route(tools,
            listing<ToolSetStartupConfigParams>(
                "tool_set_startup_config",
                "Configures native OS login startup (`HKCU Run` / LaunchAgent / desktop entry) "
                "and silent `--hidden-tray` 0% GPU boot mode.",
                record_kit::announced_output_schema(
                    record_kit::ValueTraits<autostart::StartupStatus>::type_info())),
            with_params<ToolSetStartupConfigParams>(&run_set_startup_config));
}

}  // namespace zorv::handler
