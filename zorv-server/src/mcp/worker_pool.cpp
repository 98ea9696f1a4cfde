#include "mcp/worker_pool.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

namespace zorv::mcp {

// Everything the threads touch, shared with them so that a thread the destructor did not wait
// for finds it intact when its job returns.
struct WorkerPoolState {
  WorkerPoolState(std::size_t threads, std::size_t max_waiting)
      : size(std::max<std::size_t>(threads, 1)), max_waiting(max_waiting) {}

  // A thread with nothing to do, asleep until it is handed work. It does not look for work
  // before it sleeps: a thread polling for the next job takes a core from the threads that
  // bring it (the network thread reading the request, the client itself), and on a busy
  // machine from everything else, for as long as it polls.
  struct Idle {
    std::condition_variable wake;
    bool woken = false;  // under `mutex`
  };

  const std::size_t size;
  const std::size_t max_waiting;
  // Guards every member below; post may be called from any thread.
  std::mutex mutex;
  // The idle threads, the one that went idle last at the back: a job goes to it, whose caches
  // still hold what the previous job touched, so that one client's calls one after another
  // keep running on the same warm thread rather than on every thread in turn. Shared, so that
  // a thread is woken after the lock is let go: woken under it, the thread would wake only to
  // wait for the lock its waker still holds, a second sleep and wake-up on every job.
  std::vector<std::shared_ptr<Idle>> idle;
  // Signalled when a thread leaves its loop.
  std::condition_variable left;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  std::size_t live = 0;     // threads in their job loop
  std::size_t waiting = 0;  // jobs inside a ClientWait
  std::map<std::thread::id, std::thread> threads;
  std::vector<std::thread::id> finished;  // left the loop, to be joined

  // More threads than places: waits that ended leave extra threads behind.
  [[nodiscard]] bool surplus_locked() const { return live - waiting > size; }
  // Marks the thread to wake; the caller signals it once the lock is let go.
  [[nodiscard]] std::shared_ptr<Idle> take_idle_locked() {
    if (idle.empty()) return nullptr;
    std::shared_ptr<Idle> next = std::move(idle.back());
    idle.pop_back();
    next->woken = true;
    return next;
  }
  void wake_all_locked() {
    while (auto next = take_idle_locked()) next->wake.notify_one();
  }
  void spawn_locked(const std::shared_ptr<WorkerPoolState>& self);
  std::vector<std::thread> take_finished_locked();
  static void run(const std::shared_ptr<WorkerPoolState>& self);
};

namespace {

// The pool whose worker the calling thread is, if any.
thread_local std::shared_ptr<WorkerPoolState> t_state;

}  // namespace

void WorkerPoolState::spawn_locked(const std::shared_ptr<WorkerPoolState>& self) {
  std::thread t([self] { run(self); });
  const auto id = t.get_id();
  threads.emplace(id, std::move(t));
  ++live;
}

std::vector<std::thread> WorkerPoolState::take_finished_locked() {
  std::vector<std::thread> out;
  for (const auto id : finished) {
    if (auto it = threads.find(id); it != threads.end()) {
      out.push_back(std::move(it->second));
      threads.erase(it);
    }
  }
  finished.clear();
  return out;
}

void WorkerPoolState::run(const std::shared_ptr<WorkerPoolState>& self) {
  t_state = self;
  WorkerPoolState& s = *self;
  const auto me = std::make_shared<WorkerPoolState::Idle>();
  std::unique_lock lock(s.mutex);
  for (;;) {
    if (!s.stopping && s.jobs.empty() && !s.surplus_locked()) {
      me->woken = false;
      s.idle.push_back(me);
      // Whoever wakes it takes it off the list.
      me->wake.wait(lock, [&] { return me->woken; });
      continue;
    }
    if (s.surplus_locked() || s.jobs.empty()) break;  // not needed, or stopping and drained
    auto job = std::move(s.jobs.front());
    s.jobs.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // An escaped exception must never end the process.
    }
    job = nullptr;
    lock.lock();
  }
  --s.live;
  s.finished.push_back(std::this_thread::get_id());
  s.left.notify_all();
  lock.unlock();
  t_state.reset();
}

WorkerPool::WorkerPool(std::size_t threads, std::size_t max_waiting,
                       std::chrono::milliseconds shutdown_wait)
    : state_(std::make_shared<WorkerPoolState>(threads, max_waiting)),
      shutdown_wait_(shutdown_wait) {
  std::lock_guard lock(state_->mutex);
  for (std::size_t i = 0; i < state_->size; ++i) state_->spawn_locked(state_);
}

WorkerPool::~WorkerPool() {
  WorkerPoolState& s = *state_;
  const auto give_up = std::chrono::steady_clock::now() + shutdown_wait_;
  std::vector<std::thread> done;
  std::deque<std::function<void()>> dropped;
  std::size_t stuck = 0;
  {
    std::unique_lock lock(s.mutex);
    s.stopping = true;
    s.wake_all_locked();
    // Jobs still running may end waits and so let threads go; every thread that leaves its
    // loop in time is joined.
    s.left.wait_until(lock, give_up, [&] { return s.live == 0; });
    done = s.take_finished_locked();
    if (s.live > 0) {
      // Queued jobs nobody will run are dropped; the threads still inside a job go on alone.
      dropped.swap(s.jobs);
      for (auto& [_, t] : s.threads) {
        t.detach();
        ++stuck;
      }
      s.threads.clear();
    }
  }
  for (auto& t : done) t.join();
  if (stuck > 0) {
    spdlog::warn("{} MCP worker(s) still in a call after {} ms; not waiting for them", stuck,
                 shutdown_wait_.count());
  }
}

void WorkerPool::post(std::function<void()> job, ExceptionReply on_exception) {
  if (on_exception) {
    job = [job = std::move(job), on_exception = std::move(on_exception)] {
      try {
        job();
      } catch (const std::exception& e) {
        on_exception(e.what());
      } catch (...) {
        on_exception("unknown exception");
      }
    };
  }
  std::vector<std::thread> finished;
  std::shared_ptr<WorkerPoolState::Idle> next;
  {
    std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
    finished = state_->take_finished_locked();
    next = state_->take_idle_locked();
  }
  if (next) next->wake.notify_one();
  for (auto& t : finished) t.join();
}

WorkerPool::ClientWait::ClientWait() {
  std::shared_ptr<WorkerPoolState> state = t_state;
  if (!state) return;
  std::lock_guard lock(state->mutex);
  if (state->waiting >= state->max_waiting) {
    allowed_ = false;
    return;
  }
  ++state->waiting;
  if (!state->stopping) state->spawn_locked(state);
  state_ = std::move(state);
}

WorkerPool::ClientWait::~ClientWait() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  --state_->waiting;
  // One thread too many now: an idle one leaves (or this one, once its job is done).
  state_->wake_all_locked();
}

}  // namespace zorv::mcp
