/*
 * Reads per-process counters from /proc/<pid>/stat and turns them into start times, CPU seconds
 * and a usage percentage. Both public functions go through read_stat, which yields clock ticks
 * that are scaled by sysconf(_SC_CLK_TCK). The tree total comes from one pass over /proc followed
 * by a walk down from the root, so it is a close reading rather than an atomic snapshot.
 * ProcessCpuMeter keeps the previous total and its time in the object, without a lock, and
 * compares the next total with them.
 */
#include "platform/process_cpu.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <filesystem>

namespace zorv::platform {

namespace {

namespace fs = std::filesystem;

// /proc/<pid>/stat is one line well under this size; a longer one is not read further.
constexpr std::size_t kMaxStatBytes = 4096;

struct StatLine {
  pid_t ppid = 0;
  unsigned long long ticks = 0;        // utime + stime
  unsigned long long start_ticks = 0;  // since boot
};

std::optional<StatLine> read_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat", std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxStatBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Cut to the bytes really read, so the zero padding is not parsed as part of the last field.
  text.resize(static_cast<std::size_t>(in.gcount()));
  // The command name is in parentheses and may hold blanks or parentheses itself: the fields
  // start after the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(text).substr(close + 1);
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find(' ');
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  // After the name: state(0) ppid(1) ... utime(11) stime(12) ... starttime(19).
  if (fields.size() < 20) return std::nullopt;
  // A number out of range for its type also counts as a failure, and the whole line is then
  // rejected.
  auto number = [](std::string_view f, auto& out) {
    return std::from_chars(f.data(), f.data() + f.size(), out).ec == std::errc();
  };
  StatLine line;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  if (!number(fields[1], line.ppid) || !number(fields[11], utime) || !number(fields[12], stime) ||
      !number(fields[19], line.start_ticks)) {
    return std::nullopt;
  }
  line.ticks = utime + stime;
  return line;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> process_started_at(pid_t pid) {
  const auto line = read_stat(pid);
  const long hz = ::sysconf(_SC_CLK_TCK);
  timespec boot{};
  if (!line || hz <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return std::nullopt;
  // The start is counted on the clock that runs since boot (suspended time included); the
  // wall clock's reading of it is now minus the time since.
  using namespace std::chrono;
  const auto since_boot = seconds(boot.tv_sec) + nanoseconds(boot.tv_nsec);
  // Dividing as a double keeps the fraction: 12345 ticks at 100 Hz is 123.45 s after boot. With
  // the boot clock at 223.45 s, the process started 100 s ago.
  const auto started = duration<double>(static_cast<double>(line->start_ticks) / hz);
  return system_clock::now() -
         duration_cast<system_clock::duration>(since_boot - duration_cast<nanoseconds>(started));
}

std::optional<double> process_tree_cpu_seconds(pid_t root) {
  const auto own = read_stat(root);
  if (!own) return std::nullopt;
  std::unordered_map<pid_t, std::vector<std::pair<pid_t, unsigned long long>>> children;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    // Names that do not start with a number are not processes. The root was read above and stays
    // out of the map, so the walk cannot add it twice.
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc() ||
        pid == root) {
      continue;
    }
    // A process that ended since the folder was listed gives no line and is skipped.
    if (const auto line = read_stat(pid)) children[line->ppid].emplace_back(pid, line->ticks);
  }
  unsigned long long ticks = own->ticks;
  std::vector<pid_t> pending{root};
  // Each process taken off the stack adds its children's ticks and queues them in turn, so
  // grandchildren are reached through their parents.
  while (!pending.empty()) {
    const pid_t parent = pending.back();
    pending.pop_back();
    const auto found = children.find(parent);
    if (found == children.end()) continue;
    for (const auto& [pid, t] : found->second) {
      ticks += t;
      pending.push_back(pid);
    }
  }
  const long hz = ::sysconf(_SC_CLK_TCK);
  return static_cast<double>(ticks) / static_cast<double>(hz > 0 ? hz : 100);
}

std::optional<double> ProcessCpuMeter::sample() {
  const auto now = std::chrono::steady_clock::now();
  const auto cpu = process_tree_cpu_seconds(root_);
  // A failed reading leaves the previous one in place, so the next good sample covers the whole
  // gap.
  if (!cpu) return std::nullopt;
  std::optional<double> share;
  if (last_cpu_) {
    const double wall = std::chrono::duration<double>(now - last_at_).count();
    // From 12 s to 13 s of CPU over 2 s of wall time gives 50. The total can fall when a helper
    // ends and drops out of the sum, hence the floor at 0.
    if (wall > 0) share = std::max(0.0, (*cpu - *last_cpu_) / wall * 100.0);
  }
  last_cpu_ = cpu;
  last_at_ = now;
  return share;
}

}  // namespace zorv::platform
