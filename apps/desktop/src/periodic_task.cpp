/*
 * The worker sleeps on a condition variable between duties, so stop() can cut the wait short.
 */
#include "periodic_task.hpp"

namespace zorv::desktop {

PeriodicTask::PeriodicTask(std::chrono::milliseconds period, std::function<void()> duty)
    : period_(period), duty_(std::move(duty)), thread_([this] { run(); }) {}

PeriodicTask::~PeriodicTask() {
  stop();
}

void PeriodicTask::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The duty itself may call stop(), and a thread cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void PeriodicTask::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (wake_.wait_for(lock, period_, [this] { return stopping_; })) return;
    // Released so that stop() can set the flag during a duty.
    lock.unlock();
    duty_();
    lock.lock();
  }
}

}  // namespace zorv::desktop
