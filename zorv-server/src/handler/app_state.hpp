#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "handler/retrieval_service.hpp"

namespace zorv::handler {

// The tool set the MCP server offers.
enum class McpMode : std::uint8_t { full = 0, headless = 1, visual = 2 };

std::string_view mcp_mode_name(McpMode mode);

// What a tool handler records about a successful call.
struct ToolTelemetry {
  std::string event_type;
  std::string agent_id;
  std::string status;
  std::optional<std::string> project_id;
  std::optional<std::string> branch;
  std::string transport;
  std::optional<std::string> query_preview;
  std::uint64_t duration_ms = 0;
  std::uint64_t tokens_out = 0;
};

// The process-wide service state behind every MCP tool: built once, shared by every
// session's handler. Apart from what the services guard themselves, it is read-only.
struct ZorvAppState {
  HomeLayout home{std::filesystem::path()};
  // TODO(storage): the database router (`db`) and the model configuration behind its
  // read-write lock join here once the storage and model modules are in main.
  std::optional<std::filesystem::path> default_project_root;
  // Context retrieval; a tool whose service is absent is not offered.
  std::shared_ptr<RetrievalService> retrieval;
  std::string transport = "https";
  std::optional<std::filesystem::path> ui_bridge_session_override;
  McpMode mcp_mode = McpMode::full;

  // Services of core modules still being built elsewhere, wired by the program's start-up.
  // Absent, telemetry is not recorded; a failure to record never fails a call.
  std::function<void(const ToolTelemetry&, const std::optional<std::filesystem::path>&)>
      record_telemetry;
  // Text from agents that is written into shared files is passed through this sanitizer.
  std::function<std::string(std::string_view)> sanitize_untrusted_text;
  // Marks agent activity for the sleep policy.
  std::function<void()> record_activity;
};

// Assembles the state for a home directory; the desktop program passes no project root.
Result<std::shared_ptr<ZorvAppState>> build_app_state(
    std::filesystem::path home, std::optional<std::filesystem::path> default_project_root);

// The project root of a call: the argument as received when it holds a character besides
// white space, else the state's default root.
std::optional<std::filesystem::path> resolve_project_root(
    const ZorvAppState& state, const std::optional<std::string>& project_root);

}  // namespace zorv::handler
