#pragma once

#include <optional>
#include <string>

namespace zorv::platform {

// The first IPv4 unicast address of the first network adapter that carries a default route
// (routing table order, then adapter order), as dotted text; nothing when the tables cannot
// be read or no such adapter has an address.
std::optional<std::string> primary_local_ipv4();

}  // namespace zorv::platform
