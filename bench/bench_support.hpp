// Set-up shared by the benchmarks: failing out of set-up, scratch folders, the tiny test ONNX
// models and generated chunk texts.
#pragma once

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

extern char** environ;

namespace zorv::bench {

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "benchmark set-up failed: %s\n", what.c_str());
  std::exit(1);
}

// What a bench builds once per size (a store, a corpus, a home), built the first time a run
// asks for that size: a filtered run builds only the sizes it uses.
template <class T, class Build>
T& built_for_size(std::map<std::size_t, T>& built, std::size_t size, Build build) {
  auto it = built.find(size);
  if (it == built.end()) it = built.emplace(size, build(size)).first;
  return it->second;
}

// The console's report, keeping each run's adjusted real time per iteration by name, for the
// tables a bench prints after its runs.
class RunTimesReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
  }

 protected:
  std::map<std::string, double> times_;
};

// A fresh folder under the system temp folder.
inline std::filesystem::path make_temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zorv-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
  return tmpl;
}

// The test models of make_tiny_bert.py, built on first use into a scratch folder that is
// removed at exit.
inline const std::filesystem::path& tiny_model_dir() {
  static const std::filesystem::path dir = [] {
    const std::filesystem::path out = make_temp_dir();
    std::string python = "/usr/bin/python3";
    std::string script = std::string(ZORV_BENCH_FIXTURES_DIR) + "/make_tiny_bert.py";
    std::string target = out.string();
    char* argv[] = {python.data(), script.data(), target.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) == 0) {
      ::waitpid(pid, nullptr, 0);
    }
    return out;
  }();
  static const int cleanup = std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
  (void)cleanup;
  return dir;
}

// Chunk texts of "w<n>" words with a Zipf-like choice: a few words are common, most are rare.
class ZipfText {
 public:
  ZipfText(std::size_t vocabulary, std::size_t words_per_text)
      : words_per_text_(words_per_text), word_(weights(vocabulary)) {}

  std::string next(std::mt19937& rng) {
    std::string text;
    for (std::size_t w = 0; w < words_per_text_; ++w) {
      text += (w ? " w" : "w") + std::to_string(word_(rng));
    }
    return text;
  }

 private:
  static std::discrete_distribution<std::size_t> weights(std::size_t vocabulary) {
    std::vector<double> weights(vocabulary);
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = 1.0 / static_cast<double>(i + 1);
    return {weights.begin(), weights.end()};
  }

  std::size_t words_per_text_;
  std::discrete_distribution<std::size_t> word_;
};

}  // namespace zorv::bench
