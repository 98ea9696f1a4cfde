#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/json_rpc.hpp"

namespace zorv::mcp {

// Revisions a client may negotiate, oldest first, and the answer to any other request.
inline constexpr std::string_view kNegotiableVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                           "2025-11-25"};
inline constexpr std::string_view kFallbackVersion = "2025-11-25";
// The newest revision this layer knows; it is only discovered, never negotiated.
inline constexpr std::string_view kLatestVersion = "2026-07-28";

// The revision answered to an "initialize" that asked for `requested`.
std::string negotiate_protocol_version(std::string_view requested);

class InputRound;
class RequestStateSeal;

// The client as seen from a call that is running: it can be sent requests (elicitation)
// whose replies arrive later on another HTTP exchange.
class ClientPeer {
 public:
  virtual ~ClientPeer() = default;
  // Sends `method` to the client and waits, on the calling worker thread, for the reply
  // with the same id; an error when the client answers one, goes away or the time runs out.
  virtual std::expected<Json, RpcError> request(std::string method, Json params,
                                                std::chrono::milliseconds timeout) = 0;
  virtual void notify(std::string method, Json params) = 0;
  // The `capabilities` the client sent with "initialize".
  [[nodiscard]] virtual Json client_capabilities() const = 0;
};

struct RequestContext {
  RequestId id;
  // The revision the request is made under: its protocol-version header, else the session's.
  std::string protocol_version;
  std::optional<Json> meta;  // params._meta
  std::shared_ptr<ClientPeer> peer;
  std::shared_ptr<const std::atomic<bool>> cancelled;
  // The network address the request came from, as text ("127.0.0.1", "::1", ...); empty when
  // the transport has none.
  std::string peer_address;
  // The transport's peer is on this machine by construction: a stdio session's client is the
  // process that started us.
  bool local_peer = false;
  // What a request of the stateless revision may ask its client through an "input_required"
  // result, and what its retry answered; null for the requests of a session.
  std::shared_ptr<const InputRound> input;
  // Left by a handler whose result is `structured_result(text, record)`: that text, so that the
  // reply is written from it without walking the record again. Used only while the result is
  // still of that shape with this very text.
  std::string structured_text;
};

using CallOutcome = std::expected<Json, RpcError>;

// The program's side of one MCP session. Requests run on worker threads, several at once.
class ServerHandler {
 public:
  virtual ~ServerHandler() = default;
  // protocolVersion, capabilities, serverInfo and instructions.
  [[nodiscard]] virtual Json server_info() const = 0;
  // The answer to a request, or nothing to let the protocol layer give its default answer.
  virtual std::optional<CallOutcome> handle_request(const std::string& method, const Json& params,
                                                    RequestContext& context) = 0;
  // The seal of the states this server hands its clients with an "input_required" result;
  // null: the server never asks a stateless request's client anything.
  [[nodiscard]] virtual std::shared_ptr<const RequestStateSeal> request_state_seal() const {
    return nullptr;
  }
  // True when answering this request never sends the client anything before the answer (no
  // request, no notification), so a transport may run it on the thread that read it.
  [[nodiscard]] virtual bool never_talks_to_client(const std::string& method,
                                                   const Json& params) const {
    (void)method;
    (void)params;
    return false;
  }
};

// The answer of the protocol layer to a request no handler took.
CallOutcome default_answer(const ServerHandler& handler, const std::string& method,
                           const RequestContext& context);

}  // namespace zorv::mcp
