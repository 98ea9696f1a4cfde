/*
 * Finds the machine's main IPv4 address and a free loopback port, turns IP addresses into bytes
 * and back, and probes whether a TCP port accepts connections. The address lookup joins the
 * kernel's routing table with the interface list. The probe takes its host through the same text
 * parser that callers can use. Nothing is kept between calls, and each socket opened here is
 * closed before its function returns.
 */
#include "platform/net_interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace zorv::platform {

namespace {

// Interface names of the default routes (destination 0.0.0.0), in table order. Linux keeps
// the IPv4 routing table in /proc/net/route, destinations as hexadecimal words.
std::optional<std::vector<std::string>> default_route_interfaces() {
  std::ifstream in("/proc/net/route");
  if (!in) return std::nullopt;
  std::vector<std::string> names;
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface;
    std::string destination;
    if (!(fields >> iface >> destination)) continue;
    // An interface with several default routes is listed more than once, which does no harm
    // because the caller only searches the list.
    if (destination == "00000000") names.push_back(iface);
  }
  return names;
}

}  // namespace

std::optional<std::string> primary_local_ipv4() {
  const auto routes = default_route_interfaces();
  if (!routes || routes->empty()) return std::nullopt;

  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  // First adapter (in the system's order) that carries a default route, then its first address.
  for (const ifaddrs* it = list; it != nullptr && !found; it = it->ifa_next) {
    // getifaddrs gives a null address for an interface that has none, so this test must come
    // before the family is read.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    // The interface list decides the order, not the routes: with routes wlan0, eth0 and interfaces
    // lo, eth0, wlan0, the address of eth0 is taken.
    if (std::find(routes->begin(), routes->end(), it->ifa_name) == routes->end()) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr) found = text;
  }
  ::freeifaddrs(list);
  if (found && *found == "0.0.0.0") return std::nullopt;
  return found;
}

// Binding to port 0 makes the kernel pick a free port, and getsockname reads back which. The
// socket is closed before returning, so the number is not reserved and a caller's own bind can
// still fail.
Result<std::uint16_t> free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(CoreError::io(std::strerror(errno), errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return fail(CoreError::io(std::strerror(err), err));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::optional<IpBytes> parse_ip_text(std::string_view text) {
  const std::string s(text);
  IpBytes ip;
  in_addr a4{};
  if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    std::memcpy(ip.bytes.data(), &a4, 4);
    return ip;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    ip.v4 = false;
    std::memcpy(ip.bytes.data(), &a6, 16);
    return ip;
  }
  return std::nullopt;
}

// The buffer has room for the longer IPv6 form, and for IPv4 only the first four bytes are read.
std::string ip_text(const IpBytes& ip) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(ip.v4 ? AF_INET : AF_INET6, ip.bytes.data(), text, sizeof text);
  return text;
}

}  // namespace zorv::platform

namespace zorv::platform {

namespace {

// An error of connect() that says nothing listens at the address, as opposed to one that only
// says this attempt did not get through.
bool refusal(int error) {
  // Other errors, such as a timeout or a reset, count as no answer.
  return error == ECONNREFUSED || error == ENETUNREACH || error == EHOSTUNREACH ||
         error == EADDRNOTAVAIL || error == EAFNOSUPPORT;
}

}  // namespace

// No name is looked up: a host that is not an IP literal, such as "localhost", is probed at
// 127.0.0.1. The connection is closed without sending any data.
TcpProbe tcp_probe(std::string_view host, std::uint16_t port, std::chrono::milliseconds limit) {
  if (port == 0) return TcpProbe::refused;
  sockaddr_storage storage{};
  socklen_t length = 0;
  const auto ip = parse_ip_text(host);
  if (ip && !ip->v4) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    std::memcpy(&sin6->sin6_addr, ip->bytes.data(), 16);
    length = sizeof(sockaddr_in6);
  } else {
    auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    if (ip) {
      std::memcpy(&sin->sin_addr, ip->bytes.data(), 4);
    } else {
      sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    length = sizeof(sockaddr_in);
  }
  // Non-blocking, so that connect returns at once with EINPROGRESS and the wait is bounded by poll
  // instead of the system's own connect timeout.
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return refusal(errno) ? TcpProbe::refused : TcpProbe::no_answer;
  // Stays the result when poll times out or fails, or when the error is not a refusal.
  TcpProbe seen = TcpProbe::no_answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) == 0) {
    seen = TcpProbe::open;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int ready = -1;
    do {
      ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready == 1) {
      int error = 0;
      socklen_t len = sizeof error;
      // Poll reports only that the attempt has ended, because a refused connection wakes it as
      // well. SO_ERROR tells which: 0 means connected, ECONNREFUSED means refused.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0) {
        if (error == 0) {
          seen = TcpProbe::open;
        } else if (refusal(error)) {
          seen = TcpProbe::refused;
        }
      }
    }
  } else if (refusal(errno)) {
    seen = TcpProbe::refused;
  }
  ::close(fd);
  return seen;
}

}  // namespace zorv::platform
