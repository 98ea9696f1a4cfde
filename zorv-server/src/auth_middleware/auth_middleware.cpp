#include "auth_middleware/auth_middleware.hpp"

#include "util/text.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <expected>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json.hpp"
#include "util/sha256.hpp"

namespace zorv::auth_middleware {

namespace {

// Visible ASCII or horizontal tab only.
bool readable(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == 0x09 || (c >= 0x20 && c <= 0x7E);
  });
}

http::Response json_response(int status, const OrderedJson& body) {
  http::Response r;
  r.status = status;
  r.set_header("Content-Type", "application/json");
  r.body = body.dump();
  return r;
}

http::Response plain_error(int status, std::string_view message,
                           std::optional<std::string_view> origin = std::nullopt) {
  OrderedJson body = OrderedJson::object();
  body["error"] = message;
  if (origin) body["origin"] = *origin;
  return json_response(status, body);
}

http::Response rpc_error(std::string_view message, OrderedJson id = nullptr) {
  OrderedJson body = OrderedJson::object();
  body["jsonrpc"] = "2.0";
  body["id"] = std::move(id);
  body["error"] = OrderedJson{{"code", kHeaderMismatchCode}, {"message", message}};
  return json_response(400, body);
}

http::Response unauthorized() {
  auto r = plain_error(401, "Unauthorized: missing or invalid Bearer token");
  r.set_header("WWW-Authenticate", std::string(kBearerChallenge));
  return r;
}

std::optional<http::Response> check_origin(const McpAuthState& state, const http::Request& req) {
  const auto origins = req.header_values("Origin");
  if (origins.empty()) return std::nullopt;
  if (origins.size() > 1) return plain_error(403, "Multiple Origin headers not allowed");
  if (!readable(origins[0])) return plain_error(403, "Invalid Origin header");
  if (state.allowed_origins && state.allowed_origins->allows(origins[0])) return std::nullopt;
  return plain_error(403, "Origin not allowed", origins[0]);
}

bool check_token(const McpAuthState& state, const http::Request& req) {
  if (req.header_values("Authorization").size() != 1) return false;
  const std::string stored = state.token ? state.token->get() : std::string();
  const auto presented = parse_bearer_token(req);
  return presented && tokens_match(*presented, stored);
}

// The trimmed value of an Mcp-Method or Mcp-Name header (at most one of each reaches here);
// nothing when absent, the refusal when it is blank or holds a control byte.
std::expected<std::optional<std::string>, http::Response> expected_value(
    const std::vector<std::string_view>& values, std::string_view header) {
  if (values.empty()) return std::nullopt;
  const auto value = util::trim_ascii_whitespace(values[0]);
  if (!readable(values[0]) || value.empty()) {
    return std::unexpected(rpc_error(fmt::format("Malformed {} header", header)));
  }
  return std::string(value);
}

// A header value as the client meant it: one in the form "=?base64?<text>?=" carries text that
// could not go into a header as it is; nothing when that text is not base64.
std::optional<std::string> decoded_header_value(std::string_view value) {
  constexpr std::string_view kOpen = "=?base64?";
  constexpr std::string_view kClose = "?=";
  if (!value.starts_with(kOpen) || !value.ends_with(kClose) ||
      value.size() < kOpen.size() + kClose.size()) {
    return std::string(value);
  }
  const auto encoded = value.substr(kOpen.size(), value.size() - kOpen.size() - kClose.size());
  if (encoded.size() % 4 != 0) return std::nullopt;
  std::string out(encoded.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(encoded.data()),
                                static_cast<int>(encoded.size()));
  if (n < 0) return std::nullopt;
  std::size_t size = static_cast<std::size_t>(n);
  // The block decoder counts the padding as zero bytes.
  if (encoded.ends_with("==")) {
    size -= 2;
  } else if (encoded.ends_with("=")) {
    size -= 1;
  }
  out.resize(size);
  return out;
}

// The body member an Mcp-Name header mirrors: the name of a tool call or a prompt, the URI of
// a resource read; none for any other method.
const char* named_member(std::string_view method) {
  if (method == "tools/call" || method == "prompts/get") return "name";
  if (method == "resources/read") return "uri";
  return nullptr;
}

void remove_authorization(http::Request& req) {
  std::erase_if(req.headers,
                [](const http::Header& h) { return util::ascii_iequals(h.name, "authorization"); });
}

}  // namespace

bool OriginList::allows(std::string_view origin) const {
  std::shared_lock lock(mutex_);
  return normalize_origin(origin, origins_);
}

std::optional<std::string> parse_bearer_token(const http::Request& request) {
  const auto value = request.header("Authorization");
  if (!value || !readable(*value)) return std::nullopt;
  const auto space = value->find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  if (!util::ascii_iequals(value->substr(0, space), "bearer")) return std::nullopt;
  const auto token = util::trim_ascii_whitespace(value->substr(space + 1));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

bool normalize_origin(std::string_view origin, const std::vector<std::string>& allowed) {
  auto value = util::trim_ascii_whitespace(origin);
  while (!value.empty() && value.back() == '/') value.remove_suffix(1);
  const std::string normalised = util::ascii_lower(value);
  return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& entry) {
    return util::ascii_lower(entry) == normalised;
  });
}

bool tokens_match(std::string_view presented, std::string_view stored) {
  if (stored.empty()) return false;
  const auto a = util::sha256(presented);
  const auto b = util::sha256(stored);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<http::Response> screen_caller(const McpAuthState& state,
                                            const http::Request& request) {
  if (auto refused = check_origin(state, request)) return refused;
  if (!check_token(state, request)) return unauthorized();
  return std::nullopt;
}

void mcp_auth_middleware(const McpAuthState& state, http::Request request,
                         const http::Handler& next, http::Responder respond) {
  if (auto refused = screen_caller(state, request)) return respond(std::move(*refused));
  remove_authorization(request);

  const auto methods = request.header_values("Mcp-Method");
  const auto names = request.header_values("Mcp-Name");
  if (methods.size() > 1 || names.size() > 1) {
    return respond(rpc_error("Duplicate Mcp-Method or Mcp-Name header"));
  }
  auto method_header = expected_value(methods, "Mcp-Method");
  if (!method_header) return respond(std::move(method_header.error()));
  auto name_header = expected_value(names, "Mcp-Name");
  if (!name_header) return respond(std::move(name_header.error()));
  const std::optional<std::string> expected_method = std::move(*method_header);
  const std::optional<std::string> expected_name = std::move(*name_header);
  if (!expected_method && !expected_name) return next(std::move(request), std::move(respond));
  if (request.method != "POST") {
    return respond(rpc_error("Mcp-Method/Mcp-Name headers are only valid on POST requests"));
  }
  if (request.body.size() > kMaxValidatedBodyBytes) {
    return respond(rpc_error("Request body exceeds maximum size"));
  }

  // The depth-limited reader: the id below is copied, and a copy of a deeply nested value
  // would exhaust the stack.
  auto parsed = json::parse(request.body, json::DuplicateKeys::LastWins);
  if (!parsed) {
    return respond(rpc_error("Invalid JSON-RPC payload for Mcp-Method/Mcp-Name validation"));
  }
  const OrderedJson body = std::move(*parsed);
  // A batch has no one method for the headers to mirror: the service refuses it as it refuses
  // every batch of a revision without them.
  if (body.is_array()) return next(std::move(request), std::move(respond));
  OrderedJson id = nullptr;
  const std::string* method = nullptr;
  const std::string* name = nullptr;
  const char* source = nullptr;
  if (body.is_object()) {
    if (auto it = body.find("id"); it != body.end()) id = *it;
    if (auto it = body.find("method"); it != body.end() && it->is_string()) {
      method = &it->get_ref<const std::string&>();
    }
    source = method != nullptr ? named_member(*method) : nullptr;
    if (auto params = body.find("params");
        source != nullptr && params != body.end() && params->is_object()) {
      if (auto it = params->find(source); it != params->end() && it->is_string()) {
        name = &it->get_ref<const std::string&>();
      }
    }
  }
  if (expected_method && (method == nullptr || *method != *expected_method)) {
    return respond(rpc_error(
        fmt::format("Mcp-Method header '{}' does not match body method", *expected_method), id));
  }
  // Mcp-Name is compared only for the methods whose name it carries; other methods have no
  // name for it to mirror.
  if (expected_name && source != nullptr) {
    const auto decoded = decoded_header_value(*expected_name);
    if (!decoded) return respond(rpc_error("Malformed Mcp-Name header", id));
    if (name == nullptr || *name != *decoded) {
      return respond(rpc_error(
          fmt::format("Mcp-Name header '{}' does not match params.{}", *expected_name, source),
          id));
    }
  }
  next(std::move(request), std::move(respond));
}

http::Handler wrap(McpAuthState state, http::Handler next) {
  return [state = std::move(state), next = std::move(next)](http::Request request,
                                                            http::Responder respond) {
    mcp_auth_middleware(state, std::move(request), next, std::move(respond));
  };
}

}  // namespace zorv::auth_middleware
