#include "platform/process_cpu.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <chrono>

namespace zorv::platform {
namespace {

// The CPU time this process has used, by its own clock.
std::chrono::nanoseconds own_cpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Spins until this process has used `cpu` more CPU time, however long a busy machine makes
// that take; false when the deadline came first.
bool burn_cpu(std::chrono::milliseconds cpu) {
  const auto until = own_cpu() + cpu;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  volatile unsigned long spin = 0;
  while (own_cpu() < until) {
    for (int i = 0; i < 10000; ++i) spin = spin + 1;
    if (std::chrono::steady_clock::now() > deadline) return false;
  }
  return true;
}

template <class Duration>
double seconds(Duration d) {
  return std::chrono::duration<double>(d).count();
}

// A child's CPU time counts with its parent's while it runs (the web engine's helpers are the
// program's children); a process that does not exist reads as nothing.
TEST(ProcessCpu, CountsTheTreeBelowTheProcess) {
  const auto before = process_tree_cpu_seconds(::getpid());
  ASSERT_TRUE(before);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const char done = burn_cpu(std::chrono::milliseconds(400)) ? 'x' : '-';
    (void)!::write(ready[1], &done, 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'x') << "the child got no 400 ms of CPU within a minute";
  const auto after = process_tree_cpu_seconds(::getpid());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_TRUE(after);
  // The child's 400 ms, read in clock ticks.
  EXPECT_GE(*after - *before, 0.35);
  EXPECT_FALSE(process_tree_cpu_seconds(0x7ffffff0));

  // The share is CPU time over elapsed time: measured here around the meter's two readings,
  // the share this process had, whatever else the machine runs.
  ProcessCpuMeter meter(::getpid());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(meter.sample());
  const auto cpu_before = own_cpu();
  ASSERT_TRUE(burn_cpu(std::chrono::milliseconds(300)));
  const auto cpu_used = own_cpu() - cpu_before;
  const auto share = meter.sample();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(share);
  // Tick granularity (10 ms at each end) aside, the meter saw at least the CPU burnt here.
  const double floor = 100.0 * (seconds(cpu_used) - 0.02) / seconds(elapsed);
  EXPECT_GE(*share, floor);
  EXPECT_GT(*share, 0.0);
}

}  // namespace
}  // namespace zorv::platform
