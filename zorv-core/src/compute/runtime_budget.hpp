#pragma once

#include <cstdint>
#include <utility>

#include "compute/machine_profile.hpp"

namespace zorv::compute {

// The runtime budget: three process-wide values, each read and written whole. Readers take
// the latest value at the moment of use and clamp again to their own range.
void publish_cpu_share(std::uint8_t pct);           // stored clamped to 10..95
void publish_ram_cache_mb(std::uint64_t mb);        // stored capped at 2048
void publish_embed_batch_size(std::uint64_t size);  // stored capped at 1024
std::uint8_t cpu_share();                           // 95 until first published
std::uint64_t ram_cache_mb_setting();               // 0 (automatic) until first published
std::uint64_t embed_batch_size_setting();           // 0 (automatic) until first published

// Figures in MiB computed once per process from the system's total and available memory.
struct MachineMemoryBudget {
  std::uint64_t total_ram_mb = 0;
  std::uint64_t effective_available_ram_mb = 0;
  std::uint64_t default_ram_cache_mb = 0;
  std::uint64_t max_ram_cache_mb = 0;
};
const MachineMemoryBudget& machine_memory_budget();

// The allowed ranges of the two user settings: a CPU share of 10..95 percent, and a RAM cache
// of at least 32 MiB and at most the machine's max_ram_cache_mb.
std::uint8_t clamp_cpu_share(std::uint8_t pct);
std::uint64_t clamp_ram_cache_mb(std::uint64_t mb);
// Pure form of the computation above, from bytes, for tests.
MachineMemoryBudget compute_memory_budget(std::uint64_t total_bytes, std::uint64_t available_bytes);

// (PRAGMA cache_size value in negative KiB, PRAGMA mmap_size value in bytes).
std::pair<std::int64_t, std::int64_t> sqlite_memory_budget();

// MemTotal and MemAvailable from /proc/meminfo in KiB; 0 for a value it does not list.
std::pair<std::uint64_t, std::uint64_t> read_meminfo_kb();

// The embedding batch size recommended for the machine: by the largest GPU's VRAM (128, 256 or
// 512), else 8 per logical core within 32..192.
std::uint64_t recommended_embed_batch_size(const MachineProfile& profile);

// Logical CPUs x published CPU share / 100, at least 1.
std::size_t compute_worker_threads();
// Threads of an MCP service for tool calls: compute_worker_threads(), and never fewer than
// kMinToolWorkers, since calls also wait on git, disks and model servers rather than compute.
inline constexpr std::size_t kMinToolWorkers = 4;
std::size_t tool_worker_threads();

}  // namespace zorv::compute
