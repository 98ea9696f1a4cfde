#pragma once

// The compute pool: a oneTBB arena of logical CPUs times the CPU share, threads
// `zorv-compute-<n>`, where the indexer's parallel loops run. A named pool ends by releasing its
// arena and waiting (at most 10 s) until the library frees it after its last worker has left, and
// only then drops the thread namer: a worker still inside holds the library's record of the
// namer, which would otherwise outlive the program's exit.

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

namespace zorv::compute {

// A work-stealing pool of a fixed number of worker threads. Parallel loops run inside it with
// execute(), so they never use more threads than the pool holds.
class ComputePool {
 public:
  explicit ComputePool(std::size_t threads, bool named);
  ~ComputePool();
  ComputePool(const ComputePool&) = delete;
  ComputePool& operator=(const ComputePool&) = delete;

  [[nodiscard]] std::size_t threads() const noexcept { return threads_; }
  template <class F>
  decltype(auto) execute(F&& f) {
    return arena_.execute(std::forward<F>(f));
  }

  // Runs body(i) for every i in [0, n) on the pool and returns when all have run. Besides the
  // pool's own join, every body's writes are published through one atomic counter, so a race
  // detector that cannot see inside the pool's library also sees them handed to the caller.
  template <class Body>
  void parallel_for(std::size_t n, Body&& body) {
    std::atomic<std::size_t> done{0};
    arena_.execute([&] {
      tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) {
        body(i);
        done.fetch_add(1, std::memory_order_release);
      });
    });
    (void)done.load(std::memory_order_acquire);
  }

 private:
  class Namer;
  std::size_t threads_;
  tbb::task_arena arena_;
  std::unique_ptr<Namer> namer_;
};

// The pool of the current CPU share (compute_worker_threads), shared by the whole process:
// one pool per worker count, kept until exit.
std::shared_ptr<ComputePool> compute_pool();
std::shared_ptr<ComputePool> compute_pool_of(std::size_t threads);

}  // namespace zorv::compute
