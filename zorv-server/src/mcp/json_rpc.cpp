/*
 * Turns decoded JSON into typed JSON-RPC messages, and typed messages and results back into JSON
 * and wire text. Incoming text passes through parse_json and then classify_message, whose error
 * alternative is already a reply to send. Replies are built by make_result or make_error and
 * dumped by wire_text; structured_reply_text instead writes the bytes of one result shape by hand.
 * Its literals therefore have to change together with structured_result, make_result and
 * is_structured_result. No state is kept between calls.
 */
#include "mcp/json_rpc.hpp"

#include "util/json.hpp"

namespace zorv::mcp {

namespace {

bool valid_id(const Json& id) {
  return id.is_string() || id.is_number_integer();
}

// A member that is present but null comes back as an engaged optional holding null, so callers can
// tell it from an absent one.
std::optional<Json> member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return *it;
}

}  // namespace

Json RpcError::to_json() const {
  Json out = {{"code", code}, {"message", message}};
  if (data) out["data"] = *data;
  return out;
}

std::variant<RpcMessage, RpcErrorResponse> classify_message(const Json& value) {
  const auto invalid = [](Json id, std::string why) {
    return RpcErrorResponse{std::move(id), RpcError{kInvalidRequest, std::move(why), {}}};
  };
  if (!value.is_object()) return invalid(nullptr, "Invalid Request: not an object");
  const Json id = member(value, "id").value_or(Json());
  // An id of another type, such as 1.5 or true, is not echoed: the refusal carries null instead.
  const Json reply_id = valid_id(id) ? id : Json();
  // A missing member reads as null and the number 2.0 is no string, so both are refused here.
  if (value.value("jsonrpc", Json()) != "2.0") {
    return invalid(reply_id, "Invalid Request: jsonrpc must be \"2.0\"");
  }
  const auto method = member(value, "method");
  // Method is looked at first, so a message with both a method and a result counts as a request or
  // notification.
  if (method) {
    if (!method->is_string()) return invalid(reply_id, "Invalid Request: method must be a string");
    auto params = member(value, "params");
    if (params && !params->is_object() && !params->is_array() && !params->is_null()) {
      return invalid(reply_id, "Invalid Request: params must be an object");
    }
    // From here on, engaged params are an object or an array.
    if (params && params->is_null()) params.reset();
    // Asks the object again because `id` is null for both cases: without the member this is a
    // notification, while {"id":null} goes on to be refused below.
    if (!value.contains("id")) {
      return RpcMessage{RpcNotification{method->get<std::string>(), std::move(params)}};
    }
    if (!valid_id(id)) return invalid(nullptr, "Invalid Request: id must be a string or integer");
    return RpcMessage{RpcRequest{id, method->get<std::string>(), std::move(params)}};
  }
  if (auto result = member(value, "result")) {
    if (!valid_id(id)) return invalid(nullptr, "Invalid Request: response without a valid id");
    return RpcMessage{RpcResponse{id, std::move(*result)}};
  }
  if (auto error = member(value, "error"); error && error->is_object()) {
    RpcError e;
    e.code = error->value("code", kInternalError);
    const auto msg = error->find("message");
    e.message = msg != error->end() && msg->is_string() ? msg->get<std::string>() : "";
    if (error->contains("data")) e.data = (*error)["data"];
    // Unlike a result, an error may have a null id, since it can answer input whose id was
    // unreadable.
    return RpcMessage{RpcErrorResponse{id, std::move(e)}};
  }
  return invalid(reply_id, "Invalid Request: neither request, notification nor response");
}

Json make_result(const RequestId& id, Json result) {
  return Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

Json make_error(const RequestId& id, const RpcError& error) {
  return Json{{"error", error.to_json()}, {"id", id}, {"jsonrpc", "2.0"}};
}

std::string wire_text(const Json& message) {
  return util::json::dump_compact(message, Json::error_handler_t::replace);
}

std::string structured_reply_text(const RequestId& id, std::string_view record_text) {
  // Members in key order, as every object here is written.
  static constexpr std::string_view kHead = R"(,"jsonrpc":"2.0","result":{"content":[{"text":)";
  static constexpr std::string_view kMiddle =
      R"(,"type":"text"}],"isError":false,"structuredContent":)";
  const std::string id_text = wire_text(id);
  std::string out;
  // Room for the record twice, an eighth more for escapes, and the fixed text and id: 800 bytes of
  // record reserve 1860. A longer text just makes the string grow.
  out.reserve(2 * record_text.size() + record_text.size() / 8 + 160);
  out += "{\"id\":";
  out += id_text;
  out += kHead;
  // A dump's output is valid UTF-8, so the literal escapes the text as the serializer would.
  out += util::json::quote(record_text);
  out += kMiddle;
  // Inserted unescaped, so it must be one complete JSON value.
  out += record_text;
  out += "}}";
  return out;
}

Json structured_result(std::string record_text, Json record) {
  Json text_item{{"text", std::move(record_text)}, {"type", "text"}};
  return Json{{"content", Json::array({std::move(text_item)})},
              {"isError", false},
              {"structuredContent", std::move(record)}};
}

bool is_structured_result(const Json& result, std::string_view record_text) {
  // An extra member, such as "_meta", has to fail the test, because structured_reply_text would
  // drop it from the reply.
  if (!result.is_object() || result.size() != 3) return false;
  const auto content = result.find("content");
  const auto is_error = result.find("isError");
  // The structured content is tested for presence alone; that its dump equals `record_text` is for
  // the caller to ensure.
  if (content == result.end() || is_error == result.end() || !result.contains("structuredContent"))
    return false;
  if (!content->is_array() || content->size() != 1 || *is_error != false) return false;
  const Json& item = content->front();
  if (!item.is_object() || item.size() != 2 || item.value("type", Json()) != "text") return false;
  const auto text = item.find("text");
  return text != item.end() && text->is_string() &&
         text->get_ref<const std::string&>() == record_text;
}

RpcError internal_error(std::string_view what) {
  return RpcError{kInternalError, "Internal error: " + std::string(what), {}};
}

Json to_json(const RpcMessage& message) {
  return std::visit(
      [](const auto& m) -> Json {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, RpcRequest>) {
          Json out{{"id", m.id}, {"jsonrpc", "2.0"}, {"method", m.method}};
          if (m.params) out["params"] = *m.params;
          return out;
        } else if constexpr (std::is_same_v<T, RpcNotification>) {
          Json out{{"jsonrpc", "2.0"}, {"method", m.method}};
          if (m.params) out["params"] = *m.params;
          return out;
        } else if constexpr (std::is_same_v<T, RpcResponse>) {
          return make_result(m.id, m.result);
        } else {
          return make_error(m.id, m.error);
        }
      },
      message);
}

std::expected<Json, std::string> parse_json(std::string_view text) {
  auto parsed = json::parse_sorted(text, json::DuplicateKeys::LastWins);
  if (!parsed) return std::unexpected(parsed.error().text());
  return std::move(*parsed);
}

}  // namespace zorv::mcp
