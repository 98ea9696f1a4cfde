/*
 * Declares the settings advised for a machine as a plain struct, built from the home layout, a
 * probed profile and a memory budget, and a function that gives it as text.
 */
#pragma once

#include <cstdint>
#include <string>

#include "compute/machine_profile.hpp"
#include "compute/runtime_budget.hpp"
#include "core/home_layout.hpp"

namespace zorv::compute::policy {

// Settings recommended for the machine, shown as `capacity` in the window's start-up state.
struct AutoTuneProfile {
  std::uint64_t worker_threads = 1;
  std::uint64_t logical_cores = 0;
  std::uint64_t total_ram_mb = 0;
  std::uint64_t available_ram_mb = 0;
  bool has_gpu = false;
  std::uint64_t total_vram_mb = 0;
  std::uint64_t sqlite_cache_mb = 0;
  std::uint64_t max_ram_cache_mb = 0;
  // Equal to the upper limit of clamp_cpu_share.
  std::uint8_t default_cpu_pct = 95;
  std::string recommended_graphics_preset;
  std::string recommended_compute_mode;
  std::string recommended_model_mode;
  std::uint64_t recommended_embed_batch_size = 0;
  std::string summary_reason;
};

// The budget is passed in, so figures from compute_memory_budget work as well as the process-wide
// ones.
AutoTuneProfile build_auto_tune_profile(const core::HomeLayout& home, const MachineProfile& profile,
                                        const MachineMemoryBudget& memory);
std::string auto_tune_profile_json(const AutoTuneProfile& p);

}  // namespace zorv::compute::policy
