// The whole context-retrieval pipeline (no-model mode) over generated homes of 1k, 10k, 100k and
// 1M chunks (`--benchmark_filter=/1000000/` builds the large home alone), next to the raw
// full-text query it issues on the same database in the same run.
// Each benchmark reports p50 and p95 latency; after the table the pipeline's percentiles are
// printed as ratios of the raw query's. BM_ThousandsOfAgentIds opens 3000 agent ids and
// retrieves across them all, with the threads and descriptors the process gained.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_corpus.hpp"
#include "bench_support.hpp"
#include "learning/learning_service.hpp"
#include "retrieval/retrieval.hpp"
#include "retrieval_home.hpp"
#include "skills_engine/retrieval_skills.hpp"
#include "storage/common_ops.hpp"
#include "storage/db_router.hpp"
#include "storage/sqlite.hpp"

namespace {

using namespace zorv;
using bench::die;

constexpr std::size_t kVocabulary = bench::kRetrievalVocabulary;
constexpr const char* kAgent = bench::kRetrievalAgent;
constexpr const char* kQuery = bench::kRetrievalQuery;
// k of a request with the default limit of 5.
constexpr std::int64_t kRowsPerList = 15;

constexpr const char* kRawFts =
    "SELECT c.id, c.parent_id, c.doc_path, c.kind, c.content, c.agent_id, c.project_id, "
    "c.visibility, bm25(chunks_fts) AS rank FROM chunks_fts "
    "JOIN chunks c ON c.rowid = chunks_fts.rowid WHERE chunks_fts MATCH ?1 "
    "AND (?2 IS NULL OR c.agent_id = ?2) AND (?3 IS NULL OR c.project_id = ?3) "
    "AND (?4 = 0 OR c.visibility = ?5 OR c.visibility = ?6 OR c.visibility = ?7) "
    "ORDER BY rank ASC LIMIT ?8";

struct Home {
  std::filesystem::path dir;
  std::unique_ptr<storage::DbRouter> router;
  std::unique_ptr<storage::Connection> raw;
};

Home build_home(std::size_t size) {
  Home home;
  home.dir = bench::make_temp_dir();
  home.router = storage::new_db_router(core::HomeLayout(home.dir));
  bench::write_retrieval_home(*home.router, size);
  auto db = home.router->get_agent_store(kAgent);
  if (!db) die(db.error().message());
  auto raw = storage::Connection::open((*db)->store->path(), storage::OpenMode::ReadOnly);
  if (!raw) die(raw.error().message());
  home.raw = std::make_unique<storage::Connection>(std::move(*raw));
  return home;
}

// The homes built so far, by size: a filtered run builds only the sizes it uses.
std::map<std::size_t, Home>& homes() {
  static std::map<std::size_t, Home> built;
  return built;
}

Home& home(std::size_t size) {
  return bench::built_for_size(homes(), size, build_home);
}

// Times each iteration itself so the percentiles can be reported.
template <class Body>
void timed(benchmark::State& state, Body body) {
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    const auto t1 = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(elapsed);
    us.push_back(elapsed * 1e6);
  }
  std::ranges::sort(us);
  if (us.empty()) return;
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p95_us"] = us[std::min(us.size() - 1, us.size() * 95 / 100)];
}

void BM_RetrieveContext(benchmark::State& state) {
  auto& h = home(static_cast<std::size_t>(state.range(0)));
  const auto services = retrieval::default_retrieval_services(
      skills_engine::make_retrieval_skills_service(), learning::make_learning_service());
  std::size_t hits = 0;
  timed(state, [&] {
    retrieval::CtxRetrieveRequest req;
    req.query = kQuery;
    req.agent_id = kAgent;
    req.agent_scope.kind = retrieval::AgentScope::Kind::current;
    auto r = retrieval::retrieve_context(*h.router, models::ModelConfig{}, req, services);
    if (!r) die(r.error().message());
    hits = r->hits.size();
  });
  state.counters["hits"] = static_cast<double>(hits);
}

void BM_RawFts(benchmark::State& state) {
  auto& h = home(static_cast<std::size_t>(state.range(0)));
  auto stmt = h.raw->prepare(kRawFts);
  if (!stmt) die(stmt.error().message());
  const auto expression = storage::build_fts_or_query(kQuery).value().text();
  timed(state, [&] {
    (void)stmt->reset();
    (void)stmt->bind(1, expression);
    for (int i = 2; i <= 7; ++i) (void)stmt->bind_null(i);
    (void)stmt->bind(4, std::int64_t{0});
    (void)stmt->bind(8, kRowsPerList);
    for (;;) {
      auto more = stmt->step();
      if (!more) die(more.error().message());
      if (!*more) break;
      benchmark::DoNotOptimize(stmt->column_text(4));
    }
  });
}

// retrieve_context on the 10,000-chunk home with a query of range(0) bytes of distinct words:
// its cost must stay near that of a short query whatever the length.
void BM_RetrieveLongQuery(benchmark::State& state) {
  auto& h = home(10000);
  const auto services = retrieval::default_retrieval_services(
      skills_engine::make_retrieval_skills_service(), learning::make_learning_service());
  retrieval::CtxRetrieveRequest req;
  req.agent_id = kAgent;
  req.agent_scope.kind = retrieval::AgentScope::Kind::current;
  for (std::size_t i = 0; req.query.size() < static_cast<std::size_t>(state.range(0)); ++i) {
    req.query += 'w';
    req.query += std::to_string(i % kVocabulary);
    req.query += ' ';
  }
  timed(state, [&] {
    auto r = retrieval::retrieve_context(*h.router, models::ModelConfig{}, req, services);
    if (!r) die(r.error().message());
  });
}

std::size_t entries_in(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// range(0) agent ids, each opened through the router of a fresh home (its database made on
// first use), then one retrieval of scope "all" across them: the time per id and of the
// retrieval, and the threads and descriptors the process gained, which the store cache keeps
// flat however many ids there are.
void BM_ThousandsOfAgentIds(benchmark::State& state) {
  const auto ids = static_cast<int>(state.range(0));
  const auto services = retrieval::default_retrieval_services(
      skills_engine::make_retrieval_skills_service(), learning::make_learning_service());
  double open_s = 0;
  double retrieve_s = 0;
  double threads_added = 0;
  double fds_added = 0;
  for (auto _ : state) {
    const auto dir = bench::make_temp_dir();
    {
      auto router = storage::new_db_router(core::HomeLayout(dir));
      if (auto built_in = router->open_builtin_agent_dbs(); !built_in) {
        die(built_in.error().message());
      }
      retrieval::CtxRetrieveRequest req;
      req.query = "zebra migration";
      req.limit = 10;
      req.agent_scope = {retrieval::AgentScope::Kind::all, {}};
      if (auto r = retrieval::retrieve_context(*router, models::ModelConfig{}, req, services); !r) {
        die(r.error().message());
      }
      const std::size_t threads = entries_in("/proc/self/task");
      const std::size_t fds = entries_in("/proc/self/fd");
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < ids; ++i) {
        auto db = router->get_agent_store("agent-" + std::to_string(i));
        if (!db) die(db.error().message());
      }
      const auto t1 = std::chrono::steady_clock::now();
      auto r = retrieval::retrieve_context(*router, models::ModelConfig{}, req, services);
      if (!r) die(r.error().message());
      const auto t2 = std::chrono::steady_clock::now();
      open_s = std::chrono::duration<double>(t1 - t0).count();
      retrieve_s = std::chrono::duration<double>(t2 - t1).count();
      threads_added =
          static_cast<double>(entries_in("/proc/self/task")) - static_cast<double>(threads);
      fds_added = static_cast<double>(entries_in("/proc/self/fd")) - static_cast<double>(fds);
      state.SetIterationTime(open_s + retrieve_s);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  state.counters["open_ms_per_id"] = open_s * 1e3 / std::max(ids, 1);
  state.counters["retrieve_all_ms"] = retrieve_s * 1e3;
  state.counters["threads_added"] = threads_added;
  state.counters["fds_added"] = fds_added;
}

#define ZORV_HOME_SIZES \
  ->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000)->UseManualTime()->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_RetrieveContext) ZORV_HOME_SIZES;
BENCHMARK(BM_RawFts) ZORV_HOME_SIZES;
BENCHMARK(BM_RetrieveLongQuery)
    ->Arg(10 << 10)
    ->Arg(100 << 10)
    ->Arg(5 << 20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_ThousandsOfAgentIds)
    ->Arg(3000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      auto& slot = stats_[run.benchmark_name()];
      if (auto it = run.counters.find("p50_us"); it != run.counters.end()) slot.first = it->second;
      if (auto it = run.counters.find("p95_us"); it != run.counters.end()) slot.second = it->second;
    }
  }

  void print_ratios() const {
    std::printf("\nretrieve_context against the raw FTS5 query it issues (same run):\n  %s\n",
                kRawFts);
    for (const char* size : {"1000", "10000", "100000", "1000000"}) {
      const auto w = stats_.find(std::string("BM_RetrieveContext/") + size + "/manual_time");
      const auto r = stats_.find(std::string("BM_RawFts/") + size + "/manual_time");
      if (w == stats_.end() || r == stats_.end() || r->second.first <= 0) continue;
      std::printf(
          "  %7s chunks: p50 %9.1f us vs %9.1f us (%.2fx)  p95 %9.1f us vs %9.1f us (%.2fx)\n",
          size, w->second.first, r->second.first, w->second.first / r->second.first,
          w->second.second, r->second.second, w->second.second / r->second.second);
    }
  }

 private:
  std::map<std::string, std::pair<double, double>> stats_;
};

}  // namespace

int main(int argc, char** argv) {
  if (auto vec = storage::register_sqlite_vec(); !vec) die(vec.error().message());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  // The stores are closed first: their writers and readers must have let go of the files
  // (the write-ahead logs above all) before the folders are removed.
  std::vector<std::filesystem::path> dirs;
  for (const auto& built : homes()) dirs.push_back(built.second.dir);
  homes().clear();
  for (const auto& dir : dirs) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return 0;
}
