// Indexing throughput over generated memory folders of 1k and 10k markdown files: the indexer
// alone (no model: chunk rows and full-text rows only), and the indexer followed by the vector
// back-fill with the tiny test ONNX model.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "backfill/vector_backfill.hpp"
#include "bench_support.hpp"
#include "storage/db_router.hpp"
#include "storage/indexing/indexer.hpp"
#include "ui_prefs/persistence.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;

// The generated homes' folder, removed at exit.
const fs::path& bench_root() {
  static const fs::path root =
      fs::temp_directory_path() / ("zorv-index-bench-" + std::to_string(::getpid()));
  static const int cleanup = std::atexit([] {
    std::error_code ec;
    fs::remove_all(root, ec);
  });
  (void)cleanup;
  return root;
}

// A memory file of three sections; every tenth file has a long section with word windows.
std::string memory_file(std::size_t i) {
  std::string text = "---\nid: note-" + std::to_string(i) + "\n---\n# Note " + std::to_string(i) +
                     "\nThe deploy of service " + std::to_string(i % 97) +
                     " uses the blue pipeline.\n\n## Details\n```bash\nmake deploy\n```\n";
  text += "## Context\n";
  const std::size_t words = i % 10 == 0 ? 400 : 40;
  for (std::size_t w = 0; w < words; ++w) text += "word" + std::to_string((i + w) % 1000) + " ";
  text += "\n";
  return text;
}

core::HomeLayout make_home(std::size_t files, const std::string& name) {
  const fs::path root = bench_root() / name;
  fs::remove_all(root);
  core::HomeLayout home(root);
  const fs::path dirs[] = {home.core_dir(), home.memory_dir(), home.domains_dir()};
  for (std::size_t i = 0; i < files; ++i) {
    const fs::path folder = dirs[i % 3] / ("group" + std::to_string(i % 50));
    fs::create_directories(folder);
    std::ofstream(folder / ("note" + std::to_string(i) + ".md"), std::ios::binary)
        << memory_file(i);
  }
  // Performance profile: the back-fill runs without pauses between batches.
  ui_prefs::UiPrefs prefs;
  prefs.energy_profile = ui_prefs::EnergyProfile::Performance;
  (void)ui_prefs::persist_ui_prefs(prefs, home);
  return home;
}

void report(benchmark::State& state, std::uint64_t files, std::uint64_t chunks) {
  state.counters["files_per_s"] =
      benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsRate);
  state.counters["chunks_per_s"] =
      benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kIsRate);
}

// A generated home of `files` memory files, indexed while the timer runs.
struct IndexedHome {
  core::HomeLayout home;
  std::unique_ptr<storage::DbRouter> router;
  storage::MemoryIndexReport report;
};

std::optional<IndexedHome> index_fresh_home(benchmark::State& state, std::size_t files,
                                            const std::string& name) {
  state.PauseTiming();
  core::HomeLayout home = make_home(files, name);
  auto router = storage::new_db_router(home);
  state.ResumeTiming();
  auto r = storage::reindex_memory_files(home, *router, "vovoreroder", std::nullopt, false);
  if (!r) {
    state.SkipWithError(r.error().message().c_str());
    return std::nullopt;
  }
  return IndexedHome{std::move(home), std::move(router), std::move(*r)};
}

// Closes the home's stores outside the timing, before the next iteration removes its folder:
// the files (the write-ahead logs above all) must be let go of first.
void close_home(benchmark::State& state, std::optional<IndexedHome>& indexed) {
  state.PauseTiming();
  indexed.reset();
  state.ResumeTiming();
}

void BM_IndexNoModel(benchmark::State& state) {
  const auto files = static_cast<std::size_t>(state.range(0));
  std::uint64_t total_files = 0;
  std::uint64_t total_chunks = 0;
  for (auto _ : state) {
    auto indexed = index_fresh_home(state, files, "no-model");
    if (!indexed) return;
    total_files += indexed->report.docs_reindexed;
    total_chunks += indexed->report.chunks_written;
    close_home(state, indexed);
  }
  report(state, total_files, total_chunks);
}

void BM_IndexWithOnnxModel(benchmark::State& state) {
  const auto files = static_cast<std::size_t>(state.range(0));
  models::LocalModelConfig local;
  local.embed_path = bench::tiny_model_dir() / "session";
  local.compute_mode = models::ComputeMode::CpuOnly;
  models::ModelConfig config;
  config.mode = local;
  std::uint64_t total_files = 0;
  std::uint64_t total_chunks = 0;
  std::uint64_t total_vectors = 0;
  for (auto _ : state) {
    auto indexed = index_fresh_home(state, files, "onnx");
    if (!indexed) return;
    auto filled = backfill::run_vector_backfill(
        *indexed->router, config, policy::saved_power_status(indexed->home), "vovoreroder", {}, {});
    if (!filled || filled->error) {
      state.SkipWithError("back-fill failed");
      return;
    }
    total_files += indexed->report.docs_reindexed;
    total_chunks += indexed->report.chunks_written;
    total_vectors += filled->vectors_written_this_run;
    close_home(state, indexed);
  }
  report(state, total_files, total_chunks);
  state.counters["vectors_per_s"] =
      benchmark::Counter(static_cast<double>(total_vectors), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_IndexNoModel)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexWithOnnxModel)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
