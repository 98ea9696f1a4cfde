#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>

namespace zorv::platform {

// CPU time (user and system) spent so far by process `root` and every process below it (the
// web engine's helpers are children and grandchildren of the program), in seconds; nullopt
// when `root` cannot be read. A helper that ended is no longer counted.
std::optional<double> process_tree_cpu_seconds(pid_t root);

// When process `pid` started, on the wall clock (to about a hundredth of a second, and moved
// with the wall clock when that is set); nullopt when it cannot be read.
std::optional<std::chrono::system_clock::time_point> process_started_at(pid_t pid);

// The share of one core a process tree used between two readings, in percent (100 is one
// core busy all the time; a tree busy on several cores reads more).
class ProcessCpuMeter {
 public:
  explicit ProcessCpuMeter(pid_t root) : root_(root) {}
  // The share since the previous reading; nullopt at the first one, or when the tree cannot
  // be read.
  std::optional<double> sample();

 private:
  pid_t root_;
  std::optional<double> last_cpu_;
  std::chrono::steady_clock::time_point last_at_;
};

}  // namespace zorv::platform
