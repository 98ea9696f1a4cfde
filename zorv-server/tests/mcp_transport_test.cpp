/*
 * Runs the session service in process, with no socket: a test hands requests to it through `send`
 * or a `Client`, then reads the reply body or the events of its stream as JSON. A client has to
 * initialize first, because its later posts carry the session id taken from that reply.
 * `AskingHandler` stands in for the tools, so that a test can hold a call at a `Gate` or leave it
 * waiting for the client, while the routed tests use the real tool router. The last tests call the
 * reply writers and the worker pool directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "mcp/request_path.hpp"
#include "mcp/server_handler.hpp"
#include "mcp/streamable_http.hpp"
#include "mcp/worker_pool.hpp"
#include "mcp_test_support.hpp"

namespace zorv::mcp {
namespace {

using testing::Client;
using testing::send;
using namespace std::chrono_literals;

// Holds the calls that enter it until it is opened.
class Gate {
 public:
  // Counts the caller in before it waits, under the same mutex, so `wait_entered` can see calls
  // that are held right now. Both kinds of waiter share one condition variable, hence `notify_all`
  // throughout. An opened gate stays open and later callers go straight through; if nobody opens
  // it, the caller waits for ever.
  void pass() {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  // Returns false after 10 seconds. The count never goes down, so `n` is the number of calls that
  // have entered so far, not the number still inside.
  bool wait_entered(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return entered_ >= n; });
  }
  // May be called twice: the worker test opens the gate itself and again from a destructor.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
};

// A session handler whose "ask" request asks the client for an elicitation mid-call, and
// whose "block" request waits at the gate.
class AskingHandler final : public ServerHandler {
 public:
  // Without a gate, "block" is not handled and falls through to the unknown-method answer. The
  // gate is borrowed and must outlive every session that uses it.
  explicit AskingHandler(std::chrono::milliseconds timeout, Gate* gate = nullptr)
      : timeout_(timeout), gate_(gate) {}
  // Only tools are advertised; `DefaultAnswers` relies on the absence of resources here.
  [[nodiscard]] Json server_info() const override {
    return Json{{"capabilities", {{"tools", Json::object()}}},
                {"protocolVersion", "2026-07-28"},
                {"serverInfo", {{"name", "t"}, {"version", "1"}}}};
  }
  // An empty optional leaves the method to the service, which is how "no/such/method" comes back
  // as -32601. An unexpected value becomes the error of the call's reply.
  std::optional<CallOutcome> handle_request(const std::string& method, const Json&,
                                            RequestContext& context) override {
    if (method == "block" && gate_ != nullptr) {
      gate_->pass();
      return Json("done");
    }
    if (method != "ask") return std::nullopt;
    // Blocks this call until the client posts a response with the request's id or the time-out
    // passes. The request travels as an event on the call's own stream, which is why an "ask" post
    // returns a stream and not a JSON body.
    auto answer = context.peer->request(
        "elicitation/create",
        Json{{"message", "Approve?"},
             {"requestedSchema",
              {{"properties", {{"approve", {{"type", "boolean"}}}}}, {"type", "object"}}}},
        timeout_);
    if (!answer) return std::unexpected(answer.error());
    return Json{{"answer", *answer}};
  }

 private:
  std::chrono::milliseconds timeout_;
  Gate* gate_;
};

class TransportTest : public ::testing::Test {
 protected:
  // Replaces the service, so a test that wants another time-out calls this before it creates a
  // client; a client made earlier keeps the old service. The factory captures the time-out by
  // value because it runs after `start` has returned.
  void start(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    service_ = StreamableHttpService::create(
        [timeout] { return std::make_shared<AskingHandler>(timeout); });
  }
  void SetUp() override { start(); }
  std::shared_ptr<StreamableHttpService> service_;
};

TEST_F(TransportTest, InitializeNegotiatesTheProtocolVersion) {
  // A revision from 2024-11-05 to 2025-11-25 is echoed. Anything else, be it newer, unknown or
  // empty, gets 2025-11-25: asking for "2026-07-28" answers "2025-11-25" although the handler's
  // own info names the newer one.
  const std::pair<std::string, std::string> table[] = {{"2024-11-05", "2024-11-05"},
                                                       {"2025-03-26", "2025-03-26"},
                                                       {"2025-06-18", "2025-06-18"},
                                                       {"2025-11-25", "2025-11-25"},
                                                       {"2026-07-28", "2025-11-25"},
                                                       {"1999-01-01", "2025-11-25"},
                                                       {"", "2025-11-25"}};
  for (const auto& [asked, answered] : table) {
    Client client(service_);
    const Json reply = client.initialize(asked);
    EXPECT_EQ(reply["result"]["protocolVersion"], answered) << asked;
    EXPECT_EQ(client.session_id().size(), 32u);
  }
  // Every row opened a session, and a `Client` going out of scope does not end its session, so all
  // seven are still there.
  EXPECT_EQ(service_->session_count(), std::size(table));
}

TEST_F(TransportTest, SessionRules) {
  const std::vector<http::Header> json_headers = {
      {"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

  // The two failures differ on purpose: a missing session id is a bad request (400), while an id
  // the service does not know is 404, which tells a client to initialize again.
  auto no_session = send(*service_, "POST", json_headers, ping);
  EXPECT_EQ(no_session.response.status, 400);
  EXPECT_EQ(no_session.json()["error"]["code"], -32000);

  auto headers = json_headers;
  headers.push_back({"Mcp-Session-Id", "not-a-session"});
  EXPECT_EQ(send(*service_, "POST", headers, ping).response.status, 404);

  Client client(service_);
  client.initialize();
  EXPECT_EQ(client.call("ping")["result"], Json::object());
  // Notifications and responses are accepted without a body.
  auto note = client.post(Json{
      {"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 99}}}});
  EXPECT_EQ(note.response.status, 202);
  EXPECT_TRUE(note.response.body.empty());

  // The version header is optional, as the earlier posts show, but when present it has to name a
  // revision the service accepts for this session.
  auto bad_version = client.post(Json::parse(ping), {{"MCP-Protocol-Version", "1900-01-01"}});
  EXPECT_EQ(bad_version.response.status, 400);
  EXPECT_EQ(
      client.post(Json::parse(ping), {{"MCP-Protocol-Version", "2025-06-18"}}).response.status,
      200);

  EXPECT_EQ(send(*service_, "POST", json_headers, "{not json").response.status, 400);
  EXPECT_EQ(send(*service_, "PUT", {}).response.status, 405);

  // One listening stream per session.
  const std::vector<http::Header> listen = {{"Accept", "text/event-stream"},
                                            {"Mcp-Session-Id", client.session_id()}};
  // `first` stays open until the DELETE below, so the second GET meets a stream that is still
  // listening and gets 409.
  auto first = send(*service_, "GET", listen);
  ASSERT_TRUE(first.stream);
  EXPECT_EQ(first.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(send(*service_, "GET", listen).response.status, 409);

  // DELETE ends the session and its stream.
  auto del = send(*service_, "DELETE", {{"Mcp-Session-Id", client.session_id()}});
  EXPECT_EQ(del.response.status, 200);
  // The wait allows for a close that arrives after the DELETE has been answered.
  EXPECT_TRUE(first.stream->wait_closed());
  EXPECT_EQ(client.post(Json::parse(ping)).response.status, 404);
  EXPECT_EQ(service_->session_count(), 0u);
}

TEST_F(TransportTest, DefaultAnswers) {
  Client client(service_);
  client.initialize("2025-11-25");
  // Discovery lists 2026-07-28 too, although `initialize` never negotiates it.
  const Json discover = client.call("server/discover")["result"];
  EXPECT_EQ(discover["supportedVersions"],
            Json::parse(R"(["2024-11-05","2025-03-26","2025-06-18","2025-11-25","2026-07-28"])"));
  for (const char* method : {"prompts/list", "completion/complete", "logging/setLevel",
                             "resources/subscribe", "tasks/get", "no/such/method"}) {
    const Json reply = client.call(method);
    EXPECT_EQ(reply["error"]["code"], -32601) << method;
    // The message is the bare method name, with no `data` member, whichever family the method
    // belongs to.
    EXPECT_EQ(reply["error"]["message"], method);
    EXPECT_FALSE(reply["error"].contains("data"));
  }
  // No resources capability here.
  EXPECT_EQ(client.call("resources/templates/list")["error"]["code"], -32601);
  // The session speaks the revision it negotiated, not one its header names.
  auto latest = client.post(Json{{"id", 7}, {"jsonrpc", "2.0"}, {"method", "ping"}},
                            {{"MCP-Protocol-Version", "2026-07-28"}});
  EXPECT_EQ(latest.response.status, 400);
}

// The call's stream carries two events: event 0 is the server's question, event 1 the reply to the
// call. The client answers in a separate POST, and the server matches that answer to the waiting
// call by the id of the question, not by "call-1".
TEST_F(TransportTest, ElicitationRoundTripOverTheCallsEventStream) {
  Client client(service_);
  client.initialize("2025-06-18", Json{{"elicitation", Json::object()}});
  auto call = client.post(Json{{"id", "call-1"}, {"jsonrpc", "2.0"}, {"method", "ask"}});
  ASSERT_TRUE(call.stream) << call.response.body;
  EXPECT_EQ(call.header("Content-Type"), "text/event-stream");

  const Json asked = call.stream->event(0);
  ASSERT_EQ(asked["method"], "elicitation/create");
  EXPECT_EQ(asked["params"]["message"], "Approve?");

  auto reply =
      client.post(Json{{"id", asked["id"]},
                       {"jsonrpc", "2.0"},
                       {"result", {{"action", "accept"}, {"content", {{"approve", true}}}}}});
  EXPECT_EQ(reply.response.status, 202);

  const Json done = call.stream->event(1);
  EXPECT_EQ(done["id"], "call-1");
  EXPECT_EQ(done["result"]["answer"]["action"], "accept");
  EXPECT_TRUE(call.stream->wait_closed());
}

TEST_F(TransportTest, UnansweredClientRequestTimesOut) {
  // 300 ms is well under the 5 seconds that `event` waits, so the time-out error arrives while the
  // test is still reading.
  start(std::chrono::milliseconds(300));
  Client client(service_);
  client.initialize();
  auto call = client.post(Json{{"id", 5}, {"jsonrpc", "2.0"}, {"method", "ask"}});
  ASSERT_TRUE(call.stream);
  EXPECT_EQ(call.stream->event(0)["method"], "elicitation/create");
  const Json done = call.stream->event(1);
  // The error still answers the original call, under its id 5.
  EXPECT_EQ(done["id"], 5);
  EXPECT_EQ(done["error"]["code"], -32001);
  // A late answer finds nobody waiting and is still accepted.
  EXPECT_EQ(
      client.post(Json{{"id", 1}, {"jsonrpc", "2.0"}, {"result", Json::object()}}).response.status,
      202);
}

TEST_F(TransportTest, BatchesOnlyInTheRevisionThatHasThem) {
  Client old_client(service_);
  old_client.initialize("2025-03-26");
  auto batch = old_client.post(Json::parse(
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/x"},{"jsonrpc":"2.0","id":2,"method":"nope"}])"));
  ASSERT_EQ(batch.response.status, 200);
  // Three messages give two replies, because the notification has no id and gets none. Replies are
  // expected in the order of the requests.
  const Json replies = batch.json();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0]["result"], Json::object());
  EXPECT_EQ(replies[1]["error"]["code"], -32601);

  Client new_client(service_);
  new_client.initialize("2025-06-18");
  EXPECT_EQ(
      new_client.post(Json::parse(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])")).response.status,
      400);
}

TEST(WorkerLanes, PingIsAnsweredWhileEveryToolWorkerIsBusy) {
  // Declared before the service, whose handlers keep a pointer to it, so that it is destroyed
  // after them.
  Gate gate;
  auto service = StreamableHttpService::create(
      [&gate] { return std::make_shared<AskingHandler>(5s, &gate); }, {.worker_threads = 2});
  Client client(service);
  client.initialize();
  std::vector<std::future<testing::Exchange>> busy;
  // Opens the gate even when an assertion leaves the test early. It is declared after `busy` so
  // that it is destroyed first: the futures of `std::async` wait for their threads when destroyed,
  // and those threads wait for the gate.
  const struct Opener {
    Gate& gate;
    ~Opener() { gate.open(); }
  } opener{gate};
  for (int i = 0; i < 2; ++i) {
    // `post` returns only once a response has come, so each blocked call needs a thread of its
    // own. Sharing the client is possible because `post` only reads its members; the id counter is
    // changed by `call` alone, on the test's thread.
    busy.push_back(std::async(std::launch::async, [&client, i] {
      return client.post(Json{{"id", 100 + i}, {"jsonrpc", "2.0"}, {"method", "block"}});
    }));
  }
  // Both workers must be inside the gate first, or the ping could be answered by one that is still
  // free.
  ASSERT_TRUE(gate.wait_entered(2));

  EXPECT_EQ(client.call("ping")["result"], Json::object());
  EXPECT_TRUE(client.call("server/discover").contains("result"));

  gate.open();
  for (auto& call : busy) EXPECT_EQ(call.get().json()["result"], "done");
}

TEST(WorkerLanes, CallsWaitingForTheClientHoldNoWorker) {
  // Four waits are allowed on two workers, and 60 seconds keeps any of them from lapsing during
  // the test.
  auto service =
      StreamableHttpService::create([] { return std::make_shared<AskingHandler>(60s); },
                                    {.worker_threads = 2, .max_waiting_client_requests = 4});
  Client client(service);
  client.initialize("2025-06-18", Json{{"elicitation", Json::object()}});
  // More unanswered elicitations than workers: each call still reaches the client.
  std::vector<testing::Exchange> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(client.post(Json{{"id", i}, {"jsonrpc", "2.0"}, {"method", "ask"}}));
    ASSERT_TRUE(waiting.back().stream) << i;
    ASSERT_EQ(waiting.back().stream->event(0)["method"], "elicitation/create");
  }
  // Other requests, tool lane included, are answered meanwhile.
  EXPECT_EQ(client.call("ping")["result"], Json::object());
  EXPECT_EQ(client.call("no/such/method")["error"]["code"], -32601);
  // Waits are bounded: one more is refused at once instead of taking another thread.
  const Json refused = client.call("ask");
  // Four calls are waiting already, so this fifth one exceeds the limit.
  EXPECT_EQ(refused["error"]["message"], "Too many requests are waiting for the client");

  for (auto& call : waiting) {
    // The stream keeps everything written to it, so event 0 can be read again here for the id that
    // the answer needs.
    const Json asked = call.stream->event(0);
    client.post(Json{{"id", asked["id"]}, {"jsonrpc", "2.0"}, {"result", {{"action", "decline"}}}});
    EXPECT_EQ(call.stream->event(1)["result"]["answer"]["action"], "decline");
  }
}

// The real tools: approval cards nobody answers, as many as there are workers.
using RoutedTransportTest = testing::RoutedServiceTest;

TEST_F(RoutedTransportTest, UnansweredApprovalCardsBlockNeitherPingNorOtherTools) {
  auto c = connected(Json{{"elicitation", {{"form", Json::object()}}}});
  // With `suggest` true the commit asks the client for approval first; with false it is committed
  // at once. The stage number goes into the key so that each record has a key of its own.
  const auto commit = [](int stage, bool suggest) {
    return Json{{"tier", "long_term"},
                {"key", "Always run tests " + std::to_string(stage)},
                {"content", "Run ctest before pushing."},
                {"evidence", {"ci.log"}},
                {"auto_suggest", suggest},
                {"stage_idx", stage}};
  };
  std::vector<testing::Exchange> cards;
  for (int stage = 1; stage <= 4; ++stage) {
    // Ids 101 to 104 keep clear of those `call` hands out, which count up from 1.
    cards.push_back(
        c.post(Json{{"id", 100 + stage},
                    {"jsonrpc", "2.0"},
                    {"method", "tools/call"},
                    {"params", {{"arguments", commit(stage, true)}, {"name", "memory_commit"}}}}));
    ASSERT_TRUE(cards.back().stream) << stage;
    ASSERT_EQ(cards.back().stream->event(0)["method"], "elicitation/create");
  }
  EXPECT_EQ(c.call("ping")["result"], Json::object());
  EXPECT_EQ(c.call_tool("memory_commit", commit(9, false))["result"]["structuredContent"]["status"],
            "COMMITTED");
}

TEST(SessionExpiry, IdleSessionsEndAndAreAnsweredLikeUnknownOnes) {
  // The service's clock is this value, so minutes pass without sleeping. It is atomic because the
  // service may read it from its own threads, and shared so that the clock function keeps it
  // alive.
  auto now = std::make_shared<std::atomic<std::chrono::steady_clock::time_point>>(
      std::chrono::steady_clock::now());
  const auto advance = [&](std::chrono::minutes by) { now->store(now->load() + by); };
  auto service = StreamableHttpService::create(
      [] { return std::make_shared<AskingHandler>(60s); },
      {.session_idle_timeout = 10min, .clock = [now] { return now->load(); }});
  const auto ping_status = [](Client& c) {
    return c.post(Json{{"id", 1}, {"jsonrpc", "2.0"}, {"method", "ping"}}).response.status;
  };

  Client used(service);
  used.initialize();
  Client forgotten(service);
  forgotten.initialize();
  Client listening(service);
  listening.initialize();
  auto stream = send(*service, "GET",
                     {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", listening.session_id()}});
  ASSERT_TRUE(stream.stream);
  Client asking(service);
  asking.initialize("2025-06-18", Json{{"elicitation", Json::object()}});
  auto call = asking.post(Json{{"id", 7}, {"jsonrpc", "2.0"}, {"method", "ask"}});
  ASSERT_TRUE(call.stream);
  const Json asked = call.stream->event(0);

  // Use keeps a session alive past the time-out.
  advance(9min);
  EXPECT_EQ(ping_status(used), 200);
  advance(9min);
  EXPECT_EQ(ping_status(used), 200);
  // The clock now stands at 29 minutes. `used` was last heard from at 18, so it has been idle for
  // 11 of the 10 allowed; the other three have been silent for all 29.
  advance(11min);

  // Idle past the time-out: ended.
  const auto expired = used.post(Json{{"id", 2}, {"jsonrpc", "2.0"}, {"method", "ping"}});
  EXPECT_EQ(expired.response.status, 404);
  EXPECT_EQ(expired.json()["error"]["message"], "Session not found");
  // An open event stream and a call waiting for the client keep theirs.
  EXPECT_EQ(ping_status(listening), 200);
  EXPECT_EQ(asking.post(Json{{"id", asked["id"]}, {"jsonrpc", "2.0"}, {"result", Json::object()}})
                .response.status,
            202);
  EXPECT_EQ(call.stream->event(1)["id"], 7);

  // A session nobody names again is swept when another one starts.
  EXPECT_EQ(service->session_count(), 3u);  // listening, asking, forgotten
  // `forgotten` has expired but is still counted until this start sweeps it out. One session
  // leaves and one joins, so the count stays at 3.
  Client fresh(service);
  fresh.initialize();
  EXPECT_EQ(service->session_count(), 3u);  // listening, asking, fresh
  EXPECT_EQ(ping_status(forgotten), 404);
}

// A script's error text is whatever bytes it raised: both transports still answer, with the
// bytes that are not UTF-8 replaced.
TEST_F(RoutedTransportTest, RepliesCarryingInvalidUtf8AreAnsweredOnBothTransports) {
  // The doubled backslashes reach the script as escapes, so the script itself raises the two
  // invalid bytes. Each is replaced by U+FFFD, which is EF BF BD in UTF-8.
  const Json args{{"mode", "code_mode"}, {"script", "error(\"\\255\\254 bad bytes\")"}};
  auto https = connected();
  // This side gets no `initialize`: the tool call is the first line it reads.
  testing::StdioServer stdio(handler::tool_router(state_));
  for (const Json& reply :
       {https.call_tool("mcp_batch", args), stdio.call_tool("mcp_batch", args)}) {
    // Null means that no event came in time or that the stdio server ended without a reply.
    ASSERT_FALSE(reply.is_null());
    const std::string text = reply.dump();
    EXPECT_NE(text.find("\xEF\xBF\xBD\xEF\xBF\xBD bad bytes"), std::string::npos) << text;
  }
}

// A tool's record goes on the wire written once: the reply built from its dump must be the
// bytes of the whole reply's dump, whatever the record's strings hold.
TEST(StructuredReplies, WrittenFromTheRecordsDumpInTheBytesOfTheWholeReply) {
  // The strings mix quotes, backslashes, control characters and characters of two to four bytes,
  // and the numbers include fractions and a large exponent: values whose written form could differ
  // between the two ways of building a reply.
  const Json records[] = {
      Json::object(),
      Json{{"hits", Json::array()}, {"score", 0.1}, {"n", -3}, {"ok", true}, {"none", nullptr}},
      Json{{"snippet", "say \"hi\" \\ back\\slash\n\ttab\r\b\f\x01\x1f\x7f end"}},
      Json{{"brief_markdown", "caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80 \xE4\xB8\xAD"},
           {"nested", {{"a", Json::array({1.5, "x\"y", Json::object()})}, {"b", 1e300}}}},
  };
  const RequestId ids[] = {Json(7), Json(-1), Json("id \"q\" \xC3\xA9")};
  for (const RequestId& id : ids) {
    for (const Json& record : records) {
      const std::string text = record.dump();
      // The left side is given only the dumped text; the right side builds the whole reply as JSON
      // and dumps that.
      EXPECT_EQ(structured_reply_text(id, text),
                wire_text(make_result(id, structured_result(text, record))))
          << record.dump();
    }
  }
}

// The reply is written from the handler's text only while its result is still that text's.
TEST(StructuredReplies, ASessionReplyUsesTheTextOnlyForItsOwnResult) {
  struct Handler final : ServerHandler {
    [[nodiscard]] Json server_info() const override { return Json::object(); }
    std::optional<CallOutcome> handle_request(const std::string& method, const Json&,
                                              RequestContext& context) override {
      const Json record{{"answer", "it's \"here\""}};
      // Set for both methods, so that for "other" the text and the returned result disagree.
      context.structured_text = record.dump();
      if (method == "own") return structured_result(record.dump(), record);
      return structured_result("{}", Json::object());  // another result than the text's
    }
  };
  Handler handler;
  SessionCalls calls;
  for (const char* method : {"own", "other"}) {
    SessionReply reply =
        answer_session_request(handler, calls, RpcRequest{Json(3), method, Json::object()}, {});
    // An empty `text` means that the shortcut was refused and the reply is written from `message`.
    EXPECT_EQ(reply.text.empty(), std::string(method) == "other") << method;
    // Taken first, because `wire()` is called on an rvalue and may use up the message.
    const std::string whole = wire_text(reply.message);
    EXPECT_EQ(std::move(reply).wire(), whole) << method;
  }
}

// A worker that runs out of jobs sleeps until it is handed one: a job handed in at any moment
// (while a worker is still finishing its last one, as it goes to sleep, once asleep, while
// several posters race) must still be run.
TEST(WorkerPoolIdle, JobsHandedInAtAnyMomentAllRun) {
  constexpr int kPosters = 4;
  constexpr int kJobsEach = 60;
  // These outlive the pool in the inner block, whose jobs refer to them.
  std::atomic<int> ran{0};
  std::mutex mu;
  std::condition_variable all_ran;
  {
    WorkerPool pool(3);
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&, p] {
        // The gap is a multiple of 100 microseconds from 0 to 3900. Poster 1 at job 2 gives (14 +
        // 13) % 40 = 27, so it sleeps for 2700.
        for (int j = 0; j < kJobsEach; ++j) {
          // Gaps from none to several milliseconds, different in every poster.
          std::this_thread::sleep_for(std::chrono::microseconds((j * 7 + p * 13) % 40 * 100));
          pool.post([&] {
            // `fetch_add` returns the count before the addition, so this holds for one job alone,
            // the 240th.
            if (ran.fetch_add(1) + 1 == kPosters * kJobsEach) {
              // Without the lock the signal could fall between the waiter's check and its sleep
              // and be lost, and the wait would last its full 20 seconds.
              std::lock_guard lock(mu);
              all_ran.notify_all();
            }
          });
        }
      });
    }
    for (auto& t : posters) t.join();
    std::unique_lock lock(mu);
    EXPECT_TRUE(all_ran.wait_for(lock, 20s, [&] { return ran.load() == kPosters * kJobsEach; }))
        << ran.load() << " of " << kPosters * kJobsEach << " jobs ran";
  }
  // Checked again once the pool is gone: a count above 240 would mean that some job ran twice.
  EXPECT_EQ(ran.load(), kPosters * kJobsEach);
}

TEST(WorkerPoolExceptions, AJobThatThrowsIsHandedToItsReply) {
  std::promise<std::string> replied;
  {
    // With a single worker the jobs share one thread, so the third can run only if that thread
    // survived both exceptions.
    WorkerPool pool(1);
    // The second argument receives the exception's text when the job throws. It is copied into a
    // string because the view need not outlast the callback.
    pool.post([] { throw std::runtime_error("broken job"); },
              [&replied](std::string_view what) { replied.set_value(std::string(what)); });
    pool.post([] { throw 7; });  // no reply: dropped, and the worker lives on
    std::promise<void> ran;
    pool.post([&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  }
  EXPECT_EQ(replied.get_future().get(), "broken job");
}

}  // namespace
}  // namespace zorv::mcp
