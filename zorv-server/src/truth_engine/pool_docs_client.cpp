/*
 * Adapts the shared MCP client pool to the documentation client interface. Discovery and tool
 * calls both start from a DocsServerConfig, which docs_server_config turns into the pool's own
 * configuration. Discovery yields the tool names, the transport and the manifest hash, and the pin
 * check needs that result, so it has to run after discovery. Failures from the pool or the pin
 * store go back to the caller as errors.
 */
#include "truth_engine/pool_docs_client.hpp"

#include "mcp_servers/manifest_pins.hpp"

namespace zorv::truth_engine {

mcp_pool::McpServerConfig docs_server_config(const DocsServerConfig& server) {
  // An entry taken from the user's server file wins whole: the name, pin, URL and command held
  // beside it are then ignored.
  if (server.configured) return *server.configured;
  mcp_pool::McpServerConfig config;
  config.name = server.name;
  config.package_pin = server.package_pin;
  config.pinned = server.pinned;
  if (server.url) {
    config.transport.kind = mcp_pool::StreamableHttpTransport{*server.url, {}};
  } else {
    mcp_pool::StdioTransport stdio;
    // The check keeps front() and begin() + 1 valid. A command of {"prog", "-a", "b"} becomes
    // command "prog" with args "-a" and "b".
    if (!server.command.empty()) {
      stdio.command = server.command.front();
      stdio.args.assign(server.command.begin() + 1, server.command.end());
    }
    config.transport.kind = std::move(stdio);
  }
  return config;
}

Result<DocsMcpClient::Discovery> PoolDocsMcpClient::discover(const DocsServerConfig& server) {
  auto found = pool_->discover_tools(docs_server_config(server));
  if (!found) return fail(found.error());
  Discovery d;
  for (const auto& tool : found->tools) d.tools.push_back(tool.name);
  d.transport = found->transport;
  d.manifest_sha256 = found->manifest_sha256;
  return d;
}

Status PoolDocsMcpClient::verify_manifest_pin(const DocsServerConfig& server,
                                              const Discovery& discovery) {
  auto pins = mcp_servers::load_manifest_pins(home_);
  if (!pins) return fail(pins.error());
  auto pinned = mcp_servers::verify_manifest_pin(*pins, home_, server.name, discovery.transport,
                                                 discovery.manifest_sha256, true);
  if (!pinned) return fail(pinned.error());
  return {};
}

Result<zorv::Json> PoolDocsMcpClient::call_tool(const DocsServerConfig& server,
                                                const std::string& tool, zorv::Json arguments,
                                                std::chrono::milliseconds timeout) {
  auto output = pool_->call_tool(docs_server_config(server), server.name, tool,
                                 json::Value(arguments), timeout);
  if (!output) return fail(output.error());
  return zorv::Json(*output);
}

}  // namespace zorv::truth_engine
