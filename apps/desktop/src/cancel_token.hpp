#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

namespace zorv::desktop {

// A shared cancellation flag that a waiting thread can sleep on. Copies share one state.
class CancelToken {
 public:
  CancelToken() : state_(std::make_shared<State>()) {}

  void cancel() {
    {
      std::lock_guard lock(state_->mutex);
      state_->cancelled = true;
    }
    state_->cv.notify_all();
    state_->stop.request_stop();
  }

  [[nodiscard]] bool is_cancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
  }

  // The same cancellation for operations that take a standard stop token.
  [[nodiscard]] std::stop_token stop_token() const { return state_->stop.get_token(); }

  // Sleeps until `deadline` or the cancellation, whichever comes first; true when cancelled.
  template <class Clock, class Duration>
  bool wait_until(std::chrono::time_point<Clock, Duration> deadline) const {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_until(lock, deadline, [&] { return state_->cancelled; });
  }

 private:
  struct State {
    // Guards `cancelled`; every method of the token may be called from any thread.
    mutable std::mutex mutex;
    std::condition_variable cv;
    bool cancelled = false;
    std::stop_source stop;
  };
  std::shared_ptr<State> state_;
};

}  // namespace zorv::desktop
