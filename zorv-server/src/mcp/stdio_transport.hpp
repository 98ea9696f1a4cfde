#pragma once

#include <chrono>
#include <cstddef>
#include <istream>
#include <memory>
#include <ostream>

#include "mcp/server_handler.hpp"

namespace zorv::mcp {

struct StdioOptions {
  std::size_t worker_threads = 4;
  std::chrono::milliseconds client_request_timeout = std::chrono::minutes(10);
  std::size_t max_waiting_client_requests = 32;
};

// One MCP session over a byte stream pair, as an agent runs a server it launched: each
// JSON-RPC message is one line of `in` and one line of `out` (nothing else is written there),
// requests run on worker threads, and the requests this side sends the client are matched to
// their replies by id. Returns once `in` ends and every call still running has answered.
void serve_stdio(std::shared_ptr<ServerHandler> handler, std::istream& in, std::ostream& out,
                 StdioOptions options = {});

}  // namespace zorv::mcp
