#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "error/core_error.hpp"

namespace zorv::platform {

// The first IPv4 unicast address of the first network adapter that carries a default route
// (routing table order, then adapter order), as dotted text; nothing when the tables cannot
// be read or no such adapter has an address.
std::optional<std::string> primary_local_ipv4();

// A TCP port on 127.0.0.1 that was free a moment ago: the system picks it for a socket that is
// bound and closed at once, so another program may still take it before the caller does.
Result<std::uint16_t> free_loopback_port();

}  // namespace zorv::platform
