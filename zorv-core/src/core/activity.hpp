#pragma once

#include <cstdint>

namespace zorv::core {

// Process-wide activity clock and manual-sleep flag read by the sleep policy.
std::uint64_t record_activity();
std::uint64_t last_agent_activity();
bool manual_sleep();
void set_manual_sleep(bool on);

}  // namespace zorv::core
