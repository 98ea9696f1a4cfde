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

Json cancel_of(const Json& id) {
  return Json{
      {"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", id}}}};
}

// Hands a POST of the session to the service and returns once the service has taken it in
// (queued its request); the future is its response.
std::future<http::Response> post_async(StreamableHttpService& service, const Client& client,
                                       const Json& message) {
  http::Request request;
  request.method = "POST";
  request.target = "/mcp";
  request.headers = {{"Content-Type", "application/json"},
                     {"Accept", "application/json, text/event-stream"},
                     {"Mcp-Session-Id", client.session_id()}};
  request.body = message.dump();
  auto promise = std::make_shared<std::promise<http::Response>>();
  auto future = promise->get_future();
  service.handle(std::move(request),
                 [promise](http::Response response) { promise->set_value(std::move(response)); });
  return future;
}

http::Response settled(std::future<http::Response>& response) {
  EXPECT_EQ(response.wait_for(10s), std::future_status::ready) << "no response";
  return response.valid() && response.wait_for(0s) == std::future_status::ready ? response.get()
                                                                                : http::Response{};
}

bool wait_for_starts(const std::atomic<int>& started, int count) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (started < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A POST of requests answered without a reply: an event stream that carries nothing and
// closes, never the 202 of a POST without requests (a client would take that for its answer).
void expect_empty_stream(const http::Response& response) {
  EXPECT_EQ(response.status, 200);
  std::string type;
  for (const auto& h : response.headers) {
    if (h.name == "Content-Type") type = h.value;
  }
  EXPECT_EQ(type, "text/event-stream");
  ASSERT_TRUE(response.stream);
  auto stream = std::make_shared<testing::CollectingStream>();
  response.stream(stream);
  EXPECT_TRUE(stream->wait_closed());
  EXPECT_TRUE(stream->text().empty()) << stream->text();
}

// With the one worker busy, the next request waits: cancelled then, it never runs and its POST
// ends without a reply. A cancel naming no open call changes nothing, not even a later request
// that reuses a finished one's id.
TEST(RequestCancel, ARequestCancelledBeforeItStartsIsNeitherRunNorAnswered) {
  auto started = std::make_shared<std::atomic<int>>(0);
  ServiceOptions options;
  options.worker_threads = 1;
  auto service = StreamableHttpService::create(
      [started] { return std::make_shared<WaitingHandler>(started); }, options);
  Client client(service);
  client.initialize();

  auto running = post_async(*service, client, wait_request(7));
  ASSERT_TRUE(wait_for_starts(*started, 1));
  auto queued = post_async(*service, client, wait_request(8));
  EXPECT_EQ(client.post(cancel_of(8)).response.status, 202);
  EXPECT_EQ(client.post(cancel_of(99)).response.status, 202);
  client.post(cancel_of(7));
  EXPECT_EQ(Json::parse(settled(running).body),
            Json::parse(R"({"id":7,"jsonrpc":"2.0","result":{"cancelled":true}})"));
  expect_empty_stream(settled(queued));
  EXPECT_EQ(*started, 1);

  client.post(cancel_of(7));
  auto again = post_async(*service, client, wait_request(7));
  ASSERT_TRUE(wait_for_starts(*started, 2));
  client.post(cancel_of(7));
  EXPECT_EQ(Json::parse(settled(again).body)["result"]["cancelled"], true);
}

// In a batch, a request whose turn has not come is still waiting: cancelled then, it is left
// out of the batch's answer; the batch's other requests are answered as usual.
TEST(RequestCancel, ABatchLeavesOutTheRequestsCancelledBeforeTheirTurn) {
  auto started = std::make_shared<std::atomic<int>>(0);
  auto service = StreamableHttpService::create(
      [started] { return std::make_shared<WaitingHandler>(started); });
  Client client(service);
  client.initialize("2025-03-26");

  auto batch = post_async(*service, client, Json::array({wait_request(1), wait_request(2)}));
  ASSERT_TRUE(wait_for_starts(*started, 1));
  client.post(cancel_of(2));
  client.post(cancel_of(1));
  EXPECT_EQ(Json::parse(settled(batch).body),
            Json::parse(R"([{"id":1,"jsonrpc":"2.0","result":{"cancelled":true}}])"));
  EXPECT_EQ(*started, 1);
}

// A batch whose every request is cancelled before it runs has no reply to carry, and is still
// answered as a POST of requests.
TEST(RequestCancel, ABatchOfCancelledRequestsGetsAnEmptyStream) {
  auto started = std::make_shared<std::atomic<int>>(0);
  ServiceOptions options;
  options.worker_threads = 1;
  auto service = StreamableHttpService::create(
      [started] { return std::make_shared<WaitingHandler>(started); }, options);
  Client client(service);
  client.initialize("2025-03-26");

  auto running = post_async(*service, client, wait_request(7));
  ASSERT_TRUE(wait_for_starts(*started, 1));
  auto batch = post_async(*service, client, Json::array({wait_request(1), wait_request(2)}));
  client.post(cancel_of(1));
  client.post(cancel_of(2));
  client.post(cancel_of(7));
  EXPECT_EQ(Json::parse(settled(running).body)["result"]["cancelled"], true);
  expect_empty_stream(settled(batch));
  EXPECT_EQ(*started, 1);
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
