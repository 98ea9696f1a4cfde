#pragma once

#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace zorv::desktop {

// The program's async run time: one io_context served by a few threads (network, timers,
// signals) and the blocking-work pool. Created once at start-up and stopped at exit.
class AsyncRuntime {
 public:
  AsyncRuntime();
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  boost::asio::io_context& io();

  // Runs `job` on the blocking pool; an exception escaping it is logged and dropped.
  void post_blocking(std::function<void()> job);

  // Stops the io_context and the pool and joins their threads; later calls do nothing.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorv::desktop
