#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/service_context.hpp"
#include "core/home_layout.hpp"
#include "diagnostics/services.hpp"
#include "error/core_error.hpp"
#include "launcher/launcher.hpp"
#include "mcp/input_rounds.hpp"
#include "mcp_pool/mcp_client_pool.hpp"
#include "records/mcp_mode.hpp"

namespace zorv::handler {

// What the MCP side keeps besides the core's services: built once, shared by every session's
// handler. Apart from what the services guard themselves, it is read-only. It exists only over
// a built context (`build_mcp_state`).
struct McpState {
  explicit McpState(std::shared_ptr<app::ServiceContext> built) : context(std::move(built)) {}

  // The services both fronts share (home, databases, models, retrieval, skills, telemetry).
  std::shared_ptr<app::ServiceContext> context;
  // The downstream MCP clients of `mcp_batch` and the documentation lookups, for the process.
  std::shared_ptr<mcp_pool::McpClientPool> mcp_pool;
  std::string transport = "https";
  std::optional<std::filesystem::path> ui_bridge_session_override;
  records::McpMode mcp_mode = records::McpMode::full;
  // Seals the states of the calls that ask a stateless request's client for input; absent,
  // those calls take the way they take for a client that cannot be asked.
  std::shared_ptr<const mcp::RequestStateSeal> request_state_seal;
  // Starts (or, inside the desktop program, reports) the desktop behind a session file; the
  // window tools never start a desktop any other way. Absent: the library's launcher.
  std::function<ui_bridge::DesktopLaunchResult(const std::filesystem::path& session_path,
                                               std::uint64_t wait_ms, bool visible)>
      launch_desktop;
  // The UI bridge client, reranker and harness audit the self-diagnosis checks call.
  diagnostics::DiagnosticsServices diagnostics;
};

// The MCP side over a built context: the downstream pool and the request-state seal of its
// home, and the real harness audit.
std::shared_ptr<McpState> build_mcp_state(std::shared_ptr<app::ServiceContext> context);

using app::StoreOpening;

// The context of `home` and the MCP side over it, for a program that serves MCP alone.
Result<std::shared_ptr<McpState>> build_mcp_state(
    std::filesystem::path home, std::optional<std::filesystem::path> default_project_root,
    StoreOpening opening = StoreOpening::required);

// The home's request-state secret, created (random, 0600, written atomically) on first use;
// processes on the same home create it once between them and then share it.
Result<std::string> load_or_create_request_state_secret(const core::HomeLayout& home);

}  // namespace zorv::handler
