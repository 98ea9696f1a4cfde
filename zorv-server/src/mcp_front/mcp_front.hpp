#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/service_context.hpp"
#include "error/core_error.hpp"
#include "handler/mcp_state.hpp"
#include "http/http_types.hpp"
#include "https/https_server.hpp"
#include "launcher/launcher.hpp"
#include "records/mcp_mode.hpp"
#include "storage/db_router.hpp"

namespace zorv::mcp_front {

// How the window tools reach a desktop from a session file: the desktop program reports its
// own bridge instead of starting another one.
using LaunchDesktop = std::function<ui_bridge::DesktopLaunchResult(
    const std::filesystem::path& session_path, std::uint64_t wait_ms, bool visible)>;

// What a program that serves MCP over HTTPS holds of the MCP side: its state over the core's
// context (transport, mode, downstream pool, diagnostics), opaque to the program but for the
// downstream pool it closes.
class McpFront {
 public:
  // `state` as build_mcp_state makes it, with its downstream pool.
  explicit McpFront(std::shared_ptr<handler::McpState> state) : state_(std::move(state)) {}

  // The /mcp service: a new MCP session handler over the shared state for every session,
  // behind a check of the Host header against `settings.allowed_hosts`.
  [[nodiscard]] http::Handler https_service(const https::McpServiceSettings& settings) const;
  // The downstream MCP clients the tools call through, for the process; the program closes
  // them at shutdown.
  [[nodiscard]] mcp_pool::McpClientPool& downstream() const { return *state_->mcp_pool; }
  // Deletes the chunks of `doc_path` from `store` (one of the context's) as the delete tool
  // does: a document of committed memories goes for good, with everything of each memory.
  [[nodiscard]] Result<std::uint64_t> delete_memory_document(const storage::StorePtr& store,
                                                             const std::string& doc_path) const;

 private:
  std::shared_ptr<handler::McpState> state_;
};

// The MCP side over `context`, which the program shares with its other front.
std::shared_ptr<McpFront> mcp_front_over(std::shared_ptr<app::ServiceContext> context,
                                         LaunchDesktop launch_desktop);

// Every tool the server knows, with whether it drives the window, in table order.
std::vector<records::KnownTool> known_tools();

}  // namespace zorv::mcp_front
