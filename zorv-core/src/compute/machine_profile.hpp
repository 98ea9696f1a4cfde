#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zorv::compute {

struct GpuInfo {
  std::string name;
  std::uint64_t vram_mb = 0;  // 0 when unknown
  std::string backend = "cuda";
};

// The probed description of the machine (persisted as machine_profile.json by the probes).
struct MachineProfile {
  std::vector<GpuInfo> gpus;  // empty: no GPU found
  std::uint32_t physical_cores = 0;
  std::uint32_t logical_cores = 0;
  std::uint64_t total_ram_mb = 0;
  std::string os = "linux";
  std::string arch = "x86_64";
  std::string cpu_brand = "Unknown CPU";
  std::vector<std::string> simd_features;
  std::uint64_t available_ram_mb = 0;
  std::uint64_t free_disk_mb = 0;
  std::vector<std::string> detected_accelerators;
  // Plain text ("cuda_first" or "cpu"), mapped to a compute mode by the model configuration.
  std::string recommended_compute_mode = "cpu";
  bool local_nli_verifier = false;
  std::string probed_at;
};

}  // namespace zorv::compute
