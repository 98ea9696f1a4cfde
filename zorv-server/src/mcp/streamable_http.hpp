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
  std::size_t worker_threads = 4;
  // How long a call waits for the client's reply to a request sent to it (an elicitation
  // waits for a person).
  std::chrono::milliseconds client_request_timeout = std::chrono::minutes(10);
  // Once stopped, every session ends and the calls still running see their requests cancelled.
  std::stop_token stop;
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
