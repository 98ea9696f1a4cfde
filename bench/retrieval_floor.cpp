// The in-process floor of the HTTPS load run: the same queries on the same home through the
// program's retrieval service (the services `ctx_retrieve` calls, no transport, no JSON), on
// 1 and 16 threads at once. `https_load.mjs` runs it before and after the server.
//
//   retrieval_floor prepare <home> [notes]     generated developer notes, indexed as at
//                                              start-up; prints the queries as a JSON array
//   retrieval_floor run <home> <seconds> <threads>... [--gap-us=N [--spin]] [--tool]
//                                              prints one JSON row per thread count; with a
//                                              gap, each thread sleeps N µs between its calls,
//                                              as a server's worker waits for a client's next
//                                              request (what that rhythm costs the call itself);
//                                              `--spin` spends the gap spinning on the clock
//                                              instead, the thread keeping its core and caches
//                                              (its CPU a call then counts the spin);
//                                              `--tool`: each call is the `ctx_retrieve` tool
//                                              call a session's worker runs (arguments decoded,
//                                              telemetry recorded, the reply's wire text
//                                              written), without the transport
//   retrieval_floor raw <home> <seconds> <query>   the raw full-text query of `query` alone
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "handler/mcp_state.hpp"
#include "handler/tool_router.hpp"
#include "learning/indexer_services.hpp"
#include "mcp/request_path.hpp"
#include "mcp/session_calls.hpp"
#include "retrieval/retrieval_service.hpp"
#include "storage/common_ops.hpp"
#include "storage/db_router.hpp"
#include "storage/indexing/indexer.hpp"
#include "storage/sqlite.hpp"
#include "ui_prefs/persistence.hpp"

namespace {

using namespace zorv;
using bench::die;
namespace fs = std::filesystem;

constexpr const char* kAgent = "vovoreroder";

// Words of developer notes: a few are common, most rare (Zipf), so queries meet short and
// long posting lists alike.
constexpr const char* kWords[] = {
    "database",   "migration",   "schema",     "index",     "query",       "transaction",
    "cache",      "server",      "client",     "request",   "response",    "timeout",
    "retry",      "token",       "session",    "login",     "password",    "build",
    "release",    "deploy",      "branch",     "merge",     "commit",      "review",
    "test",       "fixture",     "benchmark",  "latency",   "memory",      "thread",
    "lock",       "queue",       "worker",     "pool",      "socket",      "handler",
    "router",     "endpoint",    "config",     "setting",   "default",     "exception",
    "notice",     "log",         "trace",      "metric",    "dashboard",   "alert",
    "backup",     "restore",     "snapshot",   "upgrade",   "rollback",    "feature",
    "flag",       "toggle",      "parser",     "encoder",   "decoder",     "format",
    "payload",    "header",      "cookie",     "proxy",     "certificate", "tls",
    "handshake",  "compression", "storage",    "bucket",    "upload",      "download",
    "stream",     "buffer",      "chunk",      "vector",    "embedding",   "model",
    "prompt",     "agent",       "tool",       "plugin",    "module",      "package",
    "dependency", "version",     "changelog",  "api",       "sdk",         "cli",
    "shell",      "script",      "cron",       "scheduler", "job",         "task",
    "pipeline",   "runner",      "container",  "image",     "volume",      "network",
    "firewall",   "port",        "dns",        "kernel",    "driver",      "gpu",
    "cpu",        "disk",        "filesystem", "inode",
};
constexpr const char* kGlue[] = {"the",    "we",   "use",   "when", "and", "for", "with", "after",
                                 "before", "keep", "check", "run",  "on",  "in",  "of",   "to"};

const std::vector<std::string> kQueries = {
    "how do we handle database migrations",
    "retry timeout for the client request",
    "release branch merge and review",
    "tls certificate handshake exception",
    "worker pool thread lock",
    "backup restore snapshot rollback",
    "embedding model vector storage",
    "scheduler cron job pipeline",
};

std::string note_text(std::mt19937& rng, std::size_t i) {
  constexpr std::size_t kVocabulary = std::size(kWords);
  static const std::discrete_distribution<std::size_t> zipf = [] {
    std::vector<double> w(kVocabulary);
    for (std::size_t k = 0; k < w.size(); ++k) w[k] = 1.0 / static_cast<double>(k + 1);
    return std::discrete_distribution<std::size_t>(w.begin(), w.end());
  }();
  auto word = zipf;
  std::uniform_int_distribution<std::size_t> glue(0, std::size(kGlue) - 1);
  std::uniform_int_distribution<int> lines(3, 6);
  std::string text =
      "# Note " + std::to_string(i) + ": " + kWords[word(rng)] + " " + kWords[word(rng)] + "\n\n";
  for (int l = lines(rng); l > 0; --l) {
    text += "- ";
    for (int w = 0; w < 12; ++w) {
      text += (w % 3 == 1) ? kGlue[glue(rng)] : kWords[word(rng)];
      text += w == 11 ? ".\n" : " ";
    }
  }
  return text;
}

int prepare(const fs::path& dir, std::size_t notes) {
  const core::HomeLayout layout(dir);
  std::mt19937 rng(43);
  for (std::size_t i = 0; i < notes; ++i) {
    const fs::path folder = layout.domains_dir() / ("notes" + std::to_string(i / 1000));
    if (i % 1000 == 0) fs::create_directories(folder);
    std::ofstream(folder / ("note" + std::to_string(i) + ".md")) << note_text(rng, i);
  }
  ui_prefs::UiPrefs prefs;
  prefs.energy_profile = ui_prefs::EnergyProfile::Performance;
  (void)ui_prefs::persist_ui_prefs(prefs, layout);
  {
    auto router = storage::new_db_router(layout);
    // Indexed as the program does at start-up, so its own start finds nothing to change.
    auto r = storage::reindex_memory_files(layout, *router, kAgent, std::nullopt, false,
                                           learning::memory_indexer_services());
    if (!r) die(r.error().message());
  }
  std::printf("[");
  for (std::size_t q = 0; q < kQueries.size(); ++q) {
    std::printf("%s\"%s\"", q ? "," : "", kQueries[q].c_str());
  }
  std::printf("]\n");
  return 0;
}

// The CPU time of the whole process so far, in milliseconds.
double process_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Each thread sends the queries in turn (each starting at another one) until the time is up.
// One call as the floor makes it: the retrieval service alone, or the whole tool call.
struct FloorCall {
  handler::McpState& state;
  std::shared_ptr<handler::ZorvMcpServer> tool;  // null: the retrieval service alone

  bool operator()(const std::string& query, std::size_t n) const {
    if (!tool) {
      retrieval::CtxRetrieveRequest req;
      req.query = query;
      req.agent_id = kAgent;
      return state.context->retrieval
          ->retrieve_context(req, retrieval::ModelConfigSource::state_copy)
          .has_value();
    }
    // The body `https_one_client` sends, as the worker receives it.
    mcp::RpcRequest req{static_cast<std::int64_t>(n), "tools/call",
                        Json{{"name", "ctx_retrieve"}, {"arguments", {{"query", query}}}}};
    mcp::SessionCalls calls;
    mcp::RequestContext context;
    context.protocol_version = "2025-06-18";
    const std::string wire = mcp::answer_session_request(*tool, calls, req, context).wire();
    return wire.find("\"isError\":false") != std::string::npos;
  }
};

void run_threads(const FloorCall& call, double seconds, std::size_t threads,
                 std::chrono::microseconds gap, bool spin) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::vector<double>> latencies(threads);
  std::atomic<std::size_t> failures{0};
  const auto started = std::chrono::steady_clock::now();
  const double cpu0 = process_cpu_ms();
  {
    std::vector<std::jthread> pool;
    for (std::size_t t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        for (std::size_t n = t; std::chrono::steady_clock::now() < deadline; ++n) {
          const auto t0 = std::chrono::steady_clock::now();
          const bool ok = call(kQueries[n % kQueries.size()], n);
          const auto t1 = std::chrono::steady_clock::now();
          if (!ok) {
            ++failures;
            continue;
          }
          latencies[t].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
          if (gap.count() > 0 && spin) {
            const auto until = std::chrono::steady_clock::now() + gap;
            while (std::chrono::steady_clock::now() < until) {
            }
          } else if (gap.count() > 0) {
            std::this_thread::sleep_for(gap);
          }
        }
      });
    }
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double cpu_ms = process_cpu_ms() - cpu0;
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::ranges::sort(all);
  const auto pct = [&](double p) {
    return all.empty() ? 0.0
                       : all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))];
  };
  std::printf(
      "{\"endpoint\":\"in-process %s\",\"clients\":%zu,\"requests\":%zu,"
      "\"failures\":%zu,\"rps\":%.0f,\"p50_ms\":%.2f,\"p99_ms\":%.2f,"
      "\"cpu_ms_per_call\":%.3f,\"gap_us\":%lld%s}\n",
      call.tool ? "ctx_retrieve tool call" : "retrieve_context", threads, all.size(),
      failures.load(), static_cast<double>(all.size()) / elapsed, pct(0.5), pct(0.99),
      cpu_ms / static_cast<double>(std::max<std::size_t>(1, all.size())),
      static_cast<long long>(gap.count()), spin && gap.count() > 0 ? ",\"spin\":true" : "");
  std::fflush(stdout);
}

int run(const fs::path& dir, double seconds, const std::vector<std::size_t>& thread_counts,
        std::chrono::microseconds gap, bool spin, bool tool) {
  auto state = handler::build_mcp_state(dir, std::nullopt);
  if (!state) die(state.error().message());
  // One untimed call opens the stores, as the server's first call does before a run.
  retrieval::CtxRetrieveRequest warm;
  warm.query = kQueries.front();
  warm.agent_id = kAgent;
  if (auto r = (*state)->context->retrieval->retrieve_context(
          warm, retrieval::ModelConfigSource::state_copy);
      !r) {
    die(r.error().message());
  }
  const FloorCall call{**state, tool ? handler::tool_router(*state) : nullptr};
  if (tool && !call(kQueries.front(), 0)) die("the ctx_retrieve tool call failed");
  for (const auto threads : thread_counts) run_threads(call, seconds, threads, gap, spin);
  return 0;
}

// The raw full-text query retrieval issues for `query`, on the caller's agent database and on
// the shared one, as many times as fit in `seconds`: the floor a retrieval is compared with.
int raw(const fs::path& dir, double seconds, const std::string& query) {
  const core::HomeLayout layout(dir);
  auto agent_path = layout.agent_db_path(kAgent);
  if (!agent_path) die(agent_path.error().message());
  const auto expression = storage::build_fts_or_query(query);
  if (!expression) die("the query has no words");
  std::vector<storage::Connection> dbs;
  for (const auto& path : {*agent_path, layout.shared_db_path()}) {
    auto db = storage::Connection::open(path, storage::OpenMode::ReadOnly);
    if (!db) die(db.error().message());
    dbs.push_back(std::move(*db));
  }
  std::vector<storage::Statement> stmts;
  for (auto& db : dbs) {
    auto stmt = db.prepare(
        "SELECT c.doc_path, bm25(chunks_fts) AS rank FROM chunks_fts "
        "JOIN chunks c ON c.rowid = chunks_fts.rowid WHERE chunks_fts MATCH ?1 "
        "ORDER BY rank ASC LIMIT 40");
    if (!stmt) die(stmt.error().message());
    stmts.push_back(std::move(*stmt));
  }
  std::vector<double> ms;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline || ms.size() < 3) {
    const auto t0 = std::chrono::steady_clock::now();
    for (auto& stmt : stmts) {
      (void)stmt.reset();
      (void)stmt.bind(1, expression->text());
      for (;;) {
        auto more = stmt.step();
        if (!more) die(more.error().message());
        if (!*more) break;
      }
    }
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::ranges::sort(ms);
  std::printf("{\"endpoint\":\"raw FTS5\",\"requests\":%zu,\"p50_ms\":%.3f,\"p95_ms\":%.3f}\n",
              ms.size(), ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto vec = storage::register_sqlite_vec(); !vec) die(vec.error().message());
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "prepare") {
    return prepare(args[1], args.size() > 2 ? std::stoul(args[2]) : 10000);
  }
  if (args.size() >= 4 && args[0] == "run") {
    std::vector<std::size_t> threads;
    std::chrono::microseconds gap{0};
    bool tool = false;
    bool spin = false;
    for (std::size_t i = 3; i < args.size(); ++i) {
      if (args[i] == "--tool") {
        tool = true;
      } else if (args[i] == "--spin") {
        spin = true;
      } else if (args[i].starts_with("--gap-us=")) {
        gap = std::chrono::microseconds(std::stoll(args[i].substr(9)));
      } else {
        threads.push_back(std::stoul(args[i]));
      }
    }
    return run(args[1], std::stod(args[2]), threads, gap, spin, tool);
  }
  if (args.size() == 4 && args[0] == "raw") return raw(args[1], std::stod(args[2]), args[3]);
  std::fprintf(stderr,
               "usage: retrieval_floor prepare <home> [notes]\n"
               "       retrieval_floor run <home> <seconds> <threads>... [--gap-us=N [--spin]] "
               "[--tool]\n"
               "       retrieval_floor raw <home> <seconds> <query>\n");
  return 2;
}
