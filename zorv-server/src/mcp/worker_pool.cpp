#include "mcp/worker_pool.hpp"

#include <algorithm>
#include <exception>

namespace zorv::mcp {

namespace {

// The pool whose worker the calling thread is, if any.
thread_local WorkerPool* t_pool = nullptr;

}  // namespace

WorkerPool::WorkerPool(std::size_t threads, std::size_t max_waiting)
    : size_(std::max<std::size_t>(threads, 1)), max_waiting_(max_waiting) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < size_; ++i) spawn_locked();
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  // Jobs still running may end waits and so let threads go; join until none is left.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      if (threads_.empty()) break;
      for (auto& [_, t] : threads_) threads.push_back(std::move(t));
      threads_.clear();
      finished_.clear();
    }
    for (auto& t : threads) t.join();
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
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    finished = take_finished_locked();
  }
  ready_.notify_one();
  for (auto& t : finished) t.join();
}

void WorkerPool::spawn_locked() {
  std::thread t([this] { run(); });
  const auto id = t.get_id();
  threads_.emplace(id, std::move(t));
  ++live_;
}

std::vector<std::thread> WorkerPool::take_finished_locked() {
  std::vector<std::thread> out;
  for (const auto id : finished_) {
    if (auto it = threads_.find(id); it != threads_.end()) {
      out.push_back(std::move(it->second));
      threads_.erase(it);
    }
  }
  finished_.clear();
  return out;
}

void WorkerPool::run() {
  t_pool = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    ready_.wait(lock, [this] { return stopping_ || !jobs_.empty() || surplus_locked(); });
    if (surplus_locked() || jobs_.empty()) break;  // not needed, or stopping and drained
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // An escaped exception must never end the process.
    }
    job = nullptr;
    lock.lock();
  }
  --live_;
  finished_.push_back(std::this_thread::get_id());
  t_pool = nullptr;
}

WorkerPool::ClientWait::ClientWait() {
  WorkerPool* pool = t_pool;
  if (pool == nullptr) return;
  std::lock_guard lock(pool->mutex_);
  if (pool->waiting_ >= pool->max_waiting_) {
    allowed_ = false;
    return;
  }
  pool_ = pool;
  ++pool->waiting_;
  if (!pool->stopping_) pool->spawn_locked();
}

WorkerPool::ClientWait::~ClientWait() {
  if (pool_ == nullptr) return;
  {
    std::lock_guard lock(pool_->mutex_);
    --pool_->waiting_;
  }
  // One thread too many now: an idle one leaves (or this one, once its job is done).
  pool_->ready_.notify_all();
}

}  // namespace zorv::mcp
