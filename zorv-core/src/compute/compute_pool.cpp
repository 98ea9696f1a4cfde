#include "compute/compute_pool.hpp"

#include <fmt/format.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include <mutex>
#include <unordered_map>

#include "compute/runtime_budget.hpp"
#include "platform/thread_name.hpp"

namespace zorv::compute {

// Names every thread that joins the arena "zorv-compute-{index}" by its slot in the arena.
class ComputePool::Namer : public tbb::task_scheduler_observer {
 public:
  explicit Namer(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) { observe(true); }
  ~Namer() override { observe(false); }
  void on_scheduler_entry(bool is_worker) override {
    if (!is_worker) return;
    const int index = tbb::this_task_arena::current_thread_index();
    const std::string name = fmt::format("zorv-compute-{}", index);
    platform::set_current_thread_name(name);
  }
};

ComputePool::ComputePool(std::size_t threads, bool named)
    : threads_(threads < 1 ? 1 : threads),
      // The calling thread takes one slot, so the arena reserves none for masters beyond it.
      arena_(static_cast<int>(threads_), 1) {
  arena_.initialize();
  if (named) namer_ = std::make_unique<Namer>(arena_);
}

ComputePool::~ComputePool() {
  namer_.reset();
  arena_.terminate();
}

std::shared_ptr<ComputePool> compute_pool_of(std::size_t threads) {
  static std::mutex mutex;
  static std::unordered_map<std::size_t, std::shared_ptr<ComputePool>> pools;
  std::lock_guard lock(mutex);
  auto& slot = pools[threads];
  if (!slot) slot = std::make_shared<ComputePool>(threads, true);
  return slot;
}

std::shared_ptr<ComputePool> compute_pool() {
  return compute_pool_of(compute_worker_threads());
}

}  // namespace zorv::compute
