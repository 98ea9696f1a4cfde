/*
 * Runs asynchronous handlers and blocking jobs on separate threads, so that a slow job does not
 * hold up timers or network handlers. An exception is logged on either side and its thread goes on
 * serving. stop() shuts down the io side first, then the pool, and must be called from outside
 * both, since it joins their threads.
 */
#include "runtime.hpp"

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace zorv::desktop {

namespace asio = boost::asio;

namespace {

constexpr unsigned kIoThreads = 2;

// hardware_concurrency() may return 0 when the count is unknown; the clamp makes that 4, and 32
// becomes 16.
unsigned blocking_threads() {
  return std::clamp(std::thread::hardware_concurrency(), 4u, 16u);
}

}  // namespace

struct AsyncRuntime::Impl {
  asio::io_context io;
  // Keeps run() from returning while no work is queued.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  asio::thread_pool pool{blocking_threads()};
  std::vector<std::thread> io_threads;
  bool stopped = false;
};

AsyncRuntime::AsyncRuntime() : impl_(std::make_unique<Impl>()) {
  for (unsigned i = 0; i < kIoThreads; ++i) {
    impl_->io_threads.emplace_back([this] {
      // An exception from a handler leaves run(), which may be entered again without a restart; a
      // normal return ends the thread.
      for (;;) {
        try {
          impl_->io.run();
          return;
        } catch (const std::exception& e) {
          spdlog::error("async task failed: {}", e.what());
        } catch (...) {
          spdlog::error("async task failed");
        }
      }
    });
  }
}

AsyncRuntime::~AsyncRuntime() {
  stop();
}

asio::io_context& AsyncRuntime::io() {
  return impl_->io;
}

void AsyncRuntime::post_blocking(std::function<void()> job) {
  asio::post(impl_->pool, [job = std::move(job)] {
    try {
      job();
    } catch (const std::exception& e) {
      spdlog::error("background job failed: {}", e.what());
    } catch (...) {
      spdlog::error("background job failed");
    }
  });
}

void AsyncRuntime::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& t : impl_->io_threads) {
    if (t.joinable()) t.join();
  }
  // Drops jobs not yet started; join() still waits for running ones.
  impl_->pool.stop();
  impl_->pool.join();
}

}  // namespace zorv::desktop
