#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "auth_middleware/auth_middleware.hpp"
#include "auth_middleware/token_store.hpp"
#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "http/http_types.hpp"
#include "https/network_config.hpp"
#include "https/tls_material.hpp"

namespace zorv::https {

inline constexpr std::string_view kMcpRoute = "/mcp";
inline constexpr std::string_view kHealthRoute = "/health";
inline constexpr std::chrono::milliseconds kStopGrace{2000};

// What the MCP streamable-HTTP service is built with at every (re)start: the Host values it
// accepts, and a token that is cancelled when the server stops (ending its sessions).
struct McpServiceSettings {
  std::vector<std::string> allowed_hosts;
  std::stop_token cancel;
};
using McpServiceFactory = std::function<http::Handler(const McpServiceSettings&)>;

// The status record shown in the window.
struct HttpsServerStatus {
  std::string bind_ip;
  std::uint16_t port = 0;
  std::string lan_domain;
  std::string mcp_url;
  std::string tls_source;  // "mkcert", "local_ca" or "pending"
  bool https_live = false;

  [[nodiscard]] std::string to_json() const;
};

// The twelve origins the authentication layer accepts for this address and port.
std::vector<std::string> allowed_endpoint_urls(const IpAddress& ip, std::uint16_t port);
// The Host values the MCP service accepts.
std::vector<std::string> allowed_mcp_hosts(const IpAddress& ip, std::uint16_t port);
auth_middleware::McpAuthState new_mcp_auth_state(
    std::shared_ptr<auth_middleware::SharedToken> token, const IpAddress& ip, std::uint16_t port);
void refresh_endpoint_urls(const auth_middleware::McpAuthState& state, const IpAddress& ip,
                           std::uint16_t port);
// "HTTPS server failed to bind <address>:<port>" (IPv6 in brackets).
std::string https_bind_error(const IpAddress& ip, std::uint16_t port);
// Why a listener could not bind, from the system's error, and where to change the address.
std::string bind_failure_reason(const CoreError& error, const std::filesystem::path& network_file);
// GET /health: 200 {"status":"ok"}.
void health_handler(const http::Request& request, const http::Responder& respond);

class ServerCore;

// The one control record of the HTTPS MCP server: token store, authentication state, the
// configuration in force and the running server.
class HttpsServerControl {
 public:
  // Loads the token, prepares the certificate, listens, and saves `network.json` with the
  // bound port. `mcp_service` builds the handler of /mcp at every (re)start.
  static Result<std::shared_ptr<HttpsServerControl>> start(core::HomeLayout home,
                                                           NetworkConfig config,
                                                           McpServiceFactory mcp_service);
  ~HttpsServerControl();
  HttpsServerControl(const HttpsServerControl&) = delete;
  HttpsServerControl& operator=(const HttpsServerControl&) = delete;

  // Stops the running server (2-second grace); does nothing when none runs.
  void shutdown();
  // Stops the running server and serves again with `config` on the same token and state.
  Status reload(NetworkConfig config);
  [[nodiscard]] HttpsServerStatus status() const;

  [[nodiscard]] const auth_middleware::AuthTokenStore& token_store() const noexcept {
    return token_store_;
  }
  [[nodiscard]] const auth_middleware::McpAuthState& auth_state() const noexcept {
    return auth_state_;
  }
  [[nodiscard]] NetworkConfig config() const;
  // The certificate in use, when a server runs.
  [[nodiscard]] std::optional<TlsMaterial> tls() const;

 private:
  HttpsServerControl(core::HomeLayout home, NetworkConfig config, McpServiceFactory mcp_service,
                     auth_middleware::AuthTokenStore token_store,
                     auth_middleware::McpAuthState auth_state);
  Status serve(NetworkConfig config);
  // Both with serve_mutex_ held.
  Status serve_locked(const NetworkConfig& config);
  void stop_running();

  struct Running;

  core::HomeLayout home_;
  McpServiceFactory mcp_service_;
  auth_middleware::AuthTokenStore token_store_;
  auth_middleware::McpAuthState auth_state_;
  // Every method may be called from any thread: config_mutex_ guards config_, running_mutex_ guards
  // running_.
  std::mutex serve_mutex_;  // one start, reload or stop at a time
  mutable std::mutex config_mutex_;
  NetworkConfig config_;
  mutable std::mutex running_mutex_;
  std::shared_ptr<Running> running_;
};

}  // namespace zorv::https
