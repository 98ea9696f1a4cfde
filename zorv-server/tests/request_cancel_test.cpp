#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stop_token>
#include <thread>

#include "mcp/server_handler.hpp"
#include "mcp/streamable_http.hpp"
#include "mcp_test_support.hpp"

namespace zorv::mcp {
namespace {

using namespace std::chrono_literals;
using testing::Client;

// Its "wait" request runs until the request is cancelled (or a minute passes) and answers
// whether it was.
class WaitingHandler final : public ServerHandler {
 public:
  explicit WaitingHandler(std::shared_ptr<std::atomic<int>> started)
      : started_(std::move(started)) {}
  [[nodiscard]] Json server_info() const override {
    return Json{{"capabilities", {{"tools", Json::object()}}},
                {"protocolVersion", "2025-06-18"},
                {"serverInfo", {{"name", "t"}, {"version", "1"}}}};
  }
  std::optional<CallOutcome> handle_request(const std::string& method, const Json&,
                                            RequestContext& context) override {
    if (method != "wait") return std::nullopt;
    ++*started_;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!*context.cancelled && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    return Json{{"cancelled", context.cancelled->load()}};
  }

 private:
  std::shared_ptr<std::atomic<int>> started_;
};

Json wait_request(int id) {
  return Json{{"id", id}, {"jsonrpc", "2.0"}, {"method", "wait"}, {"params", Json::object()}};
}

bool wait_for_start(const std::atomic<int>& started) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (started == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(RequestCancel, CancelledNotificationAndServerStopReachTheRunningCall) {
  auto started = std::make_shared<std::atomic<int>>(0);
  std::stop_source stop;
  ServiceOptions options;
  options.stop = stop.get_token();
  auto service = StreamableHttpService::create(
      [started] { return std::make_shared<WaitingHandler>(started); }, options);

  Client client(service);
  client.initialize();
  auto cancelled = std::async(std::launch::async, [&] { return client.post(wait_request(7)); });
  ASSERT_TRUE(wait_for_start(*started));
  client.post(Json{
      {"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 7}}}});
  EXPECT_EQ(cancelled.get().json()["result"]["cancelled"], true);

  // Stopping the server ends the session, and the call running in it sees that.
  *started = 0;
  auto stopped = std::async(std::launch::async, [&] { return client.post(wait_request(8)); });
  ASSERT_TRUE(wait_for_start(*started));
  stop.request_stop();
  EXPECT_EQ(stopped.get().json()["result"]["cancelled"], true);
  EXPECT_EQ(service->session_count(), 0u);
}

class CancelledToolCall : public testing::RoutedServiceTest {};

TEST_F(CancelledToolCall, ReadsOfACancelledCallAreInterrupted) {
  auto server = handler::tool_router(state_);
  const Json call{{"name", "ctx_retrieve"},
                  {"arguments", {{"query", "postgres setup"}, {"agent_id", "codex"}}}};
  for (const bool cancel : {false, true}) {
    RequestContext context;
    context.id = 1;
    context.protocol_version = "2025-06-18";
    context.cancelled = std::make_shared<std::atomic<bool>>(cancel);
    auto outcome = server->handle_request("tools/call", call, context);
    ASSERT_TRUE(outcome.has_value());
    if (!cancel) {
      EXPECT_TRUE(outcome->has_value()) << outcome->error().message;
      continue;
    }
    ASSERT_FALSE(outcome->has_value());
    EXPECT_NE(outcome->error().message.find("interrupted"), std::string::npos)
        << outcome->error().message;
  }
}

}  // namespace
}  // namespace zorv::mcp
