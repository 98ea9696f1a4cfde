#pragma once

// The window tools: eight ui_* tools that send one command over the UI bridge, the bridge
// probe, the desktop launcher and the dashboard.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "client/bridge_client.hpp"
#include "handler/mcp_state.hpp"
#include "handler/tool_router.hpp"
#include "types/ui_command.hpp"
#include "types/ui_records.hpp"

namespace zorv::handler {

// The session file every bridge caller uses: the state's explicit path; else
// ZORV_UI_BRIDGE_PATH; else <default project root>/.zorv/ui-bridge.json when it exists; else
// <user home>/.zorv/ui-bridge.json when it exists; else ui-bridge.json in the home.
std::filesystem::path ui_bridge_session_file(const McpState& state);
ui_bridge::UiBridgeClient bridge_client_for_state(const McpState& state);

// Sends one command; when the desktop is offline (and automatic launch is on, and the command
// is not ping) it has the state's launcher start one and sends the command once more. Notes
// telemetry for a success and writes a warning in the MCP log for a failure.
ui_bridge::UiResponse send_ui_bridge_command(const McpState& state, std::string_view tool_name,
                                             const ui_bridge::UiCommand& command,
                                             app::CallTelemetry& call_telemetry);

// Whether a request address is this machine's loopback (127.0.0.0/8, ::1, or IPv4-mapped).
bool is_loopback_peer(std::string_view address);

}  // namespace zorv::handler
