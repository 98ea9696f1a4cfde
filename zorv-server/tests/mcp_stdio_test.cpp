// The stdio transport over a real pipe pair: a call that asks the client something waits for
// the reply with its id while other requests are answered.

#include <gtest/gtest.h>
#include <unistd.h>
#include <ext/stdio_filebuf.h>

#include <atomic>
#include <istream>
#include <ostream>
#include <set>
#include <string>
#include <thread>

#include "mcp/stdio_transport.hpp"

namespace zorv::mcp {
namespace {

class AskingHandler final : public ServerHandler {
 public:
  explicit AskingHandler(std::shared_ptr<std::atomic<bool>> released)
      : released_(std::move(released)) {}
  [[nodiscard]] Json server_info() const override {
    return Json{{"capabilities", Json::object()}, {"serverInfo", {{"name", "t"}}}};
  }
  std::optional<CallOutcome> handle_request(const std::string& method, const Json&,
                                            RequestContext& context) override {
    if (method == "ask") {
      auto answer = context.peer->request("elicitation/create", Json{{"message", "ok?"}},
                                          std::chrono::seconds(20));
      if (!answer) return std::unexpected(answer.error());
      return Json{{"answered", *answer}};
    }
    if (method == "hold") {
      // Says that it runs, then runs until the test lets it go or its request is cancelled, and
      // says which.
      context.peer->notify("test/holding", Json::object());
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!*released_ && !*context.cancelled && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return Json{{"cancelled", context.cancelled->load()}};
    }
    if (method == "tools/list") return Json{{"tools", Json::array()}};
    return std::nullopt;
  }

 private:
  std::shared_ptr<std::atomic<bool>> released_;
};

class StdioTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe(to_server_), 0);
    ASSERT_EQ(::pipe(from_server_), 0);
    server_ = std::thread([this] {
      __gnu_cxx::stdio_filebuf<char> in_buf(to_server_[0], std::ios::in);
      __gnu_cxx::stdio_filebuf<char> out_buf(from_server_[1], std::ios::out);
      std::istream in(&in_buf);
      std::ostream out(&out_buf);
      serve_stdio(std::make_shared<AskingHandler>(released_), in, out);
    });
    replies_ = fdopen(from_server_[0], "r");
  }
  void TearDown() override {
    close_input();
    if (server_.joinable()) server_.join();
    if (replies_ != nullptr) fclose(replies_);
  }
  void send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(to_server_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  Json next() {
    char* line = nullptr;
    size_t cap = 0;
    const ssize_t n = getline(&line, &cap, replies_);
    std::string text = n > 0 ? std::string(line, static_cast<std::size_t>(n)) : std::string();
    free(line);
    return text.empty() ? Json() : Json::parse(text);
  }
  void close_input() {
    if (to_server_[1] >= 0) ::close(to_server_[1]);
    to_server_[1] = -1;
  }

  std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
  int to_server_[2] = {-1, -1};
  int from_server_[2] = {-1, -1};
  std::thread server_;
  FILE* replies_ = nullptr;
};

TEST_F(StdioTransportTest, ClientRequestsAreMatchedByIdWhileOtherCallsAnswer) {
  send(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})");
  EXPECT_EQ(next()["result"]["protocolVersion"], "2025-03-26");

  send(R"({"jsonrpc":"2.0","id":"a","method":"ask"})");
  const Json asked = next();
  EXPECT_EQ(asked["method"], "elicitation/create");
  ASSERT_TRUE(asked.contains("id"));
  // While the call waits for its answer, the tool list and a stray reply are handled.
  send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  EXPECT_EQ(next(), Json::parse(R"({"id":2,"jsonrpc":"2.0","result":{"tools":[]}})"));
  send(R"({"jsonrpc":"2.0","id":999,"result":{"action":"decline"}})");
  send(Json{{"jsonrpc", "2.0"}, {"id", asked["id"]}, {"result", {{"action", "accept"}}}}.dump());
  const Json answered = next();
  EXPECT_EQ(answered["id"], "a");
  EXPECT_EQ(answered["result"]["answered"]["action"], "accept");

  send("[1,2]");
  EXPECT_EQ(next()["error"]["code"], kInvalidRequest);
  send(R"({"jsonrpc":"2.0","id":3,"method":"nope"})");
  EXPECT_EQ(next()["error"]["code"], kMethodNotFound);
}

TEST_F(StdioTransportTest, TheEndOfInputEndsAWaitingCall) {
  send(R"({"jsonrpc":"2.0","id":1,"method":"ask"})");
  EXPECT_EQ(next()["method"], "elicitation/create");
  close_input();
  const Json ended = next();
  EXPECT_EQ(ended["id"], 1);
  EXPECT_EQ(ended["error"]["message"], "Session ended");
  server_.join();
  EXPECT_TRUE(next().is_null());
}

// A script pipes its requests and closes its end: what it sent is answered in full, not
// cancelled; only what needs the client's answer ends. A client's own cancellation still stops
// a call.
TEST_F(StdioTransportTest, TheEndOfInputLetsRunningCallsFinish) {
  send(R"({"jsonrpc":"2.0","id":1,"method":"hold"})");
  EXPECT_EQ(next()["method"], "test/holding");
  send(R"({"jsonrpc":"2.0","id":2,"method":"hold"})");
  EXPECT_EQ(next()["method"], "test/holding");
  send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})");
  EXPECT_EQ(next(), Json::parse(R"({"id":2,"jsonrpc":"2.0","result":{"cancelled":true}})"));
  send(R"({"jsonrpc":"2.0","id":3,"method":"ask"})");
  EXPECT_EQ(next()["method"], "elicitation/create");
  close_input();
  // The question's failure shows that the server has seen the end of its input.
  const Json ended = next();
  EXPECT_EQ(ended["id"], 3);
  EXPECT_EQ(ended["error"]["message"], "Session ended");
  *released_ = true;
  EXPECT_EQ(next(), Json::parse(R"({"id":1,"jsonrpc":"2.0","result":{"cancelled":false}})"));
  server_.join();
  EXPECT_TRUE(next().is_null());
}

// Calls sent one after another each run while the next line is still read: a cancel sent
// during each of them stops it, whichever thread runs it, and a question asked by one of them
// gets its reply.
TEST_F(StdioTransportTest, EachCallInTurnStillHearsTheClient) {
  for (int id = 1; id <= 4; ++id) {
    send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "hold"}}.dump());
    EXPECT_EQ(next()["method"], "test/holding");
    send(Json{
        {"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", id}}}}
             .dump());
    const Json cancelled = {{"id", id}, {"jsonrpc", "2.0"}, {"result", {{"cancelled", true}}}};
    EXPECT_EQ(next(), cancelled);
    send(Json{{"jsonrpc", "2.0"}, {"id", "ask" + std::to_string(id)}, {"method", "ask"}}.dump());
    const Json asked = next();
    ASSERT_EQ(asked["method"], "elicitation/create");
    send(Json{{"jsonrpc", "2.0"}, {"id", asked["id"]}, {"result", {{"action", "accept"}}}}.dump());
    EXPECT_EQ(next()["id"], "ask" + std::to_string(id));
  }
}

// With every worker holding a call, the next request waits: cancelled then, it is dropped and
// never answered, even once the workers are free and the input ends (when what was read is
// otherwise answered in full). Cancels of a finished call or of an id never sent change nothing.
TEST_F(StdioTransportTest, ARequestCancelledBeforeItStartsIsNeitherRunNorAnswered) {
  constexpr int kWorkers = 4;  // the transport's default
  for (int id = 1; id <= kWorkers; ++id) {
    send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "hold"}}.dump());
    EXPECT_EQ(next()["method"], "test/holding");
  }
  send(R"({"jsonrpc":"2.0","id":"queued","method":"hold"})");
  send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"queued"}})");
  send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})");
  // The tool list is answered on its own lane: once it is, the cancels before it were read.
  send(R"({"jsonrpc":"2.0","id":"list","method":"tools/list"})");
  EXPECT_EQ(next()["id"], "list");
  *released_ = true;
  std::set<int> answered;
  for (int i = 0; i < kWorkers; ++i) {
    const Json reply = next();
    EXPECT_EQ(reply["result"], Json::parse(R"({"cancelled":false})")) << reply.dump();
    answered.insert(reply["id"].get<int>());
  }
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kWorkers));
  send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  send(R"({"jsonrpc":"2.0","id":5,"method":"hold"})");
  EXPECT_EQ(next()["method"], "test/holding");
  EXPECT_EQ(next(), Json::parse(R"({"id":5,"jsonrpc":"2.0","result":{"cancelled":false}})"));
  close_input();
  server_.join();
  EXPECT_TRUE(next().is_null());
}

}  // namespace
}  // namespace zorv::mcp
