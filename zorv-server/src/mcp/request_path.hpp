#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "mcp/json_rpc.hpp"
#include "mcp/server_handler.hpp"
#include "mcp/session_calls.hpp"
#include "mcp/stateless.hpp"

namespace zorv::mcp {

// The path a client's request takes from either transport to the handler and back.

// Requests answered from memory: each transport runs them on a worker of their own, never
// behind tool calls.
bool answered_from_memory(std::string_view method);

// The reply to a request, and for HTTP the status it goes with.
struct Answer {
  Json message;
  int http_status = 200;
};

// What an "initialize" request settles for the session it opens, and the reply to it.
struct Initialized {
  std::string protocol_version;
  Json client_capabilities = Json::object();
  Json client_info = Json::object();
  Json result;
};
Initialized answer_initialize(const ServerHandler& handler, const RpcRequest& request);

// A session request's reply, and its wire text when that was written with it (empty: the
// transport writes the message).
struct SessionReply {
  Json message;
  std::string text;

  // The reply's text on the wire.
  [[nodiscard]] std::string wire() && {
    return text.empty() ? wire_text(message) : std::move(text);
  }
};

// Runs a request of a session (the revisions negotiated through "initialize") against its
// handler: the call is registered with `calls` while it runs (so the client can cancel it),
// a handler that throws answers -32603, a request no handler takes gets the protocol layer's
// default answer. `on_end` runs under the calls' lock as the call ends.
SessionReply answer_session_request(ServerHandler& handler, SessionCalls& calls,
                                    const RpcRequest& request, RequestContext context,
                                    const std::function<void()>& on_end = {});

// What a request of the stateless revision says of itself, or the refusal sent before any
// handler sees it: -32602 for a missing or malformed `_meta`, `other_revision_error` for
// another revision.
std::expected<RequestMeta, RpcError> admit_stateless_request(const RpcRequest& request);

// The client of one stateless request: its capabilities are the request's less those used
// by asking it something, it is never sent requests of its own (the revision has none on a
// request's stream: a call that would ask gets -32021 when the request did not declare the
// capability, else an error), and notifications go to `notify_sink`.
std::shared_ptr<ClientPeer> stateless_peer(Json client_capabilities,
                                           std::function<void(Json)> notify_sink);

// Runs an admitted stateless request: removed methods and methods of undeclared capabilities
// are unknown, "server/discover" is the protocol layer's, results carry the revision's members
// and errors its codes. `context` has the id, the peer and the transport's details. A request
// that may be answered "input_required" carries its round in `context.input`; a retry whose
// `requestState` is refused gets -32602 before any handler sees it.
Answer answer_stateless_request(ServerHandler& handler, SessionCalls& calls,
                                const RpcRequest& request, RequestContext context,
                                const RequestMeta& meta);

// A "subscriptions/listen" request: the acknowledgement to send first, naming the list changes
// this server honours of those asked for; -32602 when the request names no `notifications`.
std::expected<Json, RpcError> listen_acknowledgement(const RpcRequest& request);
// The result that closes a subscription the server ends (it is stopping).
Json listen_closed(const RequestId& id);

}  // namespace zorv::mcp
