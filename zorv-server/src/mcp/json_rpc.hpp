#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace zorv::mcp {

// Objects keep their members in ascending byte order of the key; every value the protocol
// layer builds or reads is of this type.
using Json = nlohmann::json;

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kResourceNotFound = -32002;
// Transport-level refusals (no session, bad header) carry this server-error code.
inline constexpr int kServerError = -32000;

struct RpcError {
  int code = kInternalError;
  std::string message;
  std::optional<Json> data;

  [[nodiscard]] Json to_json() const;
  friend bool operator==(const RpcError&, const RpcError&) = default;
};

// A JSON-RPC id: a string or an integer (null only in error replies to unreadable input).
using RequestId = Json;

struct RpcRequest {
  RequestId id;
  std::string method;
  std::optional<Json> params;
};

struct RpcNotification {
  std::string method;
  std::optional<Json> params;
};

struct RpcResponse {
  RequestId id;
  Json result;
};

struct RpcErrorResponse {
  RequestId id;  // null when the request's id could not be read
  RpcError error;
};

using RpcMessage = std::variant<RpcRequest, RpcNotification, RpcResponse, RpcErrorResponse>;

// Classifies one decoded JSON-RPC 2.0 message; the error is the reply to send for it.
std::variant<RpcMessage, RpcErrorResponse> classify_message(const Json& value);

Json to_json(const RpcMessage& message);
Json make_result(const RequestId& id, Json result);
Json make_error(const RequestId& id, const RpcError& error);

// A message's text on the wire. Tool texts may carry bytes that are not UTF-8 (a script's
// error, a downstream server's output): they are replaced by U+FFFD, so that every request
// still gets its answer.
std::string wire_text(const Json& message);

// The wire text of the result reply `make_result(id, structured_result(record_text, record))`,
// written from `record_text` (the record's dump) alone: the record is not walked again and
// its text item is escaped from the dump directly. The bytes are wire_text's.
std::string structured_reply_text(const RequestId& id, std::string_view record_text);

// A tool's result that carries one record twice: its dump as the one text item and the
// record itself as the structured content.
Json structured_result(std::string record_text, Json record);

// Whether `result` is `structured_result(record_text, ...)`: one text item holding exactly
// `record_text`, no error, and structured content.
bool is_structured_result(const Json& result, std::string_view record_text);

// The error answered for a request whose work ended in an exception.
RpcError internal_error(std::string_view what);

// Parses message text; duplicate keys keep their last value. Nesting is limited as in the strict
// reader, so no later copy or walk of a message can exhaust the stack; the error is the
// reader's text (e.g. "recursion limit exceeded").
std::expected<Json, std::string> parse_json(std::string_view text);

}  // namespace zorv::mcp
