/*
 * Holds three settings in atomics and derives thread counts, SQLite memory sizes and a batch size
 * from them and from the machine. Settings are bounded when published and loaded at each use, so a
 * change reaches callers that ask again. The memory budget is computed once and does not follow
 * later changes in free memory.
 */
#include "compute/runtime_budget.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "platform/machine_info.hpp"

namespace zorv::compute {

namespace {

constexpr std::uint8_t kMinCpuShare = 10;
constexpr std::uint8_t kMaxCpuShare = 95;
constexpr std::uint64_t kMaxPublishedRamCacheMb = 2048;
constexpr std::uint64_t kMaxPublishedEmbedBatch = 1024;
constexpr std::uint64_t kMinRamCacheMb = 32;
constexpr std::uint64_t kMinMmapMb = 128;
constexpr std::uint64_t kMaxMmapMb = 2048;
constexpr unsigned kFallbackLogicalCpus = 4;
constexpr std::uint64_t kMiB = 1024 * 1024;

std::atomic<std::uint8_t> g_cpu_share{kMaxCpuShare};
std::atomic<std::uint64_t> g_ram_cache_mb{0};
std::atomic<std::uint64_t> g_embed_batch_size{0};

// MemTotal and MemAvailable in bytes; sysinfo when /proc/meminfo says nothing.
std::pair<std::uint64_t, std::uint64_t> system_memory_bytes() {
  const auto [total_kb, available_kb] = read_meminfo_kb();
  // Only the total decides; an available figure of 0 is accepted, because compute_memory_budget
  // raises it to a quarter of the total.
  if (total_kb > 0) return {total_kb * 1024, available_kb * 1024};
  if (auto bytes = platform::sysinfo_memory_bytes()) return *bytes;
  return {0, 0};
}

}  // namespace

std::pair<std::uint64_t, std::uint64_t> read_meminfo_kb() {
  return platform::meminfo_kb();
}

std::uint8_t clamp_cpu_share(std::uint8_t pct) {
  return std::clamp(pct, kMinCpuShare, kMaxCpuShare);
}

// The inner max keeps the upper bound from falling below the lower one, which std::clamp requires.
std::uint64_t clamp_ram_cache_mb(std::uint64_t mb) {
  return std::clamp(mb, kMinRamCacheMb,
                    std::max(kMinRamCacheMb, machine_memory_budget().max_ram_cache_mb));
}

void publish_cpu_share(std::uint8_t pct) {
  g_cpu_share.store(clamp_cpu_share(pct));
}
// 0 is stored as it is, so publishing it returns to the automatic size.
void publish_ram_cache_mb(std::uint64_t mb) {
  g_ram_cache_mb.store(std::min(mb, kMaxPublishedRamCacheMb));
}
void publish_embed_batch_size(std::uint64_t size) {
  g_embed_batch_size.store(std::min(size, kMaxPublishedEmbedBatch));
}
std::uint8_t cpu_share() {
  return g_cpu_share.load();
}
std::uint64_t ram_cache_mb_setting() {
  return g_ram_cache_mb.load();
}
std::uint64_t embed_batch_size_setting() {
  return g_embed_batch_size.load();
}

// For 16 GiB in total and 4 GiB available: 4096 MiB effective, a default cache of 8192 / 32 = 256
// and a maximum of 16384 / 16 = 1024.
MachineMemoryBudget compute_memory_budget(std::uint64_t total_bytes,
                                          std::uint64_t available_bytes) {
  constexpr std::uint64_t kMinTotalMb = 1025;
  constexpr std::uint64_t kAssumedTotalMb = 1024;
  MachineMemoryBudget b;
  b.total_ram_mb = total_bytes / kMiB;
  // Also covers a total of 0, when no source gave a figure.
  if (b.total_ram_mb < kMinTotalMb) b.total_ram_mb = kAssumedTotalMb;
  b.effective_available_ram_mb = std::max(available_bytes / kMiB, b.total_ram_mb / 4);
  b.default_ram_cache_mb = std::clamp<std::uint64_t>(
      std::min(2 * b.effective_available_ram_mb, b.total_ram_mb) / 32, 32, 1024);
  b.max_ram_cache_mb = std::clamp<std::uint64_t>(b.total_ram_mb / 16, 128, 2048);
  return b;
}

const MachineMemoryBudget& machine_memory_budget() {
  // Function-local static: one caller computes, concurrent first callers wait for it.
  static const MachineMemoryBudget budget = [] {
    const auto [total, available] = system_memory_bytes();
    return compute_memory_budget(total, available);
  }();
  return budget;
}

std::pair<std::int64_t, std::int64_t> sqlite_memory_budget() {
  const std::uint64_t setting = ram_cache_mb_setting();
  const std::uint64_t mb =
      setting == 0 ? machine_memory_budget().default_ram_cache_mb : clamp_ram_cache_mb(setting);
  // A cache of 256 MiB gives 512 MiB of mmap, returned as -262144 and 536870912.
  const std::uint64_t mmap_mb = std::clamp(2 * mb, kMinMmapMb, kMaxMmapMb);
  return {-static_cast<std::int64_t>(mb * 1024), static_cast<std::int64_t>(mmap_mb * kMiB)};
}

std::size_t compute_worker_threads() {
  const unsigned reported = std::thread::hardware_concurrency();
  const std::size_t logical = reported == 0 ? kFallbackLogicalCpus : reported;
  // Multiplies before dividing, since the share over 100 would be 0 in integers: 8 CPUs at 95
  // percent give 7, and one CPU gives 0, raised to 1 below.
  const std::size_t threads = logical * clamp_cpu_share(cpu_share()) / 100;
  return std::max<std::size_t>(threads, 1);
}

std::size_t tool_worker_threads() {
  return std::max(compute_worker_threads(), kMinToolWorkers);
}

// A GPU whose VRAM is unknown (0) still gets 128. Without a GPU, 16 logical cores give 128, and 32
// give 256, cut to 192.
std::uint64_t recommended_embed_batch_size(const MachineProfile& m) {
  if (!m.gpus.empty()) {
    std::uint64_t max_vram = 0;
    for (const auto& gpu : m.gpus) max_vram = std::max(max_vram, gpu.vram_mb);
    if (max_vram >= 12288) return 512;
    if (max_vram >= 6144) return 256;
    return 128;
  }
  return std::clamp<std::uint64_t>(8ULL * m.logical_cores, 32, 192);
}

}  // namespace zorv::compute
