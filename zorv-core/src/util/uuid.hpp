#pragma once

#include <string>

namespace zorv::util {

// A random version-4 UUID (RFC 4122 variant) as 36 lower-case hex characters, 8-4-4-4-12,
// drawn from the system's random source.
std::string new_uuid_string();

}  // namespace zorv::util
