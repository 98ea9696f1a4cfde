#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/json_rpc.hpp"
#include "mcp/server_handler.hpp"

namespace zorv::mcp {

// The rules of the stateless revision (kLatestVersion): no initialize and no session; each
// request names its revision, the client and the client's capabilities in `params._meta`, and
// each result says what kind of result it is.

inline constexpr std::string_view kMetaProtocolVersion = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kMetaClientInfo = "io.modelcontextprotocol/clientInfo";
inline constexpr std::string_view kMetaClientCapabilities =
    "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view kMetaServerInfo = "io.modelcontextprotocol/serverInfo";
inline constexpr std::string_view kMetaSubscriptionId = "io.modelcontextprotocol/subscriptionId";

inline constexpr int kHeaderMismatch = -32020;
inline constexpr int kMissingClientCapability = -32021;
inline constexpr int kUnsupportedProtocolVersion = -32022;

inline constexpr std::string_view kSubscriptionsListen = "subscriptions/listen";
inline constexpr std::string_view kSubscriptionAcknowledged =
    "notifications/subscriptions/acknowledged";

// Whether `params._meta` names a protocol version, which only requests of the stateless
// revision carry.
bool names_request_version(const std::optional<Json>& params);

// What a stateless request says of itself.
struct RequestMeta {
  std::string protocol_version;
  Json client_capabilities = Json::object();
  Json client_info = Json::object();  // {} when the client did not say
};

// The request's `_meta`, or -32602 when it is missing, names no protocol version or no client
// capabilities, or holds one of them in the wrong form.
std::expected<RequestMeta, RpcError> read_request_meta(const std::optional<Json>& params);

// -32022 with the revisions this server speaks and the one asked for.
RpcError unsupported_version_error(std::string_view requested);

// The refusal of a request whose `_meta` names a revision other than this one: a revision
// negotiated through "initialize" is served only in a session it opened (-32600 saying so);
// any other is unsupported (-32022).
RpcError other_revision_error(std::string_view requested);

// Methods the stateless revision no longer has: asked under it, they are unknown methods.
bool removed_in_stateless(std::string_view method);

// The capability (or extension) whose declaration a method needs; empty for the methods every
// server answers.
struct CapabilityNeed {
  std::string_view capability;  // a member of `capabilities`, or empty
  std::string_view extension;   // a member of `capabilities.extensions`, or empty
};
CapabilityNeed capability_needed(std::string_view method);

// The capabilities declared under the stateless revision: the handler's, and prompts, whose
// list (empty: the server has none) this layer answers, since every cacheable list of the
// revision is to be answered with its cache hints.
Json stateless_capabilities(const Json& server_info);

// The answer to "server/discover" under the stateless revision.
Json discover_result(const ServerHandler& handler);

// A handler's result as the stateless revision sends it: with `resultType`, the server's
// identity in `_meta`, for cacheable requests how long and by whom it may be cached, and the
// skills extension's records in their published form (front matter, folder listings as
// resources).
Json stateless_result(Json result, std::string_view method, const Json& server_info);

// A handler's error as the stateless revision sends it (an unknown resource is an invalid
// parameter naming the URI).
RpcError stateless_error(RpcError error, std::string_view method, const Json& params);

// The HTTP status an error of a stateless request is answered with: 404 for an unknown
// method, 400 for a missing client capability and for a request the protocol layer refused
// before any handler saw it (`refused`), else 200.
int stateless_http_status(const RpcError& error, bool refused);

}  // namespace zorv::mcp
