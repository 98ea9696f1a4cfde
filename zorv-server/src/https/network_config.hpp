#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"

namespace zorv::https {

// An IPv4 or IPv6 address without zone or port; kept free of the network library's types so
// that this header stays cheap to include.
class IpAddress {
 public:
  static IpAddress v4(std::array<std::uint8_t, 4> bytes);
  static IpAddress loopback_v4() { return v4({127, 0, 0, 1}); }
  // Standard text forms only (dotted quad; IPv6 without brackets or zone).
  static std::optional<IpAddress> parse(std::string_view text);

  [[nodiscard]] bool is_v4() const noexcept { return v4_; }
  [[nodiscard]] bool is_v6() const noexcept { return !v4_; }
  // IPv4 uses the first four bytes.
  [[nodiscard]] const std::array<std::uint8_t, 16>& bytes() const noexcept { return bytes_; }
  // Dotted quad, or the compressed lower-case IPv6 form without brackets.
  [[nodiscard]] std::string to_string() const;
  // As it appears in a URL authority: IPv6 in brackets.
  [[nodiscard]] std::string url_host() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  bool v4_ = true;
  std::array<std::uint8_t, 16> bytes_{};
};

enum class TlsMode : std::uint8_t { Auto, Mkcert, LocalCa };

std::string_view tls_mode_name(TlsMode mode) noexcept;

inline constexpr std::uint16_t kDefaultPort = 2026;

struct NetworkConfig {
  IpAddress bind_ip = IpAddress::loopback_v4();
  std::uint16_t port = kDefaultPort;
  TlsMode tls_mode = TlsMode::Auto;

  friend bool operator==(const NetworkConfig&, const NetworkConfig&) = default;
};

// Port 2026, mode auto, the primary local IPv4 address or 127.0.0.1.
NetworkConfig default_network_config();
// The default when `network.json` is missing; otherwise the decoded file or the error
// (Io for read failures, Json for decoding, Config for a refused address).
Result<NetworkConfig> load_network_config(const core::HomeLayout& home);
// What the server binds when `network.json` is there but cannot be used: the file's own address
// is unknown, and the bind never widens from what it held, so 127.0.0.1 with the default port
// and mode.
NetworkConfig unreadable_network_config_fallback();
// Start-up's configuration: the file's, or the default when there is none. A file that cannot
// be used is kept aside (`network.json.bad-<UTC time>`), the reason said on stderr and in the
// log, and the fallback above is used.
NetworkConfig load_network_config_at_start(const core::HomeLayout& home);
// Refuses unspecified, multicast and broadcast addresses (Config error with the message).
Status validate_bind_ip(const IpAddress& ip);
// Checks the address, then rewrites `network.json` in place.
Status save_network_config(const NetworkConfig& config, const core::HomeLayout& home);

// Decoding and encoding of the file's text, exposed for the tests.
Result<NetworkConfig> parse_network_config(std::string_view text);
std::string network_config_json(const NetworkConfig& config);

}  // namespace zorv::https
