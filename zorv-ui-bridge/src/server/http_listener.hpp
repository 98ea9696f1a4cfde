#pragma once

// The bridge's plain HTTP/1.1 listener on 127.0.0.1: it frames requests and answers and knows
// nothing of the routes. The network library stays inside http_listener.cpp.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error/core_error.hpp"

namespace zorv::ui_bridge {

inline constexpr std::size_t kMaxBodyBytes = 2u * 1024 * 1024;

struct BridgeRequest {
  std::string method;
  std::string target;
  std::vector<std::string> authorization;  // every Authorization header, in order
  std::optional<std::string> content_type;
  std::vector<std::string> host;    // every Host header, in order
  std::vector<std::string> origin;  // every Origin header, in order
  std::string body;
  bool body_too_large = false;
};

struct BridgeReply {
  int status = 200;
  std::string content_type;  // "application/json" or "text/plain; charset=utf-8"
  std::string body;
};

using ReplySink = std::function<void(BridgeReply)>;

struct BridgeRoutes {
  // Looked at once the head has arrived: an answer here is sent without reading the body
  // (what the client still sends of it is dropped unread, up to a bound, before the answer).
  std::function<std::optional<BridgeReply>(const BridgeRequest& head)> check_head;
  // Answers the whole request through the sink, from any thread, exactly once.
  std::function<void(BridgeRequest, ReplySink)> handle;
};

class BridgeListener {
 public:
  // Binds 127.0.0.1:`port` (0: a free port the system picks).
  static Result<std::unique_ptr<BridgeListener>> bind(std::uint16_t port);
  ~BridgeListener();
  BridgeListener(const BridgeListener&) = delete;
  BridgeListener& operator=(const BridgeListener&) = delete;

  [[nodiscard]] std::uint16_t port() const noexcept;
  // Starts accepting on the listener's own threads.
  void serve(BridgeRoutes routes);
  // Stops accepting, lets requests in flight finish (for a few seconds at most), then ends.
  void stop();

  struct Core;

 private:
  explicit BridgeListener(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace zorv::ui_bridge
