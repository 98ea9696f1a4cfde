/*
 * Turns a session file into HTTP calls on the local bridge and turns each outcome into a record.
 * The health check, the window query and the command call all read the file and test it for
 * staleness before sending anything, then share bridge_call for the request. load_live_session
 * does that preparation for the latter two; ui_bridge_health does its own, because it reports how
 * far it got instead of stopping at a failure reply. No state is kept between calls except the
 * path in the client.
 */
#include "client/bridge_client.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/http_client.hpp"
#include "types/ui_records.hpp"
#include "util/json.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace zorv::ui_bridge {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string display(const fs::path& p) {
  return p.string();
}

// ASCII only and independent of the locale, unlike std::tolower, which also needs care with
// negative char values.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
bool iequals(std::string_view a, std::string_view b) {
  // The size test must come first: std::equal with three iterators reads as many characters from b
  // as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

// Copies what the file claims, which is not yet proof that anything is listening there.
void fill_from_file(UiBridgeHealth& h, const UiBridgeSessionFile& s) {
  h.pid = s.pid;
  h.port = s.port;
  h.background_throttling = s.background_throttling;
  h.additional_browser_args = s.additional_browser_args;
}

void set_error(UiBridgeHealth& h, std::string code, std::string message,
               std::optional<std::string> hint) {
  h.error_code = std::move(code);
  h.error_message = std::move(message);
  h.remediation_hint = std::move(hint);
}

// The bridge's texts quote libcurl's own description of a transport failure, without the URL.
std::string transport_text(const CoreError& error) {
  return error.code() != 0 ? platform::transport_error_text(error.code()) : error_text(error);
}

platform::HttpRequest bridge_call(const UiBridgeSessionFile& s, std::string method,
                                  std::string_view path, std::chrono::milliseconds timeout) {
  platform::HttpRequest call;
  call.method = std::move(method);
  // The file's host is never used: the bridge only ever listens on 127.0.0.1.
  call.url = fmt::format("http://127.0.0.1:{}{}", s.port, path);
  // The token from the file goes with each request; a 401 in reply means the bridge did not accept
  // it.
  call.bearer = s.token;
  call.connect_timeout = kClientConnectTimeout;
  call.timeout = timeout;
  call.no_proxy = true;
  return call;
}

}  // namespace

UiBridgeClient new_ui_bridge_client(const fs::path& home,
                                    const std::optional<fs::path>& user_home) {
  return UiBridgeClient(ui_bridge_session_path(home, user_home));
}

UiBridgeClient build_bridge_http_client(fs::path session_path) {
  return UiBridgeClient(std::move(session_path));
}

// Example: a 503 to an accepted token leaves reachable and authenticated set, so the bridge is
// usable; a 401 sets reachable but not authenticated, so it is not.
bool bridge_usable(const UiBridgeHealth& h) {
  return h.reachable && h.authenticated && !h.stale_session;
}

// Checks from cheap to costly: the file exists, it parses, and only then the staleness probe. The
// caller passes `start` so that the latency in a failure reply includes any time it spent before
// this call.
std::expected<UiBridgeSessionFile, UiResponse> load_live_session(const UiBridgeClient& client,
                                                                 const std::string& request_id,
                                                                 Clock::time_point start) {
  if (!session_path_exists(client.session_path())) {
    return std::unexpected(UiResponse::error(
        request_id, "desktop_offline",
        "Zorv Desktop UI is offline (no active ui-bridge.json session file).",
        "Launch zorv-desktop.exe to enable ui_* visual reflection; headless tool_* tools work "
        "without the desktop app.",
        util::elapsed_ms(start)));
  }
  auto session = read_session_file(client.session_path());
  if (!session) {
    return std::unexpected(UiResponse::error(
        request_id, "stale_session",
        fmt::format("Corrupt ui-bridge.json session file: {}", error_text(session.error())),
        "Remove the corrupt ui-bridge.json file or restart zorv-desktop.exe.",
        util::elapsed_ms(start)));
  }
  if (session_is_stale(*session)) {
    return std::unexpected(UiResponse::error(
        request_id, "desktop_offline",
        fmt::format("Stale ui-bridge.json detected (pid={}, port={} is unreachable).", session->pid,
                    session->port),
        "Zorv Desktop exited or crashed. Restart zorv-desktop.exe or remove the stale "
        "ui-bridge.json file.",
        util::elapsed_ms(start)));
  }
  return std::move(*session);
}

// The flags are set in the order things are proven, so an early return leaves the later ones
// untouched. Each path fills latency_ms before it returns.
UiBridgeHealth ui_bridge_health(const UiBridgeClient& client) {
  const auto start = Clock::now();
  UiBridgeHealth h;
  h.session_path = display(client.session_path());
  if (!session_path_exists(client.session_path())) {
    set_error(h, "desktop_offline", "ui-bridge.json not found (Zorv Desktop is closed).",
              "Start zorv-desktop.exe if you need ui_* visual reflection.");
    h.latency_ms = util::elapsed_ms(start);
    return h;
  }
  auto session = read_session_file(client.session_path());
  if (!session) {
    // A file that cannot be read counts as stale, and pid and port stay unfilled because there is
    // nothing to take them from.
    h.stale_session = true;
    set_error(h, "stale_session",
              fmt::format("Malformed ui-bridge.json: {}", error_text(session.error())),
              "Delete the malformed ui-bridge.json and restart zorv-desktop.exe.");
    h.latency_ms = util::elapsed_ms(start);
    return h;
  }
  // Filled before the staleness test so that a report on a dead session still names its pid and
  // port.
  fill_from_file(h, *session);
  if (session_is_stale(*session)) {
    h.stale_session = true;
    set_error(h, "stale_session",
              fmt::format("Stale ui-bridge.json detected (pid={}, port={} unreachable).",
                          session->pid, session->port),
              "Remove the stale ui-bridge.json file or restart zorv-desktop.exe.");
    h.latency_ms = util::elapsed_ms(start);
    return h;
  }
  auto reply = platform::http_request(bridge_call(*session, "GET", "/ipc/health", kHealthTimeout));
  h.latency_ms = util::elapsed_ms(start);
  if (!reply) {
    // A timeout lands here too, so a desktop that is merely slow is also marked stale. Code that
    // must tell the two apart has to call session_is_stale itself, as ensure_desktop_running does.
    h.stale_session = true;
    set_error(h, "desktop_offline",
              fmt::format("UI bridge probe failed: {}", transport_text(reply.error())),
              "Restart zorv-desktop.exe.");
    return h;
  }
  // Any HTTP reply proves that something is listening, whatever its status.
  h.reachable = true;
  if (reply->status == 401) {
    h.stale_session = true;
    set_error(h, "unauthorized", "UI bridge rejected session token (401).",
              "Restart zorv-desktop.exe to regenerate ui-bridge.json.");
    return h;
  }
  // Every status other than 401 counts as an accepted token, including server errors.
  h.authenticated = true;
  // An unparsable body stays null, which the is_object tests below skip, so the verdict then rests
  // on the HTTP status.
  json::Value body(nullptr);
  if (auto parsed = json::parse(reply->body)) body = std::move(*parsed);
  std::optional<UiWindowState> window;
  if (body.is_object() && body.contains("state") && body["state"].is_object() &&
      body["state"].contains("window")) {
    if (auto w = decode_window_state(body["state"]["window"])) window = *w;
  }
  if (!window) {
    // Without a decodable window in the reply, the last two flags are derived from the session
    // file, and the first three are assumptions, not observations.
    window = UiWindowState{
        .visible = true,
        .focused = false,
        .minimized = false,
        .background_throttling_disabled =
            iequals(session->background_throttling, kBackgroundThrottling),
        .webview_args_present = has_required_browser_args(session->additional_browser_args),
    };
  }
  h.window = window;
  bool healthy = reply->status >= 200 && reply->status <= 299;
  // A boolean "ok" overrides the status both ways: 200 with ok=false is unhealthy, 503 with
  // ok=true is healthy. An "ok" of another type is ignored.
  if (body.is_object() && body.contains("ok") && body["ok"].is_boolean()) {
    healthy = body["ok"].get<bool>();
  }
  if (!healthy) {
    set_error(h, "bridge_unhealthy", "UI bridge health check returned ok=false", std::nullopt);
  }
  return h;
}

std::optional<UiWindowState> ui_window_state(const UiBridgeClient& client) {
  // The request id is empty because a failure reply is dropped here: the caller learns only that
  // there is no window state.
  auto session = load_live_session(client, std::string(), Clock::now());
  if (!session) return std::nullopt;
  auto reply = platform::http_request(bridge_call(*session, "GET", "/ipc/window", kHealthTimeout));
  if (!reply || reply->status != 200) return std::nullopt;
  auto body = json::parse(reply->body);
  if (!body) return std::nullopt;
  auto window = decode_window_state(*body);
  if (!window) return std::nullopt;
  return *window;
}

UiResponse send_ui_command(const UiBridgeClient& client, const UiCommand& command) {
  const auto start = Clock::now();
  // Made before the session is loaded, so that a failure without any request carries an id as
  // well.
  const std::string request_id = util::new_uuid_string();
  auto session = load_live_session(client, request_id, start);
  if (!session) return std::move(session.error());
  auto call = bridge_call(*session, "POST", "/ipc/command", kCommandTimeout);
  call.headers = {{"Content-Type", "application/json"}};
  call.body = encode_envelope(UiCommandEnvelope{request_id, command});
  auto reply = platform::http_request(call);
  // Taken once, right after the request, so it covers the file read, the staleness probe and the
  // round trip but not the decoding.
  const std::uint64_t measured = util::elapsed_ms(start);
  if (!reply) {
    return UiResponse::error(
        request_id, "desktop_offline",
        fmt::format("UI bridge request failed: {}", transport_text(reply.error())),
        "Launch zorv-desktop.exe to enable ui_* tools.", measured);
  }
  // Decoded whatever the status, so a well-formed refusal from the bridge reaches the caller with
  // its own code. The status matters only when the body cannot be decoded.
  auto decoded = read_response(reply->body);
  if (!decoded) {
    return UiResponse::error(
        request_id, reply->status == 401 ? "unauthorized" : "bridge_protocol_error",
        fmt::format("Failed to parse UI bridge response (HTTP {}): {}",
                    platform::status_line(reply->status), error_text(decoded.error())),
        "Restart zorv-desktop.exe to refresh the UI bridge session.", measured);
  }
  // A refusal on the headers alone (the token) carries no id: the body was never read.
  if (decoded->request_id.empty()) decoded->request_id = request_id;
  // The larger figure wins: if the desktop reports 40 ms and 65 ms passed here, the reply says 65.
  decoded->latency_ms = std::max(decoded->latency_ms, measured);
  return std::move(*decoded);
}

}  // namespace zorv::ui_bridge
