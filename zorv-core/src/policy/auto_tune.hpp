/*
 * Declares the record of recommended settings, the function that fills it from the machine's
 * measurements and the one that turns it into JSON. The record description at the end pairs the
 * JSON keys with the fields, so a new field has to be added both to the struct and there.
 */
#pragma once

#include <cstdint>
#include <string>

#include "compute/machine_profile.hpp"
#include "compute/runtime_budget.hpp"
#include "core/home_layout.hpp"
#include "record_kit/record.hpp"

namespace zorv::policy {

// Settings recommended for the machine, shown as `capacity` in the window's start-up state.
struct AutoTuneProfile {
  // Derived from logical_cores and never below 1 when built.
  std::uint64_t worker_threads = 1;
  std::uint64_t logical_cores = 0;
  std::uint64_t total_ram_mb = 0;
  std::uint64_t available_ram_mb = 0;
  bool has_gpu = false;
  // The sum over the machine's GPUs, 0 without one.
  std::uint64_t total_vram_mb = 0;
  // The budget's default cache size; max_ram_cache_mb is the budget's upper bound.
  std::uint64_t sqlite_cache_mb = 0;
  std::uint64_t max_ram_cache_mb = 0;
  // The builder leaves this default alone. The same 95 is written out separately in its thread
  // calculation and in the summary text, so the three have to change together.
  std::uint8_t default_cpu_pct = 95;
  // The tag form of the preset; the summary uses a readable label instead.
  std::string recommended_graphics_preset;
  std::string recommended_compute_mode;
  // "local_path" when the home's embed folder holds a usable model, "instant_light" otherwise.
  std::string recommended_model_mode;
  std::uint64_t recommended_embed_batch_size = 0;
  std::string summary_reason;
};

// `software_renderer`: a software rasteriser draws the window, which carries only the Eco view
// within its label, whatever the machine's size.
AutoTuneProfile build_auto_tune_profile(const core::HomeLayout& home,
                                        const compute::MachineProfile& profile,
                                        const compute::MachineMemoryBudget& memory,
                                        bool software_renderer = false);
// Gives compact JSON on a single line.
std::string auto_tune_profile_json(const AutoTuneProfile& p);

}  // namespace zorv::policy

namespace zorv::record_kit {

ZORV_RECORD(policy::AutoTuneProfile, "AutoTuneProfile",
            required("worker_threads", &R::worker_threads),
            required("logical_cores", &R::logical_cores),
            required("total_ram_mb", &R::total_ram_mb),
            required("available_ram_mb", &R::available_ram_mb), required("has_gpu", &R::has_gpu),
            required("total_vram_mb", &R::total_vram_mb),
            required("sqlite_cache_mb", &R::sqlite_cache_mb),
            required("max_ram_cache_mb", &R::max_ram_cache_mb),
            required("default_cpu_pct", &R::default_cpu_pct),
            required("recommended_graphics_preset", &R::recommended_graphics_preset),
            required("recommended_compute_mode", &R::recommended_compute_mode),
            required("recommended_model_mode", &R::recommended_model_mode),
            required("recommended_embed_batch_size", &R::recommended_embed_batch_size),
            required("summary_reason", &R::summary_reason));

}  // namespace zorv::record_kit
