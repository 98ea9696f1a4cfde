#pragma once

#include <chrono>
#include <expected>
#include <functional>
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
// The longest message a downstream server may send: one line on stdio, one response body (and
// so one event of an event stream) over HTTP. The largest legitimate answers we know of are
// whole files and long listings of a few tens of MiB; past this a server is taken for broken
// or hostile and closed, instead of being buffered until memory runs out.
inline constexpr std::size_t kMaxMessageBytes = 64u << 20;
// Closing a stdio session: how long the child has to leave by itself once its stdin is closed,
// and then how long after SIGTERM before its process group is killed.
inline constexpr std::chrono::milliseconds kEofGrace{300};
inline constexpr std::chrono::milliseconds kTermGrace{1000};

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
  // Ends the session and wakes every request waiting on it: a stdio child gets end of file,
  // then SIGTERM to its process group and SIGKILL after a grace period, and is reaped; an HTTP
  // session's requests are aborted and the session deleted (1 s at most).
  virtual void close() = 0;
};

// Told of a session as soon as it exists, before the handshake, so that its owner can close it
// while the handshake still waits.
using SessionObserver = std::function<void(const std::shared_ptr<McpSession>&)>;

// The environment a stdio child gets: the allow-listed variables of ours (valid UTF-8 only),
// then the configured entries, except the program's own auth token in any letter case.
std::vector<std::pair<std::string, std::string>> stdio_child_environment(
    const std::map<std::string, std::string>& configured);
// The configured headers that are sent: valid names, visible-ASCII values; of two names
// differing only in case, the later in key order.
std::vector<std::pair<std::string, std::string>> sendable_headers(
    const std::map<std::string, std::string>& configured);

// Starts or connects the server and performs the handshake, within kHandshakeTimeout and
// `deadline`, whichever comes first. Errors are McpClient ("Failed to spawn stdio MCP ...",
// "Stdio MCP handshake failed: ...", "HTTP MCP handshake ... failed:").
Result<std::shared_ptr<McpSession>> connect_mcp_server(
    const McpServerConfig& config, const core::HomeLayout* home,
    std::optional<Clock::time_point> deadline = std::nullopt,
    const SessionObserver& on_session = nullptr);

// Every page of tools/list; the tools as the server sent them.
ClientResult<std::vector<json::Value>> list_all_tools(McpSession& session,
                                                      std::optional<Clock::time_point> deadline);

}  // namespace zorv::mcp_pool
