#pragma once

#include <memory>

#include "core/home_layout.hpp"
#include "mcp_pool/mcp_client_pool.hpp"
#include "truth_engine/docs_mcp_client.hpp"

namespace zorv::truth_engine {

// The documentation server reached through the process-wide MCP client pool; its manifest is
// pinned on first use in `manifest_pins.json`.
class PoolDocsMcpClient final : public DocsMcpClient {
 public:
  PoolDocsMcpClient(std::shared_ptr<mcp_pool::McpClientPool> pool, core::HomeLayout home)
      : pool_(std::move(pool)), home_(std::move(home)) {}

  Result<Discovery> discover(const DocsServerConfig& server) override;
  Status verify_manifest_pin(const DocsServerConfig& server, const Discovery& discovery) override;
  Result<zorv::Json> call_tool(const DocsServerConfig& server, const std::string& tool,
                               zorv::Json arguments, std::chrono::milliseconds timeout) override;

 private:
  std::shared_ptr<mcp_pool::McpClientPool> pool_;
  core::HomeLayout home_;
};

// The pool's configuration of a documentation server.
mcp_pool::McpServerConfig docs_server_config(const DocsServerConfig& server);

}  // namespace zorv::truth_engine
