// The pool's overhead on a warm downstream server: call_mcp_tool on server-everything's echo
// against a raw JSON-RPC round trip to a child of the same server, and an execute graph of 16
// independent echo steps against 16 sequential raw calls. Targets: 1.5x and 1.0x. A 50 MB
// answer through the pool against parsing the same line alone: target 3x.
// Needs the e2e packages (scripts/install_e2e_deps.sh) and node on PATH.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bench_support.hpp"
#include "mcp_batch_engine/batch_engine.hpp"
#include "mcp_pool/mcp_client_pool.hpp"
#include "platform/process.hpp"
#include "storage/db_router.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace zorv::bench {
namespace {

const std::filesystem::path kEverything = std::filesystem::path(ZORV_BENCH_E2E_MODULES) /
                                          "@modelcontextprotocol/server-everything/dist/index.js";

mcp_pool::McpServerConfig everything_config() {
  if (!std::filesystem::exists(kEverything)) die("run scripts/install_e2e_deps.sh first");
  mcp_pool::McpServerConfig c;
  c.name = "everything";
  c.transport.kind = mcp_pool::StdioTransport{"node", {kEverything.string(), "stdio"}, {}};
  return c;
}

// A child of the same server spoken to directly: one line out, one line back.
class RawChild {
 public:
  RawChild() {
    platform::ProcessRequest request;
    request.argv = {"node", kEverything.string(), "stdio"};
    request.inherit_env = {"PATH", "HOME"};
    auto child = platform::spawn_process(request, {.pipe_stdin = true, .pipe_stdout = true});
    if (!child) die(child.error().message());
    child_.emplace(std::move(*child));
    round_trip(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
    send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }

  void send(const std::string& line) {
    if (!platform::write_to_pipe(child_->stdin_fd(), line + "\n")) die("write");
  }

  // Sends a request and reads lines until the reply to it (notifications are skipped).
  std::string round_trip(const std::string& line) {
    send(line);
    while (true) {
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string out = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (out.find("\"id\"") != std::string::npos) return out;
        continue;
      }
      char chunk[8192];
      const ssize_t n = ::read(child_->stdout_fd(), chunk, sizeof chunk);
      if (n <= 0) die("the child ended");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::string echo(int id) {
    return round_trip(
        R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
        R"(,"method":"tools/call","params":{"name":"echo","arguments":{"message":"hi"}}})");
  }

 private:
  std::optional<platform::ChildProcess> child_;
  std::string buffer_;
};

void BM_RawEchoRoundTrip(benchmark::State& state) {
  RawChild raw;
  int id = 1;
  raw.echo(id++);
  for (auto _ : state) benchmark::DoNotOptimize(raw.echo(id++));
}
BENCHMARK(BM_RawEchoRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PoolCallMcpToolWarm(benchmark::State& state) {
  auto pool = mcp_pool::new_mcp_client_pool(std::nullopt);
  const auto config = everything_config();
  const auto args = *json::parse(R"({"message":"hi"})");
  if (!pool->call_tool(config, "everything", "echo", args, std::chrono::seconds(10))) die("warm");
  for (auto _ : state) {
    auto out = pool->call_tool(config, "everything", "echo", args, std::chrono::seconds(10));
    if (!out) die(out.error().message());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PoolCallMcpToolWarm)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One tools/list with its digest and sanitised descriptions: what the gate of an execute
// request pays once per server.
void BM_PoolDiscoverTools(benchmark::State& state) {
  auto pool = mcp_pool::new_mcp_client_pool(std::nullopt);
  const auto config = everything_config();
  if (!pool->discover_tools(config)) die("warm");
  for (auto _ : state) {
    auto found = pool->discover_tools(config);
    if (!found) die(found.error().message());
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_PoolDiscoverTools)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Raw16Sequential(benchmark::State& state) {
  RawChild raw;
  int id = 1;
  raw.echo(id++);
  for (auto _ : state) {
    for (int i = 0; i < 16; ++i) benchmark::DoNotOptimize(raw.echo(id++));
  }
}
BENCHMARK(BM_Raw16Sequential)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Execute16IndependentEchoes(benchmark::State& state) {
  const auto dir = make_temp_dir();
  const core::HomeLayout home(dir);
  mcp_batch_engine::BatchContext ctx{home, storage::new_db_router(home),
                                     mcp_pool::new_mcp_client_pool(home), nullptr, nullptr};
  mcp_batch_engine::McpBatchParams params;
  params.mode = "execute";
  params.agent_id = "bench";
  params.approved = true;
  for (int i = 0; i < 16; ++i) {
    params.steps.push_back(mcp_batch_engine::DagStep{
        "s" + std::to_string(i), "everything", "echo", zorv::Json{{"message", "hi"}}, {}});
  }
  // A stdio server given in the request would need the user's approval to start; the home's
  // file names it instead.
  const std::string file = std::string(R"({"servers":[)") +
                           json::write_compact(mcp_pool::to_json(everything_config())) + "]}";
  if (!util::write_file_atomic(home.mcp_servers_path(), file)) die("mcp_servers.json");
  if (!mcp_batch_engine::run_mcp_batch(ctx, params)) die("warm execute");
  for (auto _ : state) {
    auto r = mcp_batch_engine::run_mcp_batch(ctx, params);
    if (!r) die(r.error().message());
    benchmark::DoNotOptimize(r);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Execute16IndependentEchoes)->Unit(benchmark::kMicrosecond)->UseRealTime();

const std::filesystem::path kHostile = std::filesystem::path(__FILE__).parent_path().parent_path() /
                                       "zorv-server/tests/fixtures/hostile_mcp_server.py";

// The reader scans each byte once: a long answer costs its transfer and its parse.
void BM_PoolFiftyMegabyteAnswer(benchmark::State& state) {
  auto pool = mcp_pool::new_mcp_client_pool(std::nullopt);
  mcp_pool::McpServerConfig config;
  config.name = "big";
  config.transport.kind =
      mcp_pool::StdioTransport{"python3", {kHostile.string(), "big_answer"}, {}};
  for (auto _ : state) {
    auto out = pool->call_tool(config, "big", "get_big", nullptr, std::chrono::seconds(120));
    if (!out) die(out.error().message());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PoolFiftyMegabyteAnswer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseFiftyMegabyteLine(benchmark::State& state) {
  const std::string line =
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":")" +
      std::string(50'000'000, 'b') + R"("}]}})";
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(line, json::DuplicateKeys::LastWins));
}
BENCHMARK(BM_ParseFiftyMegabyteLine)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zorv::bench
