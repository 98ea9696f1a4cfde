#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zorv::compute {

struct GpuInfo {
  std::string name;
  std::uint64_t vram_mb = 0;  // 0 when unknown
};

// The probed description of the machine (persisted as machine_profile.json by the probes).
struct MachineProfile {
  std::vector<GpuInfo> gpus;  // empty: no GPU found
  std::uint32_t physical_cores = 0;
  std::uint32_t logical_cores = 0;
  std::uint64_t total_ram_mb = 0;
};

}  // namespace zorv::compute
