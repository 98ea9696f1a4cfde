// Downstream servers that misbehave, as real child processes: every wait on them ends by its
// deadline, what they send is bounded, and closing the pool leaves none of their processes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mcp/worker_pool.hpp"
#include "mcp_batch_engine/batch_engine.hpp"
#include "mcp_pool/mcp_client_pool.hpp"
#include "platform/process.hpp"
#include "storage/db_router.hpp"
#include "temp_home.hpp"
#include "util/files.hpp"

namespace zorv::mcp_pool {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::filesystem::path kFixtures(ZORV_SERVER_FIXTURE_DIR);

McpServerConfig hostile(const std::string& behaviour, const std::filesystem::path& dir,
                        std::map<std::string, std::string> env = {}) {
  McpServerConfig c;
  c.name = behaviour;
  env["HOSTILE_PID_FILE"] = (dir / (behaviour + ".pids")).string();
  c.transport.kind = StdioTransport{
      "python3",
      {(kFixtures / "hostile_mcp_server.py").string(), behaviour, (dir / "state").string()},
      std::move(env)};
  return c;
}

std::vector<std::uint32_t> pids_of(const std::filesystem::path& dir, const std::string& name) {
  std::vector<std::uint32_t> out;
  std::ifstream in(dir / (name + ".pids"));
  for (std::uint32_t pid = 0; in >> pid;) out.push_back(pid);
  return out;
}

// Gone, or dead and waiting for its new parent to reap it; a signalled process gets a moment
// to die.
bool process_gone(std::uint32_t pid) {
  for (int i = 0; i < 100; ++i) {
    if (!platform::process_exists(pid)) return true;
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto paren = text.rfind(')');
    if (paren != std::string::npos && text.size() > paren + 2 && text[paren + 2] == 'Z') {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string error_text(const auto& result) {
  return result ? std::string("<ok>") : result.error().message();
}

TEST(McpDownstream, EveryWaitOfADiscoveryEndsByItsDeadline) {
  // Whichever wait the discovery's deadline cuts off, the discovery has timed out.
  struct Case {
    const char* behaviour;
    std::chrono::seconds limit;
  };
  for (const auto& [behaviour, limit] : {
           // The first listing fails, so the pool reconnects and lists again; that one never
           // answers.
           Case{"fail_then_hang", 3s},
           // The same, but the new connection's handshake is never answered, as when a loaded
           // machine starts the server slowly.
           Case{"fail_then_silent", 3s},
           // The first handshake is never answered.
           Case{"silent", 1s},
       }) {
    SCOPED_TRACE(behaviour);
    testing::TempHome home;
    auto pool = new_mcp_client_pool(home.layout());
    const auto deadline = Clock::now() + limit;
    auto listed = pool->discover_tools(hostile(behaviour, home.path()), false, deadline);
    EXPECT_EQ(error_text(listed),
              fmt::format("MCP client error: Timed out discovering tools from '{}'", behaviour));
    EXPECT_LT(Clock::now(), deadline + 2s);
  }

  // A handshake that fails while the discovery still has time keeps its own error.
  testing::TempHome home;
  auto pool = new_mcp_client_pool(home.layout());
  McpServerConfig leaves;
  leaves.name = "leaves";
  leaves.transport.kind = StdioTransport{"python3", {"-c", "import sys; sys.stdin.readline()"}, {}};
  EXPECT_EQ(error_text(pool->discover_tools(leaves, false, Clock::now() + 60s)),
            "MCP client error: Stdio MCP handshake failed: Transport closed");
}

TEST(McpDownstream, ExecuteOnAServerThatFailsThenHangsReturns) {
  testing::TempHome home;
  const std::string servers = fmt::format(
      R"({{"servers":[{{"name":"stuck","transport":{{"type":"stdio","command":"python3","args":[{},"fail_then_hang",{}]}}}}]}})",
      json::quote((kFixtures / "hostile_mcp_server.py").string()),
      json::quote((home.path() / "state").string()));
  ASSERT_TRUE(util::write_file_atomic(home.layout().mcp_servers_path(), servers));
  mcp_batch_engine::BatchContext ctx{home.layout(), storage::new_db_router(home.layout()),
                                     new_mcp_client_pool(home.layout()), nullptr, nullptr};
  auto params = record_kit::decode_record<mcp_batch_engine::McpBatchParams>(zorv::Json::parse(
      R"({"mode":"execute","approved":true,"steps":[{"id":"a","server":"stuck","tool":"echo"}]})"));
  ASSERT_TRUE(params);
  auto result =
      std::async(std::launch::async, [&] { return mcp_batch_engine::run_mcp_batch(ctx, *params); });
  // Within the batch's 15 s wall clock and some slack, never the unbounded retry.
  ASSERT_EQ(result.wait_for(25s), std::future_status::ready);
  EXPECT_EQ(error_text(result.get()), "MCP client error: Timed out discovering tools from 'stuck'");
}

TEST(McpDownstream, AnEndlessLineClosesTheServer) {
  testing::TempHome home;
  auto pool = new_mcp_client_pool(home.layout());
  const auto config = hostile("endless_line", home.path());
  auto r = pool->call_tool(config, "endless_line", "echo", nullptr, 60s);
  EXPECT_EQ(error_text(r),
            "MCP client error: Tool 'endless_line.echo' error: stdio MCP 'endless_line' wrote a "
            "message longer than 64 MiB");
  const auto pids = pids_of(home.path(), "endless_line");
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(process_gone(pids[0]));
  // The client stays pooled and keeps failing with the reason.
  auto again = pool->call_tool(config, "endless_line", "echo", nullptr, 5s);
  EXPECT_TRUE(error_text(again).ends_with("wrote a message longer than 64 MiB"))
      << error_text(again);
}

TEST(McpDownstream, AFiftyMegabyteAnswerArrivesWhole) {
  testing::TempHome home;
  auto pool = new_mcp_client_pool(home.layout());
  auto r =
      pool->call_tool(hostile("big_answer", home.path()), "big_answer", "get_big", nullptr, 120s);
  ASSERT_TRUE(r) << error_text(r);
  ASSERT_TRUE(r->is_string());
  EXPECT_EQ(r->get<std::string>().size(), 50'000'000u);
}

TEST(McpDownstream, ClosingThePoolWakesWaitsAndEndsProcessGroups) {
  testing::TempHome home;
  auto pool = new_mcp_client_pool(home.layout());
  const auto stubborn = hostile("stubborn", home.path());
  ASSERT_TRUE(pool->call_tool(stubborn, "stubborn", "echo", nullptr, 10s));
  const auto hanging = hostile("fail_then_hang", home.path());
  ASSERT_TRUE(util::write_file_atomic(home.path() / "state", ""));  // every listing hangs
  auto waiting = std::async(
      std::launch::async, [&] { return pool->discover_tools(hanging, false, Clock::now() + 60s); });
  std::this_thread::sleep_for(500ms);
  pool->close();
  // The wait ended with the close, long before its own deadline.
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  // The server that ignores end of input and SIGTERM, and its grandchild, are gone.
  const auto pids = pids_of(home.path(), "stubborn");
  ASSERT_EQ(pids.size(), 2u);
  for (const auto pid : pids) EXPECT_TRUE(process_gone(pid)) << pid;
  EXPECT_EQ(error_text(pool->call_tool(stubborn, "stubborn", "echo", nullptr, 10s)),
            "MCP client error: the MCP client pool is closed: the program is shutting down");
}

TEST(McpDownstream, StopChildGroupsEndsWhatOwnersLeftRunning) {
  testing::TempDir dir;
  platform::ProcessRequest request;
  request.argv = {"python3", (kFixtures / "hostile_mcp_server.py").string(), "stubborn"};
  request.extra_env = {{"HOSTILE_PID_FILE", (dir.path() / "stubborn.pids").string()},
                       {"PATH", std::getenv("PATH")}};
  auto child = platform::spawn_process(request, {.pipe_stdin = true, .pipe_stdout = true});
  ASSERT_TRUE(child);
  std::vector<std::uint32_t> pids;
  for (int i = 0; i < 100 && pids.size() < 2; ++i) {
    std::this_thread::sleep_for(50ms);
    pids = pids_of(dir.path(), "stubborn");
  }
  ASSERT_EQ(pids.size(), 2u);
  platform::stop_child_groups(200ms);
  child->wait();
  for (const auto pid : pids) EXPECT_TRUE(process_gone(pid)) << pid;
}

// A streamable-HTTP server started for the test; its port is its first line.
struct HttpFixture {
  std::optional<platform::ChildProcess> child;
  std::string url;
  explicit HttpFixture(const std::string& behaviour) {
    platform::ProcessRequest request;
    request.argv = {"python3", (kFixtures / "hostile_http_mcp_server.py").string(), behaviour};
    request.extra_env = {{"PATH", std::getenv("PATH")}};
    auto started = platform::spawn_process(request, {.pipe_stdout = true});
    if (!started) return;
    child.emplace(std::move(*started));
    std::string line;
    char c = 0;
    while (platform::read_from_pipe(child->stdout_fd(), std::span(&c, 1)) == 1 && c != '\n') {
      line += c;
    }
    url = fmt::format("http://127.0.0.1:{}/mcp", line);
  }
  [[nodiscard]] McpServerConfig config() const {
    McpServerConfig c;
    c.name = "web";
    c.transport.kind = StreamableHttpTransport{url, {}};
    return c;
  }
};

TEST(McpDownstream, AnHttpEventPastTheCapFailsTheCall) {
  HttpFixture server("endless_event");
  ASSERT_TRUE(server.child);
  auto pool = new_mcp_client_pool(std::nullopt);
  auto r = pool->call_tool(server.config(), "web", "echo", nullptr, 60s);
  EXPECT_TRUE(error_text(r).starts_with(
      "MCP client error: Tool 'web.echo' error: HTTP client error: request to "))
      << error_text(r);
  EXPECT_TRUE(
      error_text(r).ends_with(fmt::format("the reply is longer than {} bytes", kMaxMessageBytes)))
      << error_text(r);
}

TEST(McpDownstream, ClosingThePoolAbortsHttpRequests) {
  HttpFixture server("hang");
  ASSERT_TRUE(server.child);
  auto pool = new_mcp_client_pool(std::nullopt);
  auto call = std::async(std::launch::async, [&] {
    return pool->call_tool(server.config(), "web", "echo", nullptr, 60s);
  });
  std::this_thread::sleep_for(500ms);
  pool->close();
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(error_text(call.get()), "MCP client error: Tool 'web.echo' error: Transport closed");
}

}  // namespace
}  // namespace zorv::mcp_pool

namespace zorv::mcp {
namespace {

TEST(WorkerPoolShutdown, DoesNotJoinAJobStuckInAWait) {
  // A gate the stuck job waits on; a watchdog opens it after a while, so a destructor that
  // joined the job would return only after the gate opened.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    bool done = false;
  };
  auto gate = std::make_shared<Gate>();
  std::thread watchdog([gate] {
    std::unique_lock lock(gate->mu);
    gate->cv.wait_for(lock, std::chrono::seconds(5), [&] { return gate->done; });
    gate->open = true;
    gate->cv.notify_all();
  });
  {
    WorkerPool pool(2, 0, std::chrono::milliseconds(200));
    pool.post([gate] {
      std::unique_lock lock(gate->mu);
      gate->cv.wait(lock, [&] { return gate->open; });
    });
    std::atomic<bool> other_ran{false};
    pool.post([&] { other_ran = true; });
    while (!other_ran) std::this_thread::yield();
  }
  bool opened = false;
  {
    std::lock_guard lock(gate->mu);
    opened = gate->open;
    gate->done = true;
  }
  gate->cv.notify_all();
  watchdog.join();
  EXPECT_FALSE(opened) << "the destructor waited for the stuck job";
}

}  // namespace
}  // namespace zorv::mcp
