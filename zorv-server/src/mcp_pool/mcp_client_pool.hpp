#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "mcp_pool/mcp_client.hpp"
#include "mcp_pool/mcp_records.hpp"
#include "util/json.hpp"

namespace zorv::mcp_pool {

inline constexpr std::chrono::seconds kDiscoveryTimeout{15};

// One live connection, shared by the pool and every operation using it; the session ends
// when the last holder lets go.
struct PooledMcpClient {
  std::string config_fingerprint;
  std::shared_ptr<McpSession> session;

  PooledMcpClient(std::string fingerprint, std::shared_ptr<McpSession> s)
      : config_fingerprint(std::move(fingerprint)), session(std::move(s)) {}
  PooledMcpClient(const PooledMcpClient&) = delete;
  PooledMcpClient& operator=(const PooledMcpClient&) = delete;
  ~PooledMcpClient() {
    if (session) session->close();
  }
};

struct McpServerDiscovery {
  std::string server_name;
  std::string transport;  // "stdio" or "streamable_http"
  std::string manifest_sha256;
  std::vector<DiscoveredToolInfo> tools;
};

// The process-wide pool of downstream MCP clients, keyed by server name and reused while the
// server's configuration is unchanged, with the configurations known to the process. The two
// maps have their own locks, never held together nor across connecting, listing or calling.
//
// Every wait on a server ends by a deadline: the caller's, when it gives one (a batch passes
// its own, so connecting, listing, the retry and the calls all fit in it), else the operation's
// own limit. close() ends every session the pool ever opened, which wakes every such wait.
// What every call into a closed pool fails with: the program is shutting down.
CoreError pool_closed();

class McpClientPool {
 public:
  using Deadline = std::optional<Clock::time_point>;

  explicit McpClientPool(std::optional<core::HomeLayout> home) : home_(std::move(home)) {}

  // A configuration that came with one request (`from_request`) is not remembered by name, so
  // it serves that request only. The handshake ends by `deadline` at the latest.
  Result<std::shared_ptr<PooledMcpClient>> get_or_connect(const McpServerConfig& config,
                                                          bool from_request = false,
                                                          Deadline deadline = std::nullopt);
  // Removes the server's client; when the pool held the last share its session has ended
  // before this returns.
  void evict(const std::string& name);
  void register_server_config(const McpServerConfig& config);
  [[nodiscard]] std::optional<McpServerConfig> registered_server_config(
      const std::string& name) const;

  // Lists the server's tools: connecting, the first listing, and the one retry on a new
  // connection after a failed listing all end within 15 s and by `deadline`. Cut off there,
  // whatever step was waiting, it fails with "Timed out discovering tools from '{}'" (a listing
  // cut off evicts the client); a connection that fails before then keeps its own error.
  Result<McpServerDiscovery> discover_tools(const McpServerConfig& config,
                                            bool from_request = false,
                                            Deadline deadline = std::nullopt);
  // One tools/call within `timeout`; the output shaped and redacted.
  Result<json::Value> call_tool(const McpServerConfig& config, const std::string& server_name,
                                const std::string& tool, const json::Value& arguments,
                                std::chrono::milliseconds timeout, bool from_request = false);

  // The end of the program's use of downstream servers: every session the pool opened,
  // pooled or still held by a running operation, is closed (a stdio child's process group
  // stopped and reaped) and every later connection is refused. Sessions are closed side by side,
  // so this takes about one session's close whatever their number.
  void close();
  [[nodiscard]] bool closed() const { return closed_.load(); }

 private:
  // Keeps a new session where close() finds it; false (and the session closed) once the pool
  // is closed.
  bool track_session(const std::shared_ptr<McpSession>& session);

  std::optional<core::HomeLayout> home_;
  std::atomic<bool> closed_{false};
  std::mutex sessions_mu_;
  std::vector<std::weak_ptr<McpSession>> sessions_;
  mutable std::shared_mutex clients_mu_;
  std::map<std::string, std::shared_ptr<PooledMcpClient>> clients_;
  mutable std::shared_mutex configs_mu_;
  std::map<std::string, McpServerConfig> configs_;
};

std::shared_ptr<McpClientPool> new_mcp_client_pool(std::optional<core::HomeLayout> home);

// The output value of a tools/call result: structured content, else the text items joined by
// line feeds read as JSON, else that text as a string.
json::Value shape_tool_output(const json::Value& result);
// DiscoveredToolInfo of one listed tool (description sanitised).
DiscoveredToolInfo discovered_tool_info(const json::Value& tool);

}  // namespace zorv::mcp_pool
