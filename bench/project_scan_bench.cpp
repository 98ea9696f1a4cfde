// The project scan's analysis stage (walk, selection, redaction, hashing and chunk building
// of index_discovered_repos) over generated repositories, against a raw walk that reads the
// same files, in the same run. Reported as files per second; the target is within 3x of the
// raw walk.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "projects/scan/deep_indexer.hpp"
#include "projects/scan/scanner.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;

constexpr std::size_t kRepos = 40;
constexpr std::size_t kFilesPerRepo = 120;

const fs::path& bench_root() {
  static const fs::path root =
      fs::temp_directory_path() / ("zorv-scan-bench-" + std::to_string(::getpid()));
  static const int cleanup = std::atexit([] {
    std::error_code ec;
    fs::remove_all(root, ec);
  });
  (void)cleanup;
  return root;
}

// A source or documentation file of a few kilobytes, some with a secret-like line.
std::string file_text(std::size_t repo, std::size_t i) {
  std::string text = "// module " + std::to_string(repo) + "/" + std::to_string(i) + "\n";
  for (int line = 0; line < 60; ++line) {
    text += "fn handler_" + std::to_string(line) + "(request: Request) -> Response { route(" +
            std::to_string(i * line) + ") }\n";
  }
  if (i % 10 == 0) text += "contact: dev" + std::to_string(i) + "@example.com\n";
  return text;
}

const std::vector<projects::scan::DiscoveredRepo>& repos() {
  static const std::vector<projects::scan::DiscoveredRepo> list = [] {
    std::vector<projects::scan::DiscoveredRepo> out;
    const char* exts[] = {"rs", "md", "ts", "py", "json"};
    for (std::size_t r = 0; r < kRepos; ++r) {
      const fs::path dir = bench_root() / ("repo-" + std::to_string(r));
      for (std::size_t i = 0; i < kFilesPerRepo; ++i) {
        const fs::path file =
            dir / ("src" + std::to_string(i % 6)) / ("f" + std::to_string(i) + "." + exts[i % 5]);
        fs::create_directories(file.parent_path());
        std::ofstream(file) << file_text(r, i);
      }
      projects::scan::DiscoveredRepo repo;
      repo.project_id = "repo-" + std::to_string(r);
      repo.root_path = dir.string();
      repo.display_name = repo.project_id;
      repo.primary_stack = "Rust";
      out.push_back(std::move(repo));
    }
    return out;
  }();
  return list;
}

void BM_AnalysisStage(benchmark::State& state) {
  const auto& list = repos();
  const projects::MemoryScopeConfig config;
  const std::size_t threads =
      projects::scan::scan_thread_count(projects::scan::logical_cores(), 95);
  std::uint64_t files = 0;
  for (auto _ : state) {
    auto scanned = projects::scan::index_discovered_repos(list, config, threads, nullptr);
    for (const auto& s : scanned) files += s.result.file_count;
    benchmark::DoNotOptimize(scanned);
  }
  state.counters["files_per_s"] =
      benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsRate);
}

// The floor: walk the same folders and read every file whole on one thread, doing nothing
// else.
void BM_RawWalkAndRead(benchmark::State& state) {
  const auto& list = repos();
  std::uint64_t files = 0;
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const auto& repo : list) {
      for (const auto& entry : fs::recursive_directory_iterator(repo.root_path)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        bytes += text.size();
        ++files;
      }
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["files_per_s"] =
      benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_RawWalkAndRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AnalysisStage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
