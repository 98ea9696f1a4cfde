#pragma once

#include <cstdint>
#include <vector>

namespace zorv::core {

// The model-server processes this program started; safe from any thread.
void track_child_pid(std::uint32_t pid);
void untrack_child_pid(std::uint32_t pid);
std::vector<std::uint32_t> tracked_child_pids();

}  // namespace zorv::core
