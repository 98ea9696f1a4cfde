#include "compute/compute_pool.hpp"

#include <fmt/format.h>
#include <oneapi/tbb/task_scheduler_observer.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "compute/runtime_budget.hpp"
#include "platform/thread_name.hpp"

namespace zorv::compute {

namespace {

// How long an ending pool waits for its workers to leave the arena: they leave within moments of
// running out of work, so this only bounds a task that is still running.
constexpr auto kWorkersLeaveDeadline = std::chrono::seconds(10);

}  // namespace

// Names every thread that joins the arena "zorv-compute-{index}" by its slot in the arena.
class ComputePool::Namer : public tbb::task_scheduler_observer {
 public:
  explicit Namer(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) { observe(true); }
  ~Namer() override { observe(false); }
  // The library drops its record of this observer when it frees the arena, which it does once
  // the arena is released and the last worker has left it. Whether that came by the deadline.
  bool wait_until_released_by_arena(std::chrono::steady_clock::duration deadline) const {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (is_observing()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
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
  // Every worker inside the arena holds the library's record of the namer (taken when it was
  // named) until it leaves, and turning observation off frees that record only when no worker
  // holds it. Workers can still be inside, or only now entering, after the last loop returned
  // (a slow machine wakes them late), and nothing waits for them at exit: the record would
  // outlive the program's teardown. So the arena is released first and the namer kept until the
  // library frees the arena, after its last worker.
  arena_.terminate();
  if (namer_ && !namer_->wait_until_released_by_arena(kWorkersLeaveDeadline)) {
    // A task still runs in the arena. The library frees the arena, and touches the namer,
    // whenever that task ends, so the namer stays alive for it.
    spdlog::warn("A compute pool ended with a task still running in it");
    (void)namer_.release();
  }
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
