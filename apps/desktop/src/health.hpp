#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "mcp_servers/manifest_pins.hpp"
#include "subsystems.hpp"
#include "util/json.hpp"

namespace zorv::desktop {

inline constexpr std::uint64_t kConciseRouterTokenLimit = 350;

struct HealthCheckReport {
  bool healthy = false;
  std::string sqlite_version;
  std::string vec_version;
  std::string journal_mode;
  std::uint64_t agents_md_tokens = 0;
  bool https_live = false;
  std::string mcp_url;
  std::uint64_t unpinned_manifests = 0;
  std::vector<std::string> notes;
};
json::Value to_json(const HealthCheckReport& report);

// The health report over the ports of the subsystems it checks (storage, HTTPS server,
// manifest pins).
Result<HealthCheckReport> run_health_check(const core::HomeLayout& home,
                                           const Subsystems& subsystems);

}  // namespace zorv::desktop
