#include "compute/runtime_budget.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace zorv::compute {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// Restores the process-wide values that a test published.
class RuntimeBudget : public ::testing::Test {
 protected:
  void TearDown() override {
    publish_cpu_share(95);
    publish_ram_cache_mb(0);
    publish_embed_batch_size(0);
  }
};

TEST(MemoryBudget, ComputedFromTotalAndAvailable) {
  struct Case {
    std::uint64_t total_mb, available_mb;
    MachineMemoryBudget want;
  };
  const Case cases[] = {
      // Total below 1025 MiB counts as 1024.
      {512, 100, {1024, 256, 32, 128}},
      {1024, 1024, {1024, 1024, 32, 128}},
      // Available below a quarter of the total counts as a quarter.
      {16384, 1000, {16384, 4096, 256, 1024}},
      {16384, 16000, {16384, 16000, 512, 1024}},
      {65536, 60000, {65536, 60000, 1024, 2048}},
      {4096, 3000, {4096, 3000, 128, 256}},
  };
  for (const auto& c : cases) {
    const auto b = compute_memory_budget(c.total_mb * kMiB, c.available_mb * kMiB);
    EXPECT_EQ(b.total_ram_mb, c.want.total_ram_mb) << c.total_mb;
    EXPECT_EQ(b.effective_available_ram_mb, c.want.effective_available_ram_mb) << c.total_mb;
    EXPECT_EQ(b.default_ram_cache_mb, c.want.default_ram_cache_mb) << c.total_mb;
    EXPECT_EQ(b.max_ram_cache_mb, c.want.max_ram_cache_mb) << c.total_mb;
  }
  // Bytes are rounded down to whole MiB.
  EXPECT_EQ(compute_memory_budget(2048 * kMiB - 1, 0).total_ram_mb, 2047U);
}

TEST(MemoryBudget, MachineFiguresAreStableAndSane) {
  const MachineMemoryBudget& a = machine_memory_budget();
  const MachineMemoryBudget& b = machine_memory_budget();
  EXPECT_EQ(&a, &b);
  EXPECT_GE(a.total_ram_mb, 1024U);
  EXPECT_GE(a.default_ram_cache_mb, 32U);
  EXPECT_LE(a.default_ram_cache_mb, 1024U);
  EXPECT_GE(a.max_ram_cache_mb, 128U);
  EXPECT_LE(a.max_ram_cache_mb, 2048U);
}

TEST_F(RuntimeBudget, PublishedValuesAreClampedAndCapped) {
  EXPECT_EQ(cpu_share(), 95);
  EXPECT_EQ(ram_cache_mb_setting(), 0U);
  EXPECT_EQ(embed_batch_size_setting(), 0U);
  publish_cpu_share(5);
  EXPECT_EQ(cpu_share(), 10);
  publish_cpu_share(100);
  EXPECT_EQ(cpu_share(), 95);
  publish_ram_cache_mb(4096);
  EXPECT_EQ(ram_cache_mb_setting(), 2048U);
  publish_embed_batch_size(5000);
  EXPECT_EQ(embed_batch_size_setting(), 1024U);
}

TEST_F(RuntimeBudget, SqliteBudgetFollowsTheSetting) {
  const auto& machine = machine_memory_budget();
  const auto expect_for = [](std::uint64_t mb) {
    const std::int64_t mmap_mb =
        std::clamp<std::int64_t>(2 * static_cast<std::int64_t>(mb), 128, 2048);
    return std::pair<std::int64_t, std::int64_t>{-static_cast<std::int64_t>(mb) * 1024,
                                                 mmap_mb * 1048576};
  };
  EXPECT_EQ(sqlite_memory_budget(), expect_for(machine.default_ram_cache_mb));
  publish_ram_cache_mb(1);
  EXPECT_EQ(sqlite_memory_budget(), expect_for(32));
  EXPECT_EQ(sqlite_memory_budget().second, 128 * 1048576);
  publish_ram_cache_mb(100);
  EXPECT_EQ(sqlite_memory_budget(), expect_for(100));
  publish_ram_cache_mb(2048);
  EXPECT_EQ(sqlite_memory_budget(), expect_for(machine.max_ram_cache_mb));
}

TEST_F(RuntimeBudget, WorkerThreadsFollowTheCpuShare) {
  const unsigned reported = std::thread::hardware_concurrency();
  const std::size_t logical = reported == 0 ? 4 : reported;
  EXPECT_EQ(compute_worker_threads(), std::max<std::size_t>(1, logical * 95 / 100));
  publish_cpu_share(10);
  EXPECT_EQ(compute_worker_threads(), std::max<std::size_t>(1, logical * 10 / 100));
}

}  // namespace
}  // namespace zorv::compute
