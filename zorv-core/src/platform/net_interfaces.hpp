#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/core_error.hpp"

namespace zorv::platform {

// The first IPv4 unicast address of the first network adapter that carries a default route
// (routing table order, then adapter order), as dotted text; nothing when the tables cannot
// be read or no such adapter has an address.
std::optional<std::string> primary_local_ipv4();

// An IP address in network byte order: an IPv4 one fills the first 4 bytes.
struct IpBytes {
  bool v4 = true;
  std::array<std::uint8_t, 16> bytes{};
};
// The address written in `text` as the system's parser reads it (dotted IPv4, or IPv6 in any
// of its forms); nothing for anything else.
std::optional<IpBytes> parse_ip_text(std::string_view text);
// The system's canonical text of an address (IPv6 compressed, lower case).
std::string ip_text(const IpBytes& ip);

// A TCP port on 127.0.0.1 that was free a moment ago: the system picks it for a socket that is
// bound and closed at once, so another program may still take it before the caller does.
Result<std::uint16_t> free_loopback_port();

// One TCP connect to `host`:`port` within `limit`, closed at once. An IPv4 or IPv6 literal is
// connected to as written, any other text (a name such as "localhost") means 127.0.0.1: no name
// look-up. Port 0 never opens.
//
// What the attempt showed. Only `refused` proves that nothing listens there (the
// peer or the local stack said so: connection refused, no route to the address, an address
// family this machine lacks); `no_answer` (the limit passed, or the attempt could not be made,
// say for want of descriptors) proves nothing either way: a listener whose accept queue is
// full, or whose machine is busy, answers late.
enum class TcpProbe { open, refused, no_answer };
TcpProbe tcp_probe(std::string_view host, std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace zorv::platform
