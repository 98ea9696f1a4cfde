#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

// What the system reports about the machine: memory, processors and disk space.
namespace zorv::platform {

// MemTotal and MemAvailable of /proc/meminfo, in KiB; 0 for a line that is missing.
std::pair<std::uint64_t, std::uint64_t> meminfo_kb();
// Total and free (free plus buffers) memory in bytes from sysinfo; nothing when it fails.
std::optional<std::pair<std::uint64_t, std::uint64_t>> sysinfo_memory_bytes();
// The first "model name" of /proc/cpuinfo, trimmed; empty when there is none.
std::string cpu_model_name();
// Distinct (physical id, core id) pairs of /proc/cpuinfo; 0 when it lists none.
std::uint32_t physical_core_count();
// Free space for unprivileged users, in MiB, of the mount that holds `path`: the longest
// listed mount point that is a component-wise prefix, else the first listed mount; 0 when
// unknown.
std::uint64_t free_disk_mb(const std::filesystem::path& path);
// Why nothing can be written on the file system that holds `path`, as the system words it
// ("Read-only file system", "No space left on device"); nothing when it takes writes or
// cannot be asked. For saying the cause of a failed write, never for deciding one.
std::optional<std::string> file_system_write_blocker(const std::filesystem::path& path);
// Hands the heap's free pages back to the system. After a pass that built and dropped
// hundreds of megabytes, the allocator would otherwise keep them in the process for good.
// The release steps run first.
void release_free_heap();
// Hands the heap's free pages back and nothing else: what the caches hold stays. For a load that
// never pauses long enough for `release_free_heap`, whose freed blocks would otherwise stay
// resident between the live ones; a pass over the allocator's free lists, a few milliseconds.
void trim_free_heap();
// A step run before each release of the free heap, for what a layer above keeps only to be
// quick (database page caches, tables read once for many calls): dropped first, the pages it
// held are free when the heap is handed back, and the chunks of the rest do not pin them. A
// step must not release the heap itself. Removed, it is not running any more.
std::uint64_t add_heap_release_step(std::function<void()> step);
void remove_heap_release_step(std::uint64_t id);
// Caps the heap's arenas (see machine_info.cpp), unless the environment sets the allocator's
// own tunables. Called first thing in main, before any thread starts.
void limit_heap_arenas();
// The process's soft limit on open file descriptors; 0 when unknown or unlimited.
std::uint64_t open_file_limit();

}  // namespace zorv::platform
