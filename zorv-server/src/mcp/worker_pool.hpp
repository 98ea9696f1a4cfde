#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace zorv::mcp {

// A few threads that run the protocol's long work (tool calls), so the network threads that
// hand requests in are never blocked. A job that throws is handed to its `on_exception` with
// the exception's text, so that the request it serves is still answered; without one it is
// dropped.
//
// A job that waits on the client (a person answering a question) says so with a ClientWait:
// while it waits, another thread takes its place, so the pool keeps `threads` workers for
// the other requests. At most `max_waiting` jobs may wait at once.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads, std::size_t max_waiting = 0);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  using ExceptionReply = std::function<void(std::string_view what)>;
  void post(std::function<void()> job, ExceptionReply on_exception = {});

  // Held by a job for the length of a wait on the client. On a thread that is no worker of
  // any pool it changes nothing and is allowed.
  class ClientWait {
   public:
    ClientWait();
    ~ClientWait();
    ClientWait(const ClientWait&) = delete;
    ClientWait& operator=(const ClientWait&) = delete;
    // False when the pool already has `max_waiting` jobs waiting: the job should not wait.
    [[nodiscard]] bool allowed() const { return allowed_; }

   private:
    WorkerPool* pool_ = nullptr;  // set while this wait counts in a pool
    bool allowed_ = true;
  };

 private:
  void run();
  void spawn_locked();
  // More threads than places: waits that ended leave extra threads behind.
  [[nodiscard]] bool surplus_locked() const { return live_ - waiting_ > size_; }
  std::vector<std::thread> take_finished_locked();

  const std::size_t size_;
  const std::size_t max_waiting_;
  // Guards every member below; post may be called from any thread.
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::size_t live_ = 0;     // threads in their job loop
  std::size_t waiting_ = 0;  // jobs inside a ClientWait
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> finished_;  // left the loop, to be joined
};

}  // namespace zorv::mcp
