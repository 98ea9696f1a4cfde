#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::util {

using SysTime = std::chrono::system_clock::time_point;

// UTC RFC 3339 text: date, 'T', time, fraction only when not zero (no trailing zeros), 'Z'.
std::string format_rfc3339(SysTime t);
std::string now_rfc3339();
// Parses RFC 3339 with 'Z' or a numeric offset and any fraction length; nothing on bad input.
std::optional<SysTime> parse_rfc3339(std::string_view text);
// Whole seconds since the Unix epoch, 0 when the clock is before it.
std::uint64_t unix_seconds_now();
std::int64_t unix_millis_now();

// Whole milliseconds of the monotonic clock since `started`.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point started);

}  // namespace zorv::util
