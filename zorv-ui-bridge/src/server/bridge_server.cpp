/*
 * Turns HTTP requests on the loopback address into calls on an executor or a window reader, and
 * their results into replies. start_ui_bridge_server binds the listener, fills one
 * UiBridgeServerState, writes the session file from it and then serves the two closures made by
 * bridge_routes. The listener runs check_head on the request head first: a reply from it ends the
 * request, while nullopt lets the body be read and passed to handle. Both closures share the
 * state, which stays unchanged once serving starts. Ping and command replies leave through the
 * executor's callback, possibly later and on another thread.
 */
#include "server/bridge_server.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "platform/process.hpp"
#include "util/json.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/unicode_space.hpp"
#include "util/uuid.hpp"

namespace zorv::ui_bridge {

namespace fs = std::filesystem;
using json::Value;

namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBadToken = "Invalid or missing UI bridge session token";

BridgeReply json_reply(int status, std::string body) {
  return BridgeReply{status, std::string(kJson), std::move(body)};
}
BridgeReply text_reply(int status, std::string body) {
  return BridgeReply{status, std::string(kText), std::move(body)};
}

// Folds ASCII letters only and ignores the locale; other bytes pass unchanged.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// application/json, or application/<anything>+json, with or without parameters.
bool is_json_content_type(const std::optional<std::string>& value) {
  if (!value) return false;
  std::string_view v = *value;
  // Parameters are cut before comparing: "application/json; charset=utf-8" becomes
  // "application/json". Without a ';' find gives npos, and substr then keeps the whole value.
  v = util::trim_ascii_whitespace(v.substr(0, v.find(';')));
  const auto slash = v.find('/');
  if (slash == std::string_view::npos) return false;
  if (!iequals(v.substr(0, slash), "application")) return false;
  const std::string_view sub = v.substr(slash + 1);
  if (iequals(sub, "json")) return true;
  // The subtype needs at least one character before the suffix: "problem+json" passes, while a
  // bare "+json" is exactly 5 long and does not.
  return sub.size() > 5 && iequals(sub.substr(sub.size() - 5), "+json");
}

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  return util::elapsed_ms(start);
}

// The error shape of the two GET routes; /ipc/command refuses with a UiResponse built by
// command_refusal instead.
BridgeReply health_refusal(int status, std::string_view code, std::string_view message) {
  Value body = Value::object();
  body["error_code"] = std::string(code);
  body["error_message"] = std::string(message);
  body["ok"] = false;
  return json_reply(status, json::write_compact(body));
}

// The request id is in the body, which an unauthenticated caller never gets read.
BridgeReply command_refusal(int status, std::string_view code, std::string_view message,
                            std::optional<std::string> hint) {
  auto refused =
      UiResponse::error(std::string(), std::string(code), std::string(message), std::move(hint), 0);
  return json_reply(status, write_response(refused));
}

// The bridge serves 127.0.0.1 only: a Host naming anything else (a name rebound to the
// loopback address) or a page of another origin is a foreign caller, token or not.
bool own_host(const std::vector<std::string>& values, std::uint16_t port) {
  // A missing Host is refused just like a repeated one.
  if (values.size() != 1) return false;
  const std::string_view host = util::trim_ascii_whitespace(values.front());
  const std::string with_port = fmt::format(":{}", port);
  for (const std::string_view name : {"127.0.0.1", "localhost"}) {
    // The port may be left out but not be wrong: on port 4100, "localhost" and "LOCALHOST:4100"
    // pass, "localhost:4101" does not.
    if (iequals(host, name) || iequals(host, fmt::format("{}{}", name, with_port))) return true;
  }
  return false;
}

bool own_origin(const std::vector<std::string>& values, std::uint16_t port) {
  // Clients that are not web pages usually send no Origin, so its absence passes, unlike that of
  // Host.
  if (values.empty()) return true;
  if (values.size() != 1) return false;
  std::string_view origin = util::trim_ascii_whitespace(values.front());
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  for (const std::string_view name : {"127.0.0.1", "localhost"}) {
    if (iequals(origin, fmt::format("http://{}:{}", name, port))) return true;
  }
  return false;
}

constexpr std::string_view kForeignHost = "Forbidden: Host header is not allowed";
constexpr std::string_view kForeignOrigin = "Forbidden: Origin header is not allowed";

void handle_health(const std::shared_ptr<const UiBridgeServerState>& state,
                   const BridgeRequest& request, const ReplySink& reply) {
  // The listener has already run this test through check_head; repeating it keeps the refusal when
  // handle is called on its own.
  if (!authorize_bridge_request(request.authorization, state->token)) {
    return reply(health_refusal(401, "unauthorized", kBadToken));
  }
  const auto start = std::chrono::steady_clock::now();
  UiCommandEnvelope ping{util::new_uuid_string(), PingCommand{}};
  // The callback may run after this function has returned, so it holds the state and the reply
  // sink by value and nothing of the request.
  state->executor(std::move(ping), [state, start, reply](UiResponse response) {
    Value body = Value::object();
    body["additional_browser_args"] = state->session.additional_browser_args;
    body["background_throttling"] = state->session.background_throttling;
    body["data"] = response.data ? Value(*response.data) : Value(nullptr);
    body["latency_ms"] = ms_since(start);
    body["ok"] = response.ok;
    body["pid"] = state->session.pid;
    body["port"] = state->session.port;
    body["state"] = response.state ? to_json(*response.state) : Value(nullptr);
    // The status is 200 even when the ping failed; `ok` in the body carries the outcome. Missing
    // data or state is written as null, so the keys are there either way.
    reply(json_reply(200, json::write(body, {.sort_keys = true})));
  });
}

// The window's flags as the program holds them: a caller that must know whether the window is
// shown and active gets that even while the page is too busy to answer a command.
void handle_window(const std::shared_ptr<const UiBridgeServerState>& state,
                   const ReplySink& reply) {
  // Calling an empty std::function would throw, so the reader is tested here as well as in
  // check_head.
  if (!state->window_reader) return reply(text_reply(404, "Not Found"));
  reply(json_reply(200, json::write_compact(to_json(state->window_reader()))));
}

// Runs once the head has passed the checks of bridge_routes (the token among them).
void handle_command(const std::shared_ptr<const UiBridgeServerState>& state,
                    const BridgeRequest& request, const ReplySink& reply) {
  // The listener sets this flag without filling in the body, so it must be answered before
  // decoding.
  if (request.body_too_large) {
    return reply(text_reply(413, "Failed to buffer the request body: length limit exceeded"));
  }
  auto envelope = decode_envelope(request.body);
  if (!envelope) {
    const auto& e = envelope.error();
    // Text that is not JSON gets 400; other decoding errors get 422, prefixed with the field's
    // name when the decoder gives one.
    if (e.kind == EnvelopeError::Kind::Syntax) {
      return reply(
          text_reply(400, fmt::format("Failed to parse the request body as JSON: {}", e.message)));
    }
    return reply(text_reply(
        422, fmt::format("Failed to deserialize the JSON body into the target type: {}{}",
                         e.field ? *e.field + ": " : std::string(), e.message)));
  }
  const auto start = std::chrono::steady_clock::now();
  state->executor(std::move(*envelope), [start, reply](UiResponse response) {
    // A latency reported by the executor is kept. Zero counts as not measured and is replaced by
    // the time since the hand-over, which leaves out reading and decoding the body.
    if (response.latency_ms == 0) response.latency_ms = ms_since(start);
    reply(json_reply(200, write_response(response)));
  });
}

}  // namespace

std::uint16_t configured_bridge_port() {
  // getenv needs a terminated string; data() provides one because the view covers a whole literal.
  const char* raw = std::getenv(kBridgePortEnv.data());
  if (raw == nullptr) return 0;
  std::string_view v = util::trim_unicode_whitespace(raw);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  // Five digits at most keep the sum at 99999 or less, so it cannot overflow. The sign is already
  // gone: "+65535" is accepted, while "000080" is refused for its length.
  if (v.empty() || v.size() > 5) return 0;
  unsigned value = 0;
  for (const char c : v) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // 0 is also a usable result: binding to it lets the system pick a free port.
  return value > 65535 ? 0 : static_cast<std::uint16_t>(value);
}

bool authorize_bridge_request(const std::vector<std::string>& authorization,
                              std::string_view expected_token) {
  if (authorization.size() != 1) return false;
  const std::string_view value = authorization.front();
  for (const char c : value) {
    // Where char is signed, bytes from 0x80 up are negative; the cast makes them compare as above
    // 0x7e.
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  const auto space = value.find(' ');
  // The first space must directly follow the six letters of the scheme, as in "Bearer abc"; a tab
  // in its place is refused.
  if (space == std::string_view::npos || space != 6) return false;
  if (!iequals(value.substr(0, 6), "bearer")) return false;
  const std::string_view presented = util::trim_ascii_whitespace(value.substr(space + 1));
  if (presented.empty()) return false;
  // Digests have the same length whatever was presented, so one loop covers both. It gathers
  // differences without stopping early, so its duration does not tell where the first one lies.
  const auto a = util::sha256(presented);
  const auto b = util::sha256(expected_token);
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

BridgeRoutes bridge_routes(std::shared_ptr<const UiBridgeServerState> state) {
  BridgeRoutes routes;
  // Everything a caller is refused for is known from the head, so no body is read for it:
  // the route and method, the content type, then the token, then Host and Origin.
  routes.check_head = [state](const BridgeRequest& head) -> std::optional<BridgeReply> {
    // The port actually bound, which differs from the configured one when that is 0.
    const std::uint16_t port = state->session.port;
    if (head.target == "/ipc/health" || head.target == "/ipc/window") {
      // Tested before the method, so without a reader the path answers 404 to a POST too, like an
      // unknown route.
      if (head.target == "/ipc/window" && !state->window_reader) {
        return text_reply(404, "Not Found");
      }
      if (head.method != "GET") return text_reply(405, "Method Not Allowed");
      if (!authorize_bridge_request(head.authorization, state->token)) {
        return health_refusal(401, "unauthorized", kBadToken);
      }
      if (!own_host(head.host, port)) return health_refusal(403, "forbidden", kForeignHost);
      if (!own_origin(head.origin, port)) return health_refusal(403, "forbidden", kForeignOrigin);
      return std::nullopt;
    }
    if (head.target == "/ipc/command") {
      if (head.method != "POST") return text_reply(405, "Method Not Allowed");
      if (!is_json_content_type(head.content_type)) {
        return text_reply(415, "Expected request with `Content-Type: application/json`");
      }
      if (!authorize_bridge_request(head.authorization, state->token)) {
        return command_refusal(401, "unauthorized", kBadToken,
                               "Refresh ui-bridge.json by restarting zorv-desktop.exe");
      }
      if (!own_host(head.host, port)) {
        return command_refusal(403, "forbidden", kForeignHost, std::nullopt);
      }
      if (!own_origin(head.origin, port)) {
        return command_refusal(403, "forbidden", kForeignOrigin, std::nullopt);
      }
      return std::nullopt;
    }
    return text_reply(404, "Not Found");
  };
  // Route and method are matched again because handle gets the whole request and chooses the
  // handler itself.
  routes.handle = [state](BridgeRequest request, ReplySink reply) {
    if (request.target == "/ipc/health") {
      if (request.method == "GET") return handle_health(state, request, reply);
      return reply(text_reply(405, "Method Not Allowed"));
    }
    if (request.target == "/ipc/window") {
      if (request.method == "GET") return handle_window(state, reply);
      return reply(text_reply(405, "Method Not Allowed"));
    }
    if (request.target == "/ipc/command") {
      if (request.method == "POST") return handle_command(state, request, reply);
      return reply(text_reply(405, "Method Not Allowed"));
    }
    reply(text_reply(404, "Not Found"));
  };
  return routes;
}

UiBridgeServerHandle::UiBridgeServerHandle(std::string token, fs::path session_path,
                                           std::unique_ptr<BridgeListener> listener)
    : token_(std::move(token)), path_(std::move(session_path)), listener_(std::move(listener)) {}

UiBridgeServerHandle::~UiBridgeServerHandle() {
  // Serving ends before the file goes, so answers in flight are waited for while the file still
  // exists.
  stop();
  remove_session_file_if_owned(path_, token_);
}

// A second call does nothing, so an explicit stop followed by destruction is fine. It joins the
// listener's threads and must therefore not be called from one of them.
void UiBridgeServerHandle::stop() {
  listener_->stop();
}

Result<std::unique_ptr<UiBridgeServerHandle>> start_ui_bridge_server(const fs::path& home,
                                                                     UiCommandExecutor executor,
                                                                     UiWindowReader window_reader) {
  const fs::path path = ui_bridge_session_path(home, std::nullopt);
  clear_stale_session_file(path);
  // Binding comes before the session file is built, because the file must name the real port.
  auto listener = BridgeListener::bind(configured_bridge_port());
  if (!listener) return std::unexpected(listener.error());

  // Filled completely before serve: afterwards the listener's threads read it without a lock.
  auto state = std::make_shared<UiBridgeServerState>();
  state->token = new_session_token();
  state->session = UiBridgeSessionFile{
      .version = 1,
      .pid = static_cast<std::uint32_t>(platform::current_pid()),
      .host = "127.0.0.1",
      .port = (*listener)->port(),
      .token = state->token,
      .started_at = util::now_rfc3339(),
      .background_throttling = std::string(kBackgroundThrottling),
      .additional_browser_args = joined_browser_args(),
  };
  state->executor = std::move(executor);
  state->window_reader = std::move(window_reader);
  // The socket is already listening, so a client that reads the file at once waits in the kernel's
  // queue until serve accepts it. On failure the local listener is destroyed with this return.
  if (auto written = write_session_file(path, state->session); !written) {
    return std::unexpected(written.error());
  }
  // Copied now because the next line moves the state away; the handle needs the token to recognise
  // its own file.
  std::string token = state->token;
  (*listener)->serve(bridge_routes(std::move(state)));
  return std::make_unique<UiBridgeServerHandle>(std::move(token), path, std::move(*listener));
}

}  // namespace zorv::ui_bridge
