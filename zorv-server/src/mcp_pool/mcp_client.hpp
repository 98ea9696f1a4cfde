#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "mcp_pool/mcp_records.hpp"
#include "util/json.hpp"

// Our side of an MCP session with a downstream server: JSON-RPC over a child's stdin/stdout
// (one message a line) or over streamable HTTP (JSON or event-stream answers).
namespace zorv::mcp_pool {

using Clock = std::chrono::steady_clock;

// The revision we ask for in the handshake.
inline constexpr std::string_view kClientProtocolVersion = "2025-06-18";
inline constexpr std::chrono::seconds kHandshakeTimeout{10};
inline constexpr std::chrono::seconds kHttpRequestTimeout{30};
// Pages of a tool listing followed before giving up.
inline constexpr std::size_t kMaxListPages = 64;

struct ClientError {
  bool timed_out = false;
  std::string text;
};

template <class T>
using ClientResult = std::expected<T, ClientError>;

class McpSession {
 public:
  virtual ~McpSession() = default;
  // Sends a request and waits for its result until `deadline` (none: no limit). A request
  // abandoned at its deadline is announced to the server as cancelled.
  virtual ClientResult<json::Value> request(const std::string& method, json::Value params,
                                            std::optional<Clock::time_point> deadline) = 0;
  virtual void notify(const std::string& method, json::Value params) = 0;
  // Ends the session: the child's process group is stopped and reaped, an HTTP session deleted.
  virtual void close() = 0;
};

// The environment a stdio child gets: the allow-listed variables of ours (valid UTF-8 only),
// then the configured entries, except the program's own auth token in any letter case.
std::vector<std::pair<std::string, std::string>> stdio_child_environment(
    const std::map<std::string, std::string>& configured);
// The configured headers that are sent: valid names, visible-ASCII values; of two names
// differing only in case, the later in key order.
std::vector<std::pair<std::string, std::string>> sendable_headers(
    const std::map<std::string, std::string>& configured);

// Starts or connects the server and performs the handshake. Errors are McpClient ("Failed to
// spawn stdio MCP ...", "Stdio MCP handshake failed: ...", "HTTP MCP handshake ... failed:").
Result<std::shared_ptr<McpSession>> connect_mcp_server(const McpServerConfig& config,
                                                       const core::HomeLayout* home);

// Every page of tools/list; the tools as the server sent them.
ClientResult<std::vector<json::Value>> list_all_tools(McpSession& session,
                                                      std::optional<Clock::time_point> deadline);

}  // namespace zorv::mcp_pool
