#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace zorv::mcp {

struct WorkerPoolState;

// A few threads that run the protocol's long work (tool calls), so the network threads that
// hand requests in are never blocked. A job that throws is handed to its `on_exception` with
// the exception's text, so that the request it serves is still answered; without one it is
// dropped.
//
// A job that waits on the client (a person answering a question) or on a downstream server
// says so with a ClientWait: while it waits, another thread takes its place, so the pool keeps
// `threads` workers for the other requests. At most `max_waiting` jobs may wait at once.
//
// The destructor lets the queued and running jobs finish for at most `shutdown_wait`; a thread
// still inside a job after that is left to end on its own (it keeps the pool's bookkeeping
// alive), so that one job stuck in a wait cannot stop the program from ending.
class WorkerPool {
 public:
  static constexpr std::chrono::milliseconds kDefaultShutdownWait{2000};

  explicit WorkerPool(std::size_t threads, std::size_t max_waiting = 0,
                      std::chrono::milliseconds shutdown_wait = kDefaultShutdownWait);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  using ExceptionReply = std::function<void(std::string_view what)>;
  void post(std::function<void()> job, ExceptionReply on_exception = {});

  // Held by a job for the length of a wait on the client or a downstream server. On a thread
  // that is no worker of any pool it changes nothing and is allowed.
  class ClientWait {
   public:
    ClientWait();
    ~ClientWait();
    ClientWait(const ClientWait&) = delete;
    ClientWait& operator=(const ClientWait&) = delete;
    // False when the pool already has `max_waiting` jobs waiting: the job should not wait.
    [[nodiscard]] bool allowed() const { return allowed_; }

   private:
    std::shared_ptr<WorkerPoolState> state_;  // set while this wait counts in a pool
    bool allowed_ = true;
  };

 private:
  std::shared_ptr<WorkerPoolState> state_;
  const std::chrono::milliseconds shutdown_wait_;
};

}  // namespace zorv::mcp
