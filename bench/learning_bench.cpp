// The learning loop's share of a retrieval, and the miner's speed. ctx_retrieve runs on a
// 10,000-chunk home holding 120 lessons and 200 suggestions, once with the learning service
// and once with a service that answers as on a fresh home, in the same run (target: at most
// 1.2x). The miner reads a 12 MiB MCP log next to a raw line scan of the same file (target: at
// most 3x). The ratios are printed after the table.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "learning/learning_service.hpp"
#include "learning/lessons.hpp"
#include "learning/miner.hpp"
#include "learning/suggestions.hpp"
#include "mcp_servers/manifest_pins.hpp"
#include "retrieval/retrieval.hpp"
#include "skills_engine/retrieval_skills.hpp"
#include "storage/common_ops.hpp"
#include "storage/db_router.hpp"
#include "storage/sqlite.hpp"

namespace {

using namespace zorv;
using bench::die;

constexpr const char* kAgent = "vovoreroder";
// Of these words, "w17", "cache" and "deploy" occur in seeded lessons: lesson 17 holds all three,
// while "w123" is past the last lesson number, 119. The seeded suggestions share no word with the
// query.
constexpr const char* kQuery = "w17 w123 deploy cache";
constexpr std::size_t kChunks = 10000;

// Answers as the learning loop does on a fresh home: nothing learned, the default policy.
class FreshHomeLearning final : public retrieval::LearningService {
 public:
  std::vector<std::string> lessons_to_avoid(const core::HomeLayout&, std::string_view, std::size_t,
                                            std::uint64_t) override {
    return {};
  }
  std::vector<retrieval::ImprovementSuggestion> relevant_suggestions_for_query(
      const core::HomeLayout&, const std::optional<std::filesystem::path>&, std::string_view,
      std::size_t, bool) override {
    return {};
  }
  std::string render_suggestion_footer(
      const std::vector<retrieval::ImprovementSuggestion>&) override {
    return {};
  }
  // Still reads the pinned server names from the home, so this baseline pays for that lookup too.
  // If the pins can't be loaded, the names stay empty and the default policy is built without
  // them.
  retrieval::RoutingPolicy compile_routing_policy(const core::HomeLayout& home,
                                                  std::string_view query) override {
    std::vector<std::string> names;
    if (auto pins = mcp_servers::load_manifest_pins(home)) {
      for (const auto& [name, _] : pins->pins) names.push_back(name);
    }
    return retrieval::default_routing_policy(query, names);
  }
};

struct Home {
  std::filesystem::path dir;
  std::unique_ptr<storage::DbRouter> router;
};

// Writes the lessons and suggestions into the home. The remainders vary the records without
// randomness: lesson 17 gets archetype 2, 3 + 2 = 5 for the number after the log name, and a seen
// count of 1 + 3 = 4.
void fill_learning(const core::HomeLayout& home) {
  std::vector<learning::LessonRecord> lessons;
  for (int i = 0; i < 120; ++i) {
    auto l = learning::make_lesson_record(
        static_cast<learning::LessonArchetype>(i % 5), "Lesson number " + std::to_string(i),
        "symptom text of the lesson", "root cause of the lesson",
        "Verify the w" + std::to_string(i) + " cache before deploy", "mcp_logs.jsonl",
        static_cast<std::uint8_t>(3 + i % 3), "2024-05-01T10:00:00Z");
    l.seen_count = 1 + static_cast<std::uint64_t>(i % 7);
    lessons.push_back(std::move(l));
  }
  if (auto s = learning::save_lessons(home, lessons); !s) die(s.error().message());
  std::vector<retrieval::ImprovementSuggestion> list;
  for (int i = 0; i < 200; ++i) {
    retrieval::ImprovementSuggestion s;
    // The index goes into the id because the kind is the same for all 200 entries.
    s.id = learning::suggestion_id(retrieval::SuggestionKind::create_workflow, std::to_string(i));
    s.kind = retrieval::SuggestionKind::create_workflow;
    s.category = "workflow";
    s.title = "Workflow proposal " + std::to_string(i) + " for release steps";
    s.rationale = "Seen in several sessions; saving it avoids retyping the steps.";
    s.payload = Json{{"name", "flow-" + std::to_string(i)}, {"steps", {"one", "two"}}};
    s.confidence_pct = 80;
    // Indexes divisible by four are dismissed, which gives 50 dismissed and 150 pending entries.
    s.status = i % 4 == 0 ? "dismissed" : "pending";
    s.created_at = "2024-05-01T10:00:00Z";
    s.surface_mode = "footer";
    s.tags = {"release", "steps"};
    list.push_back(std::move(s));
  }
  if (auto s = learning::save_suggestions(home, list); !s) die(s.error().message());
}

// 12 MiB of MCP log lines, one in a hundred a mistake the miner knows.
std::filesystem::path write_log(const std::filesystem::path& dir) {
  // BM_MineLog hands the miner this file's folder and not its path, so the file name is part of
  // the setup and can't be changed freely.
  const auto path = dir / "mcp_logs.jsonl";
  std::ofstream out(path, std::ios::binary);
  std::mt19937 rng(7);
  std::size_t written = 0;
  // The size follows the miner's own constant, so the log grows with it. The loop stops after the
  // line that reaches the limit, so the file can exceed it by less than one line.
  for (std::size_t i = 0; written < learning::kMinerTailBytes; ++i) {
    std::string message = i % 100 == 0 ? "error[E0425]: cannot find value `x` in this scope"
                                       : "served " + std::to_string(rng() % 50) + " hits in " +
                                             std::to_string(rng() % 90) + " ms for query w" +
                                             std::to_string(rng() % 5000);
    // The message is spliced in without JSON escaping, so it must not contain double quotes,
    // backslashes or control characters. The backticks of the error text are fine.
    const std::string line =
        R"({"timestamp":"2024-05-01T10:00:00Z","level":"info","component":"mcp","tool":"ctx_retrieve","message":")" +
        message + R"(","detail":null})" + "\n";
    out << line;
    written += line.size();
  }
  return path;
}

// Builds the home on the first call and returns the same one afterwards. Both retrieval benchmarks
// thus read identical chunks and learning files and differ only in the service. Callers fetch it
// before their timed loop, which keeps the setup out of the results.
Home& home() {
  static Home h = [] {
    Home home;
    home.dir = bench::make_temp_dir();
    home.router = storage::new_db_router(core::HomeLayout(home.dir));
    auto db = home.router->get_agent_store(kAgent);
    if (!db) die(db.error().message());
    std::mt19937 rng(1);
    bench::ZipfText text(5000, 40);
    std::vector<storage::MemoryChunk> chunks;
    for (std::size_t i = 0; i < kChunks; ++i) {
      storage::MemoryChunk c;
      c.id = "c" + std::to_string(i);
      // Eight consecutive chunks form one document, 1,250 in all: chunk 17 becomes index 1 of
      // doc2.
      c.doc_path = "memory://doc" + std::to_string(i / 8);
      c.doc_hash = "h";
      c.chunk_index = static_cast<std::int64_t>(i % 8);
      c.kind = "memory";
      c.content = text.next(rng);
      c.agent_id = kAgent;
      c.project_id = "global";
      c.visibility = "private";
      c.token_count = 40;
      chunks.push_back(std::move(c));
    }
    if (auto r = storage::upsert_chunks(*(*db)->store, std::move(chunks), "2024-05-01T10:00:00Z");
        !r) {
      die(r.error().message());
    }
    fill_learning(core::HomeLayout(home.dir));
    return home;
  }();
  return h;
}

// The log gets a temporary folder apart from home(), so mining doesn't meet the seeded lessons and
// suggestions.
const std::filesystem::path& mined_log() {
  static const auto path = write_log(bench::make_temp_dir());
  return path;
}

// Runs the body once per iteration, reports its wall time to the library and keeps each sample for
// a median. Benchmarks using it must be registered with UseManualTime, since the time comes from
// SetIterationTime.
template <class Body>
void timed(benchmark::State& state, Body body) {
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The library expects seconds here; the samples are kept in microseconds for the counter.
    state.SetIterationTime(elapsed);
    us.push_back(elapsed * 1e6);
  }
  std::ranges::sort(us);
  // Without samples the index below would be out of range. For an even count it picks the upper
  // middle: of four samples, the third smallest.
  if (us.empty()) return;
  state.counters["p50_us"] = us[us.size() / 2];
}

void retrieve(benchmark::State& state, const retrieval::RetrievalServices& services) {
  auto& h = home();
  timed(state, [&] {
    // The request is built inside the timed body, a small cost that both variants pay alike.
    retrieval::CtxRetrieveRequest req;
    req.query = kQuery;
    req.agent_id = kAgent;
    req.agent_scope.kind = retrieval::AgentScope::Kind::current;
    auto r = retrieval::retrieve_context(*h.router, models::ModelConfig{}, req, services);
    if (!r) die(r.error().message());
    benchmark::DoNotOptimize(r->do_rules);
  });
}

void BM_RetrieveWithLearning(benchmark::State& state) {
  retrieve(state,
           retrieval::default_retrieval_services(skills_engine::make_retrieval_skills_service(),
                                                 learning::make_learning_service()));
}

void BM_RetrieveFreshLearning(benchmark::State& state) {
  retrieve(state,
           retrieval::default_retrieval_services(skills_engine::make_retrieval_skills_service(),
                                                 std::make_shared<FreshHomeLearning>()));
}

void BM_MineLog(benchmark::State& state) {
  const auto& log = mined_log();
  const core::HomeLayout miner_home(log.parent_path());
  // Overwritten in each iteration, so the counter shows the last pass and not a sum. It lets a
  // reader see whether the miner found anything in the log.
  std::uint64_t lessons = 0;
  timed(state, [&] {
    auto r = learning::run_mistake_miner(miner_home, std::nullopt, true);
    if (!r) die(r.error().message());
    lessons = r->total_lessons;
  });
  state.counters["lessons"] = static_cast<double>(lessons);
}

void BM_RawLineScan(benchmark::State& state) {
  const auto& log = mined_log();
  timed(state, [&] {
    // Opening the file is timed as well, so each pass starts from the beginning of the log.
    std::ifstream in(log, std::ios::binary);
    std::string line;
    std::size_t lines = 0;
    while (std::getline(in, line)) lines += !line.empty();
    benchmark::DoNotOptimize(lines);
  });
}

// The three questions retrieval asks the learning loop, each on its own.
void BM_LearningQuestion(benchmark::State& state) {
  const core::HomeLayout layout(home().dir);
  const auto service = learning::make_learning_service();
  timed(state, [&] {
    // The argument comes from DenseRange(0, 2) at the registration, so the default branch is
    // question 2, the routing policy.
    switch (state.range(0)) {
      case 0:
        benchmark::DoNotOptimize(service->lessons_to_avoid(layout, kQuery, 3, 120));
        break;
      case 1:
        benchmark::DoNotOptimize(
            service->relevant_suggestions_for_query(layout, std::nullopt, kQuery, 2, true));
        break;
      default:
        benchmark::DoNotOptimize(service->compile_routing_policy(layout, kQuery));
    }
  });
}

BENCHMARK(BM_LearningQuestion)->DenseRange(0, 2)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RetrieveWithLearning)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RetrieveFreshLearning)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MineLog)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawLineScan)->UseManualTime()->Unit(benchmark::kMillisecond);

// Prints the usual table and also remembers each benchmark's median, so that main can compare
// pairs once all runs are done.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      // Aggregate rows from repetitions and runs without iterations are left out. With
      // repetitions, the last one's median replaces the earlier ones.
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      if (auto it = run.counters.find("p50_us"); it != run.counters.end()) {
        p50_[run.benchmark_name()] = it->second;
      }
    }
  }
  // UseManualTime appends "/manual_time" to the reported name, so callers pass the bare function
  // name. If a filter left out either benchmark, nothing is printed. Medians of 1200 and 1000 us
  // give 1.20x; the target is only shown, not enforced.
  void ratio(const char* what, const std::string& a, const std::string& b, double target) const {
    const auto x = p50_.find(a + "/manual_time");
    const auto y = p50_.find(b + "/manual_time");
    if (x == p50_.end() || y == p50_.end() || y->second <= 0) return;
    std::printf("  %s: p50 %.1f us vs %.1f us = %.2fx (target %.1fx)\n", what, x->second, y->second,
                x->second / y->second, target);
  }

 private:
  std::map<std::string, double> p50_;
};

}  // namespace

int main(int argc, char** argv) {
  // Must come before the benchmarks run, because home() opens the first store lazily from inside
  // them.
  if (auto vec = storage::register_sqlite_vec(); !vec) die(vec.error().message());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nSame run:\n");
  // These strings must match the registered function names; a mismatch drops the line silently.
  reporter.ratio("ctx_retrieve with learning vs fresh-home learning", "BM_RetrieveWithLearning",
                 "BM_RetrieveFreshLearning", 1.2);
  reporter.ratio("mining the 12 MiB log vs a raw line scan", "BM_MineLog", "BM_RawLineScan", 3.0);
  benchmark::Shutdown();
  return 0;
}
