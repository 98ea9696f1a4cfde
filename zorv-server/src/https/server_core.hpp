#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "error/core_error.hpp"
#include "http/http_types.hpp"
#include "https/network_config.hpp"

namespace zorv::https {

// Requests are buffered before they reach the router, so the transport bounds them; the
// authentication layer applies its own, smaller cap where it reads the body.
inline constexpr std::size_t kMaxRequestBodyBytes = 64 * 1024 * 1024;

struct ServerCoreOptions {
  IpAddress bind_ip;
  std::uint16_t port = 0;
  std::string cert_pem;  // certificate chain, leaf first
  std::string key_pem;
  http::Handler router;
  unsigned threads = 2;
};

// The TLS listener: HTTP/2 (ALPN "h2") or HTTP/1.1 per connection, every request handed to
// the router. The network library stays inside server_core.cpp.
class ServerCore {
 public:
  // Binds and listens before returning; a bind failure is an Io error.
  static Result<std::unique_ptr<ServerCore>> start(ServerCoreOptions options);
  ~ServerCore();
  ServerCore(const ServerCore&) = delete;
  ServerCore& operator=(const ServerCore&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // True while the accept loop runs.
  [[nodiscard]] bool accepting() const;
  // Stops accepting, ends streamed responses, lets connections finish within `grace`, then
  // closes the rest. Idempotent.
  void stop(std::chrono::milliseconds grace);

 private:
  struct Impl;
  explicit ServerCore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorv::https
