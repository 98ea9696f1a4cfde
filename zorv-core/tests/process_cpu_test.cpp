#include "platform/process_cpu.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace zorv::platform {
namespace {

void burn(std::chrono::milliseconds how_long) {
  const auto until = std::chrono::steady_clock::now() + how_long;
  volatile unsigned long spin = 0;
  while (std::chrono::steady_clock::now() < until) spin = spin + 1;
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
    burn(std::chrono::milliseconds(400));
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  const auto after = process_tree_cpu_seconds(::getpid());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_TRUE(after);
  EXPECT_GE(*after - *before, 0.2);
  EXPECT_FALSE(process_tree_cpu_seconds(0x7ffffff0));

  ProcessCpuMeter meter(::getpid());
  EXPECT_FALSE(meter.sample());
  burn(std::chrono::milliseconds(300));
  const auto share = meter.sample();
  ASSERT_TRUE(share);
  EXPECT_GT(*share, 30.0);
}

}  // namespace
}  // namespace zorv::platform
