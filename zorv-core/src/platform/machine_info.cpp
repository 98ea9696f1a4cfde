#include "platform/machine_info.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>

#include "util/text.hpp"

namespace zorv::platform {

namespace fs = std::filesystem;

std::pair<std::uint64_t, std::uint64_t> meminfo_kb() {
  std::uint64_t total_kb = 0;
  std::uint64_t available_kb = 0;
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  while (std::getline(meminfo, line)) {
    std::istringstream fields(line);
    std::string name;
    std::uint64_t kb = 0;
    if (!(fields >> name >> kb)) continue;
    if (name == "MemTotal:") total_kb = kb;
    if (name == "MemAvailable:") available_kb = kb;
  }
  return {total_kb, available_kb};
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> sysinfo_memory_bytes() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return std::nullopt;
  const std::uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
  return std::pair<std::uint64_t, std::uint64_t>{info.totalram * unit,
                                                 (info.freeram + info.bufferram) * unit};
}

std::string cpu_model_name() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("model name")) {
      const auto colon = line.find(':');
      if (colon == std::string::npos) break;
      return std::string(util::trim_ascii_whitespace(std::string_view(line).substr(colon + 1)));
    }
  }
  return {};
}

std::uint32_t physical_core_count() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  std::set<std::pair<std::string, std::string>> cores;
  std::string physical_id;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto key = util::trim_ascii_whitespace(std::string_view(line).substr(0, colon));
    const auto value =
        std::string(util::trim_ascii_whitespace(std::string_view(line).substr(colon + 1)));
    if (key == "physical id") physical_id = value;
    if (key == "core id") cores.emplace(physical_id, value);
  }
  return static_cast<std::uint32_t>(cores.size());
}

std::uint64_t free_disk_mb(const fs::path& path) {
  std::ifstream in("/proc/self/mounts");
  std::string dev, mount, rest;
  std::optional<fs::path> first;
  std::optional<fs::path> best;
  std::size_t best_len = 0;
  while (in >> dev >> mount && std::getline(in, rest)) {
    const fs::path m(mount);
    if (!first) first = m;
    auto [mi, hi] = std::mismatch(m.begin(), m.end(), path.begin(), path.end());
    if (mi == m.end()) {
      const auto len = static_cast<std::size_t>(std::distance(m.begin(), m.end()));
      if (!best || len > best_len) {
        best = m;
        best_len = len;
      }
    }
  }
  const auto target = best ? best : first;
  if (!target) return 0;
  struct statvfs st {};
  if (::statvfs(target->c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize / (1024 * 1024);
}

std::optional<std::string> file_system_write_blocker(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  if ((st.f_flag & ST_RDONLY) != 0)
    return std::error_code(EROFS, std::generic_category()).message();
  // Free space for this process (the superuser may write into the reserved blocks); a write
  // that failed with less than a mebibyte left most likely ran out of it.
  constexpr std::uint64_t kNearlyFull = std::uint64_t{1} << 20;
  const std::uint64_t free_bytes =
      static_cast<std::uint64_t>(::geteuid() == 0 ? st.f_bfree : st.f_bavail) * st.f_frsize;
  if (free_bytes < kNearlyFull || (st.f_files != 0 && st.f_ffree == 0)) {
    return std::error_code(ENOSPC, std::generic_category()).message();
  }
  return std::nullopt;
}

namespace {

// Guards the steps; held while they run, so a step removed is not running.
std::mutex& release_steps_mu() {
  static std::mutex mu;
  return mu;
}
std::map<std::uint64_t, std::function<void()>>& release_steps() {
  static std::map<std::uint64_t, std::function<void()>> steps;
  return steps;
}
std::uint64_t next_release_step = 1;  // guarded by release_steps_mu()

}  // namespace

void release_free_heap() {
  {
    std::lock_guard lock(release_steps_mu());
    for (const auto& [id, step] : release_steps()) step();
  }
  ::malloc_trim(0);
}

void trim_free_heap() {
  ::malloc_trim(0);
}

std::uint64_t add_heap_release_step(std::function<void()> step) {
  std::lock_guard lock(release_steps_mu());
  const std::uint64_t id = next_release_step++;
  release_steps().emplace(id, std::move(step));
  return id;
}

void remove_heap_release_step(std::uint64_t id) {
  std::lock_guard lock(release_steps_mu());
  release_steps().erase(id);
}

void limit_heap_arenas() {
  // Every thread that allocates would otherwise take an arena of its own (up to eight per
  // core): the tool workers, readers and network threads of a burst of clients leave dozens of
  // arenas, each keeping the pages its live chunks are scattered over, which no release hands
  // back. A few arenas shared by all keep what a burst freed together, where a release finds
  // whole free pages; the per-thread caches in front of them keep most allocations off their
  // locks.
  constexpr int kHeapArenas = 4;
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr || std::getenv("GLIBC_TUNABLES") != nullptr) {
    return;
  }
  ::mallopt(M_ARENA_MAX, kHeapArenas);
}

std::uint64_t open_file_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace zorv::platform
