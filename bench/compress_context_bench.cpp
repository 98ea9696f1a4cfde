// The context compressor on generated build logs of 100 KB and 1 MB, next to the redaction pass
// alone over the same texts in the same run (the compressor runs that pass first). After the
// usual table it prints, per size, the compressor's time as a ratio of the redaction's; the
// target is within 3x.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "bench_support.hpp"
#include "compress/compress_context.hpp"
#include "redact/sanitize.hpp"

namespace {

using namespace zorv;

// A build log: compiler lines, warnings, a few errors, repeated progress lines, test results
// and now and then a stack frame, as a CI job prints them.
std::string make_log(std::size_t bytes) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> pick(0, 99);
  std::uniform_int_distribution<int> file(1, 400);
  std::string out;
  std::size_t line = 0;
  while (out.size() < bytes) {
    const int k = pick(rng);
    const int f = file(rng);
    if (k < 55) {
      out += "[" + std::to_string(line % 900) + "/900] Building CXX object src/module" +
             std::to_string(f) + "/file" + std::to_string(f * 7) + ".cpp.o\n";
    } else if (k < 70) {
      out += "src/module" + std::to_string(f) + "/file.cpp:" + std::to_string(f * 3) +
             ":12: warning: unused variable 'tmp" + std::to_string(f) + "' [-Wunused-variable]\n";
    } else if (k < 80) {
      out += "Downloading dependencies... done\n";
    } else if (k < 85) {
      out += "    at com.example.Service.handle(Service.java:" + std::to_string(f) + ")\n";
    } else if (k < 88) {
      out += "src/db/pool.cpp:" + std::to_string(f) + ": error: connection pool timeout after " +
             std::to_string(f) + " ms\n";
    } else if (k < 95) {
      out += "test result: ok. " + std::to_string(f) + " passed; 0 failed; 0 ignored\n";
    } else {
      out += "\n";
    }
    ++line;
  }
  return out;
}

const std::string& log_of(std::int64_t bytes) {
  static std::map<std::int64_t, std::string> logs;
  auto it = logs.find(bytes);
  if (it == logs.end()) it = logs.emplace(bytes, make_log(static_cast<std::size_t>(bytes))).first;
  return it->second;
}

void BM_CompressContext(benchmark::State& state) {
  const auto& text = log_of(state.range(0));
  const std::optional<std::string> focus = "pool timeout";
  for (auto _ : state) {
    auto r = compress::compress_context_text(text, 450, focus);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_RedactOnly(benchmark::State& state) {
  const auto& text = log_of(state.range(0));
  for (auto _ : state) {
    auto r = redact::redact_secrets_and_pii(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

#define ZORV_LOG_SIZES ->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_CompressContext) ZORV_LOG_SIZES;
BENCHMARK(BM_RedactOnly) ZORV_LOG_SIZES;

class RatioReporter : public bench::RunTimesReporter {
 public:
  void print_ratios() const {
    std::printf("\ncompress_context_text against redact_secrets_and_pii alone (target: 3x):\n");
    for (const char* size : {"102400", "1048576"}) {
      const auto c = times_.find(std::string("BM_CompressContext/") + size);
      const auto r = times_.find(std::string("BM_RedactOnly/") + size);
      if (c == times_.end() || r == times_.end() || r->second <= 0) continue;
      std::printf("  %8s bytes: %8.2f ms vs redaction %8.2f ms  ratio %.2fx\n", size, c->second,
                  r->second, c->second / r->second);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
