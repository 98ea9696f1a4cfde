/*
 * Runs one HTTPS server at a time through its life: prepare the certificate, build the /mcp
 * handler, bind, save the port that was bound, publish the server in a slot, and later take it out
 * and stop it. A request is judged on its headers by the screen, then goes through the router to
 * the health answer, the wrapped MCP handler or a 404. Starting, reloading and stopping run one
 * after another under serve_mutex_, while config_mutex_ and running_mutex_ are held briefly and
 * never together, so status queries do not wait for a slow stop.
 */
#include "https/https_server.hpp"

#include <fmt/format.h>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "auth_middleware/host_check.hpp"
#include "https/server_core.hpp"
#include "record_kit/record.hpp"
#include "util/files.hpp"

namespace zorv::record_kit {

template <>
struct RecordInfo<https::HttpsServerStatus> {
  static constexpr std::string_view name = "HttpsServerStatus";
  static constexpr std::string_view type_id = "zorv_server::https::HttpsServerStatus";
  static const auto& fields() {
    using R = https::HttpsServerStatus;
    static const auto f =
        std::tuple{required("bind_ip", &R::bind_ip),       required("port", &R::port),
                   required("lan_domain", &R::lan_domain), required("mcp_url", &R::mcp_url),
                   required("tls_source", &R::tls_source), required("https_live", &R::https_live)};
    return f;
  }
};

}  // namespace zorv::record_kit

namespace zorv::https {

namespace {

http::Response empty_status(int status) {
  http::Response r;
  r.status = status;
  return r;
}

// Routes on the path without its query. The path is a view, so the comparison with /mcp is
// finished before the request is moved into the MCP handler, and nothing reads it afterwards.
http::Handler make_router(http::Handler mcp) {
  return [mcp = std::move(mcp)](http::Request request, http::Responder respond) {
    const auto path = request.path();
    if (path == kHealthRoute) {
      if (request.method == "GET" || request.method == "HEAD") {
        return health_handler(request, respond);
      }
      auto r = empty_status(405);
      r.set_header("Allow", "GET,HEAD");
      return respond(std::move(r));
    }
    if (path == kMcpRoute) return mcp(std::move(request), std::move(respond));
    respond(empty_status(404));
  };
}

// The answer a request gets from its line and headers alone, before its body is read: the
// MCP route's refusals of the caller (Origin, token, then Host, in the order the layers
// behind it check them), and every other route's answer, which never reads a body.
std::optional<http::Response> screen_head(const auth_middleware::McpAuthState& auth,
                                          const std::vector<std::string>& allowed_hosts,
                                          const http::Handler& router, const http::Request& head) {
  if (head.path() == kMcpRoute) {
    // An empty result tells the transport to go on and read the body. The caller's refusal comes
    // first, so a request failing both checks is told about its Origin or token, not its Host.
    if (auto refused = auth_middleware::screen_caller(auth, head)) return refused;
    return auth_middleware::refuse_host(head, allowed_hosts);
  }
  // The callback writes to a local by reference, which holds because every branch of make_router
  // except /mcp responds before it returns. A route that answered later would have to be kept out
  // of this path. POST /health, for example, gets its 405 here with the body unread.
  std::optional<http::Response> answer;
  router(head, [&answer](http::Response r) { answer = std::move(r); });
  return answer;
}

}  // namespace

// Everything that belongs to one start of the server. It is shared so that status() can keep
// reading it after stop_running() has emptied the slot. The core is declared last and so destroyed
// first, while the other members still exist.
struct HttpsServerControl::Running {
  TlsMaterial tls;
  IpAddress ip;
  std::uint16_t port = 0;
  // Destroying a stop_source does not request a stop, so each path that ends a server must call
  // request_stop() itself.
  std::stop_source mcp_cancel;
  std::unique_ptr<ServerCore> core;
};

std::string HttpsServerStatus::to_json() const {
  return record_kit::write_record_ordered(*this).dump();
}

std::vector<std::string> allowed_endpoint_urls(const IpAddress& ip, std::uint16_t port) {
  // With port 0 the entries that carry a port end in ":0" until refresh_endpoint_urls replaces
  // them after the bind. The entries without a port are there because a browser omits its scheme's
  // default port from an Origin.
  return {
      fmt::format("https://{}:{}", wildcard_dns_host(ip), port),
      fmt::format("https://{}:{}", ip.url_host(), port),
      fmt::format("https://localhost:{}", port),
      fmt::format("http://localhost:{}", port),
      fmt::format("https://127.0.0.1:{}", port),
      fmt::format("http://127.0.0.1:{}", port),
      "https://localhost",
      "http://localhost",
      "https://127.0.0.1",
      "http://127.0.0.1",
      "webui://localhost",
      "https://webui.localhost",
  };
}

std::vector<std::string> allowed_mcp_hosts(const IpAddress& ip, std::uint16_t port) {
  std::vector<std::string> hosts = {"localhost", "127.0.0.1", "::1"};
  // Port 0 means the real port is not known yet, so the bare address is listed. For fe80::1 this
  // gives "[fe80::1]:2026" with port 2026 and "fe80::1" with port 0.
  if (port != 0) {
    hosts.push_back(fmt::format("{}:{}", wildcard_dns_host(ip), port));
    hosts.push_back(fmt::format("{}:{}", ip.url_host(), port));
  } else {
    hosts.push_back(wildcard_dns_host(ip));
    hosts.push_back(ip.to_string());
  }
  return hosts;
}

auth_middleware::McpAuthState new_mcp_auth_state(
    std::shared_ptr<auth_middleware::SharedToken> token, const IpAddress& ip, std::uint16_t port) {
  return {std::move(token),
          std::make_shared<auth_middleware::OriginList>(allowed_endpoint_urls(ip, port))};
}

void refresh_endpoint_urls(const auth_middleware::McpAuthState& state, const IpAddress& ip,
                           std::uint16_t port) {
  // The list is replaced inside the shared object, so the copies of the state held by the wrapped
  // handler and the screen see the new origins without being rebuilt.
  if (state.allowed_origins) state.allowed_origins->replace(allowed_endpoint_urls(ip, port));
}

std::string bind_failure_reason(const CoreError& error, const std::filesystem::path& network_file) {
  const std::string file = network_file.string();
  // The code is the system error number ServerCore::start took from opening, binding or listening;
  // a number without advice of its own falls back to the system's text.
  switch (error.code()) {
    case EADDRINUSE:
      return fmt::format(
          "address already in use (another program, or another zorv-desktop, listens there); "
          "set another \"port\" in {}, or 0 for any free port",
          file);
    case EADDRNOTAVAIL:
      return fmt::format(
          "address not available (this machine has no such address); set \"bind_ip\" in {} "
          "to one of its addresses, or 127.0.0.1",
          file);
    case EACCES:
      return fmt::format("permission denied (ports below 1024 are privileged); set \"port\" in {}",
                         file);
    default:
      return fmt::format("{}; the address and port are set in {}", error.text(), file);
  }
}

std::string https_bind_error(const IpAddress& ip, std::uint16_t port) {
  return fmt::format("HTTPS server failed to bind {}:{}", ip.url_host(), port);
}

// Responds before returning, which screen_head relies on. The method was already checked by the
// router.
void health_handler(const http::Request&, const http::Responder& respond) {
  http::Response r;
  r.set_header("Content-Type", "application/json");
  r.body = R"({"status":"ok"})";
  respond(std::move(r));
}

HttpsServerControl::HttpsServerControl(core::HomeLayout home, NetworkConfig config,
                                       McpServiceFactory mcp_service,
                                       auth_middleware::AuthTokenStore token_store,
                                       auth_middleware::McpAuthState auth_state)
    : home_(std::move(home)),
      mcp_service_(std::move(mcp_service)),
      token_store_(std::move(token_store)),
      auth_state_(std::move(auth_state)),
      config_(config) {}

HttpsServerControl::~HttpsServerControl() {
  shutdown();
}

Result<std::shared_ptr<HttpsServerControl>> HttpsServerControl::start(
    core::HomeLayout home, NetworkConfig config, McpServiceFactory mcp_service) {
  // serve_locked checks the address again; checking here as well means a refused address fails
  // before a token is created.
  if (auto ok = validate_bind_ip(config.bind_ip); !ok) return fail(ok.error());
  auto store = auth_middleware::load_or_create_auth_token(home);
  if (!store) return fail(store.error());
  auto auth = new_mcp_auth_state(store->token, config.bind_ip, config.port);
  // The constructor is private, so make_shared cannot reach it. The authentication state was built
  // beforehand because the store is moved away here.
  std::shared_ptr<HttpsServerControl> control(new HttpsServerControl(
      std::move(home), config, std::move(mcp_service), std::move(*store), std::move(auth)));
  if (auto ok = control->serve(config); !ok) return fail(ok.error());
  return control;
}

Status HttpsServerControl::serve(NetworkConfig config) {
  std::lock_guard serving(serve_mutex_);
  return serve_locked(config);
}

// Needs serve_mutex_ held and the slot empty. The configuration and the slot are written last, so
// after any failure config() still gives the previous values and nothing is published.
Status HttpsServerControl::serve_locked(const NetworkConfig& config) {
  if (auto ok = validate_bind_ip(config.bind_ip); !ok) return ok;
  auto tls = prepare_tls_material(home_, config.bind_ip, config.tls_mode);
  if (!tls) return fail(tls.error());
  auto cert = util::read_file(tls->cert_path);
  if (!cert) return fail(cert.error());
  auto key = util::read_file(tls->key_path);
  if (!key) return fail(key.error());

  auto running = std::make_shared<Running>();
  running->tls = *tls;
  // These hosts are fixed before the bind, from the requested port; unlike the origins, they are
  // not refreshed once the real port is known.
  McpServiceSettings settings{allowed_mcp_hosts(config.bind_ip, config.port),
                              running->mcp_cancel.get_token()};
  http::Handler mcp = mcp_service_ ? mcp_service_(settings) : http::Handler{};
  // Calling an empty std::function throws, so a missing factory or handler is replaced by one that
  // answers 503, still behind the authentication layer.
  if (!mcp) {
    mcp = [](http::Request, http::Responder respond) { respond(empty_status(503)); };
  }

  ServerCoreOptions options;
  options.bind_ip = config.bind_ip;
  options.port = config.port;
  options.cert_pem = std::move(*cert);
  options.key_pem = std::move(*key);
  // The screen does not replace this wrapping: an HTTP/2 request that ends with its headers is
  // dispatched without being screened.
  options.router = make_router(auth_middleware::wrap(auth_state_, std::move(mcp)));
  // Copies the router, so it must be set first, and holds copies instead of `this`, so the
  // callback does not depend on the control object's lifetime.
  options.screen = [auth = auth_state_, hosts = settings.allowed_hosts,
                    router = options.router](const http::Request& head) {
    return screen_head(auth, hosts, router, head);
  };
  auto core = ServerCore::start(std::move(options));
  if (!core) {
    if (core.error().kind() == CoreError::Kind::Io) {
      return fail(CoreError::io(
          fmt::format("{}: {}", https_bind_error(config.bind_ip, config.port),
                      bind_failure_reason(core.error(), home_.network_config_path()))));
    }
    return fail(core.error());
  }
  running->core = std::move(*core);
  running->ip = config.bind_ip;
  running->port = running->core->port();

  // Port 0 is replaced by the port the system chose, so the saved file asks for that same port at
  // the next start.
  NetworkConfig bound = config;
  bound.port = running->port;
  refresh_endpoint_urls(auth_state_, bound.bind_ip, bound.port);
  if (auto ok = save_network_config(bound, home_); !ok) {
    // This server is not in the slot yet, so no later shutdown would find it; it has to be
    // cancelled and stopped here.
    running->mcp_cancel.request_stop();
    running->core->stop(kStopGrace);
    return ok;
  }
  {
    std::lock_guard lock(config_mutex_);
    config_ = bound;
  }
  std::lock_guard lock(running_mutex_);
  running_ = std::move(running);
  return {};
}

void HttpsServerControl::shutdown() {
  std::lock_guard serving(serve_mutex_);
  stop_running();
}

void HttpsServerControl::stop_running() {
  std::shared_ptr<Running> running;
  {
    std::lock_guard lock(running_mutex_);
    // Taken out under the lock but stopped outside it: the stop may last the whole grace period
    // and longer, and status() meanwhile reports "pending" instead of waiting.
    running.swap(running_);
  }
  if (!running) return;
  // Cancelled before the stop, so that MCP sessions can end within the grace period.
  running->mcp_cancel.request_stop();
  running->core->stop(kStopGrace);
}

// One lock across the stop and the start: two reloads at once would otherwise both stop an
// empty slot, both start, and the second would drop the first's server from the slot while it
// keeps listening.
Status HttpsServerControl::reload(NetworkConfig config) {
  std::lock_guard serving(serve_mutex_);
  // The old server goes first because the new one may want the same port. If serving then fails,
  // the old one is not brought back.
  stop_running();
  return serve_locked(config);
}

NetworkConfig HttpsServerControl::config() const {
  std::lock_guard lock(config_mutex_);
  return config_;
}

std::optional<TlsMaterial> HttpsServerControl::tls() const {
  std::lock_guard lock(running_mutex_);
  if (!running_) return std::nullopt;
  return running_->tls;
}

HttpsServerStatus HttpsServerControl::status() const {
  NetworkConfig config = this->config();
  std::shared_ptr<Running> running;
  {
    std::lock_guard lock(running_mutex_);
    // The copied pointer keeps the server's record alive even if another thread empties the slot
    // right after the lock is released.
    running = running_;
  }
  HttpsServerStatus s;
  IpAddress ip = config.bind_ip;
  std::uint16_t port = config.port;
  s.tls_source = "pending";
  // The running server's address wins over the configuration. After a shutdown the last bound
  // address is still shown, with "pending" and https_live false.
  if (running) {
    ip = running->ip;
    port = running->port;
    s.tls_source = std::string(tls_source_name(running->tls.source));
    // Live only while the accept loop runs: a listener that died shows as down.
    s.https_live = running->core->accepting();
  }
  s.bind_ip = ip.to_string();
  s.port = port;
  s.lan_domain = wildcard_dns_host(ip);
  s.mcp_url = fmt::format("https://{}:{}/mcp", s.lan_domain, port);
  return s;
}

}  // namespace zorv::https
