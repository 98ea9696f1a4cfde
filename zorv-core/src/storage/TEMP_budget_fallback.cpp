// TEMPORARY: stands in for the runtime budget until its module is merged; delete this file then.
// Returns the automatic setting (no RAM-cache value published).
#include <unistd.h>

#include <algorithm>

#include "compute/runtime_budget.hpp"

namespace zorv::compute {

std::pair<std::int64_t, std::int64_t> sqlite_memory_budget() {
  const auto page = static_cast<std::uint64_t>(std::max(sysconf(_SC_PAGESIZE), 1L));
  const auto total_pages = static_cast<std::uint64_t>(std::max(sysconf(_SC_PHYS_PAGES), 0L));
  const auto avail_pages = static_cast<std::uint64_t>(std::max(sysconf(_SC_AVPHYS_PAGES), 0L));
  std::uint64_t total_mb = total_pages * page / (1024 * 1024);
  if (total_mb < 1025) total_mb = 1024;
  const std::uint64_t avail_mb = std::max(avail_pages * page / (1024 * 1024), total_mb / 4);
  const std::uint64_t mb =
      std::clamp<std::uint64_t>(std::min(2 * avail_mb, total_mb) / 32, 32, 1024);
  const std::uint64_t map_mb = std::clamp<std::uint64_t>(2 * mb, 128, 2048);
  return {-static_cast<std::int64_t>(mb * 1024), static_cast<std::int64_t>(map_mb * 1024 * 1024)};
}

}  // namespace zorv::compute
