// Local embedding throughput on the tiny test model, and how the compute pool scales.
#include <benchmark/benchmark.h>

#include <oneapi/tbb/parallel_for.h>

#include <cmath>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "compute/compute_pool.hpp"
#include "models/embedder/onnx_engine.hpp"

namespace {

// The index at the end makes every text in a batch distinct.
std::vector<std::string> texts(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back("hello world the cafe unbelievable tokens good bad zorv number " +
                  std::to_string(i));
  }
  return out;
}

// The argument is the batch size. One untimed call comes first: it reports a model that does not
// load, and keeps any cost that only the first call pays out of the loop.
void BM_LocalEmbedding(benchmark::State& state) {
  const zorv::models::LocalModelConfig cfg{zorv::bench::tiny_model_dir() / "session", std::nullopt,
                                           zorv::models::ComputeMode::CpuOnly};
  const auto batch = texts(static_cast<std::size_t>(state.range(0)));
  if (!zorv::models::run_local_onnx_embedding(cfg, batch)) {
    state.SkipWithError("test model did not load");
    return;
  }
  for (auto _ : state) {
    auto v = zorv::models::run_local_onnx_embedding(cfg, batch);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  // kIsRate divides the total by the elapsed time, which is wall time here because of UseRealTime
  // below.
  state.counters["texts_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LocalEmbedding)->Arg(1)->Arg(8)->Arg(32)->UseRealTime();

// The total work is the same for every argument, so perfect scaling would halve the time at each
// doubling.
void BM_ComputePoolScaling(benchmark::State& state) {
  const auto pool = zorv::compute::compute_pool_of(static_cast<std::size_t>(state.range(0)));
  constexpr int kItems = 1 << 14;
  std::vector<double> out(kItems);
  for (auto _ : state) {
    // The loop is started inside the pool, so that pool's concurrency applies and not that of the
    // calling thread's default arena.
    pool->execute([&] {
      tbb::parallel_for(0, kItems, [&](int i) {
        double x = i;
        // Each step needs the previous result, so an item is a fixed serial chain of 200 square
        // roots.
        for (int k = 0; k < 200; ++k) x = std::sqrt(x + k);
        // Each index writes only its own slot, so the threads need no lock.
        out[static_cast<std::size_t>(i)] = x;
      });
    });
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
// Runs with 1, 2, 4, 8 and 16.
BENCHMARK(BM_ComputePoolScaling)->RangeMultiplier(2)->Range(1, 16)->UseRealTime();

}  // namespace
