#pragma once

#include <filesystem>

namespace zorv::platform {

inline constexpr const char* kPowerSupplyRoot = "/sys/class/power_supply";

// True when the machine has a battery and every mains supply it reports is offline. No mains
// supply reported, no battery, or an unreadable folder all read as not on battery.
bool system_on_battery(const std::filesystem::path& root = kPowerSupplyRoot);

// Whether the graphical session is locked, from logind's LockedHint. A check that fails for
// any reason (no logind, no session, time-out) reads as not locked: the program must never
// stay asleep for a reason it cannot see.
bool session_locked();

}  // namespace zorv::platform
