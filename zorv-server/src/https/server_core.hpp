#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "error/core_error.hpp"
#include "http/http_types.hpp"
#include "https/network_config.hpp"

namespace zorv::https {

// Requests are buffered before they reach the router, so the transport bounds them; the
// authentication layer applies its own, smaller cap where it reads the body.
inline constexpr std::size_t kMaxRequestBodyBytes = 64 * 1024 * 1024;

// How long a connection may take, or sit unused, before the server closes it, so that
// connections that never send a request (or send it a byte at a time) cannot pile up. Clients
// reopen a keep-alive connection the server has closed.
struct ConnectionLimits {
  // From accept to the end of the TLS handshake.
  std::chrono::milliseconds handshake{5'000};
  // HTTP/1.1: from the moment the connection is ready for a request (after the handshake or
  // the previous response) until the request line and headers have all arrived, however
  // steadily they trickle in. An idle keep-alive connection is closed after this long too.
  std::chrono::milliseconds request_head{30'000};
  // HTTP/1.1: the longest pause while a request body arrives. HTTP/2: how long a connection
  // may go without a request being answered or a response streaming; it is then sent GOAWAY
  // and closed.
  std::chrono::milliseconds idle{60'000};
  // After refusing a request (400, 413, 431) the server reads and drops what the client still
  // sends for at most this long before closing, so the client gets to read the refusal
  // instead of a reset.
  std::chrono::milliseconds linger{5'000};
  // How long a call run on the network thread that read it (`http::Request::lend_thread`) may
  // keep that thread's other connections waiting before another thread serves them meanwhile;
  // after a call held the thread that long, calls go to the handler's workers for a second.
  std::chrono::milliseconds lend_for{2};
  // How many connections none of whose requests has reached the router (each refused or
  // answered from its line and headers, such as one without a valid token, or none sent yet)
  // may be open at once; a connection accepted beyond it closes the oldest of them that waits
  // for a handshake or a request, else the oldest. 0: a quarter of the descriptor limit, at
  // most 1024.
  std::size_t unauthenticated = 0;
};

struct ServerCoreOptions {
  IpAddress bind_ip;
  std::uint16_t port = 0;
  std::string cert_pem;  // certificate chain, leaf first
  std::string key_pem;
  http::Handler router;
  // Asked with a request's line and headers, before any byte of its body is read: a response
  // given here is sent instead of reading the body and handing the request to the router, so
  // a request refused on its headers (no token) costs no more than those headers. Called on a
  // network thread; it must answer at once.
  std::function<std::optional<http::Response>(const http::Request& head)> screen;
  unsigned threads = 2;
  ConnectionLimits limits;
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
