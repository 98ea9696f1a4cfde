#pragma once

#include <cstddef>
#include <string_view>
#include <thread>

namespace zorv::platform {

// Longest thread name the system keeps, in bytes, not counting the terminator.
inline constexpr std::size_t kOsThreadNameMax = 15;

// Names the calling thread as tools such as `top -H` show it; longer names are cut to
// kOsThreadNameMax bytes.
void set_current_thread_name(std::string_view name);
// The same for another thread of this process, while it runs.
void set_thread_name(std::thread& thread, std::string_view name);

}  // namespace zorv::platform
