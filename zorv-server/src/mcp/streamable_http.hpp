#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "http/http_types.hpp"
#include "mcp/server_handler.hpp"

namespace zorv::mcp {

struct ServiceOptions {
  std::string path = "/mcp";
  // Threads for tool calls and other requests that may take long. Protocol requests answered
  // from memory (ping, discovery, the tool list) have a thread of their own, so they are
  // answered while every one of these is busy.
  std::size_t worker_threads = 4;
  // How long a call waits for the client's reply to a request sent to it (an elicitation
  // waits for a person).
  std::chrono::milliseconds client_request_timeout = std::chrono::minutes(10);
  // Calls that wait for the client's reply do not hold a worker: another thread stands in
  // while they wait. This many may wait at once; a call beyond them is refused the request
  // to the client (an elicitation counts as declined).
  std::size_t max_waiting_client_requests = 32;
  // A session with no call running, no open event stream and no request naming it for this
  // long is ended; a later request naming it is answered 404 like an unknown session, and the
  // client starts a new one. Each session keeps its handler and the client's details.
  std::chrono::milliseconds session_idle_timeout = std::chrono::hours(1);
  // The time source for session expiry (tests move it by hand).
  std::function<std::chrono::steady_clock::time_point()> clock = [] {
    return std::chrono::steady_clock::now();
  };
  // Once stopped, every session ends and the calls still running see their requests cancelled.
  std::stop_token stop{};
};

// The MCP endpoint over streamable HTTP: POST carries client messages (answered as JSON, or
// as an event stream when the call sends the client requests of its own), GET opens the
// session's event stream, DELETE ends the session. Each session has its own server handler.
class StreamableHttpService : public std::enable_shared_from_this<StreamableHttpService> {
 public:
  using HandlerFactory = std::function<std::shared_ptr<ServerHandler>()>;

  static std::shared_ptr<StreamableHttpService> create(HandlerFactory factory,
                                                       ServiceOptions options = {});
  ~StreamableHttpService();
  StreamableHttpService(const StreamableHttpService&) = delete;
  StreamableHttpService& operator=(const StreamableHttpService&) = delete;

  // The handler to mount; it keeps the service alive.
  [[nodiscard]] http::Handler handler();
  void handle(http::Request request, http::Responder respond);
  [[nodiscard]] std::size_t session_count() const;

 private:
  struct Impl;
  StreamableHttpService(HandlerFactory factory, ServiceOptions options);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorv::mcp
