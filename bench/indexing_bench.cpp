// Indexing throughput over generated memory folders of 1k and 10k markdown files: the indexer
// alone (no model: chunk rows and full-text rows only), and the indexer followed by the vector
// back-fill with the tiny test ONNX model.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "storage/db_router.hpp"
#include "storage/indexer.hpp"
#include "storage/vector_backfill.hpp"
#include "ui_prefs/persistence.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace zorv;

fs::path bench_root() {
  return fs::temp_directory_path() / ("zorv-index-bench-" + std::to_string(::getpid()));
}

const fs::path& model_dir() {
  static const fs::path dir = [] {
    const fs::path out = bench_root() / "models";
    std::string python = "/usr/bin/python3";
    std::string script = std::string(ZORV_BENCH_FIXTURES_DIR) + "/make_tiny_bert.py";
    std::string target = out.string();
    char* argv[] = {python.data(), script.data(), target.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) == 0) {
      ::waitpid(pid, nullptr, 0);
    }
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(bench_root(), ec);
    });
    return out;
  }();
  return dir;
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

HomeLayout make_home(std::size_t files, const std::string& name) {
  const fs::path root = bench_root() / name;
  fs::remove_all(root);
  HomeLayout home(root);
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

void BM_IndexNoModel(benchmark::State& state) {
  const auto files = static_cast<std::size_t>(state.range(0));
  std::uint64_t total_files = 0;
  std::uint64_t total_chunks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    HomeLayout home = make_home(files, "no-model");
    auto router = storage::new_db_router(home);
    state.ResumeTiming();
    auto r = storage::reindex_memory_files(home, *router, "vovoreroder", std::nullopt, false);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    total_files += r->docs_reindexed;
    total_chunks += r->chunks_written;
  }
  report(state, total_files, total_chunks);
}

void BM_IndexWithOnnxModel(benchmark::State& state) {
  const auto files = static_cast<std::size_t>(state.range(0));
  models::LocalModelConfig local;
  local.embed_path = model_dir() / "session";
  local.compute_mode = models::ComputeMode::CpuOnly;
  models::ModelConfig config;
  config.mode = local;
  std::uint64_t total_files = 0;
  std::uint64_t total_chunks = 0;
  std::uint64_t total_vectors = 0;
  for (auto _ : state) {
    state.PauseTiming();
    HomeLayout home = make_home(files, "onnx");
    auto router = storage::new_db_router(home);
    state.ResumeTiming();
    auto r = storage::reindex_memory_files(home, *router, "vovoreroder", std::nullopt, false);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    auto filled = storage::run_vector_backfill(home, *router, config, "vovoreroder", {}, {});
    if (!filled || filled->error) {
      state.SkipWithError("back-fill failed");
      return;
    }
    total_files += r->docs_reindexed;
    total_chunks += r->chunks_written;
    total_vectors += filled->vectors_written_this_run;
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
