#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "compute/machine_profile.hpp"
#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "record_kit/record.hpp"

namespace zorv::compute {

inline constexpr std::chrono::seconds kVramCacheTtl{15};
// nvidia-smi gets this long before it counts as not answering.
inline constexpr std::chrono::milliseconds kNvidiaSmiTimeout{5000};
inline constexpr std::uint64_t kHeavyExternalVramMb = 1500;
inline constexpr std::uint64_t kHeavyUtilPct = 55;
inline constexpr std::uint64_t kHeavyUsedByOthersMb = 2048;

struct VramStatus {
  bool gpu_present = false;
  std::optional<std::string> gpu_name;
  std::uint64_t total_vram_mb = 0;
  std::uint64_t used_vram_mb = 0;
  std::uint64_t zorv_vram_mb = 0;
  std::uint64_t external_vram_mb = 0;
  std::uint64_t gpu_util_pct = 0;
  bool heavy_gpu_app_active = false;
  std::optional<std::string> heavy_gpu_app_name;

  friend bool operator==(const VramStatus&, const VramStatus&) = default;
};

// Pure parts of the probe, from nvidia-smi's output (nothing for a missing or failed query).
VramStatus vram_from_gpu_query(std::string_view first_line);
void apply_compute_apps(VramStatus& status, std::optional<std::string_view> apps_output,
                        std::uint32_t own_pid, const std::vector<std::uint32_t>& tracked);
std::vector<GpuInfo> gpus_from_query(std::optional<std::string_view> output);

// nvidia-smi's answer, kept for kVramCacheTtl; `fresh` is true when this call asked the tool
// rather than the cache. Probing only: what a reading updates is the caller's business.
struct VramReading {
  VramStatus status;
  bool fresh = false;
};
VramReading read_vram_status();
// Drops the kept reading, so that a test sees the tool it has just put on PATH.
void forget_vram_reading_for_tests();
MachineProfile probe_machine_profile(const core::HomeLayout& home);
Result<MachineProfile> refresh_machine_profile(const core::HomeLayout& home);

nlohmann::ordered_json vram_status_to_json(const VramStatus& s);
std::string vram_status_json(const VramStatus& s);
std::string machine_profile_json(const MachineProfile& p, int indent);

}  // namespace zorv::compute

namespace zorv::record_kit {

ZORV_RECORD(compute::VramStatus, "VramStatus", required("gpu_present", &R::gpu_present),
            nullable("gpu_name", &R::gpu_name), required("total_vram_mb", &R::total_vram_mb),
            required("used_vram_mb", &R::used_vram_mb), required("zorv_vram_mb", &R::zorv_vram_mb),
            required("external_vram_mb", &R::external_vram_mb),
            required("gpu_util_pct", &R::gpu_util_pct),
            required("heavy_gpu_app_active", &R::heavy_gpu_app_active),
            nullable("heavy_gpu_app_name", &R::heavy_gpu_app_name));

}  // namespace zorv::record_kit
