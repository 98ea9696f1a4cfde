#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "https/network_config.hpp"

namespace zorv::https {

// Public wildcard-DNS service: "<address>.<domain>" resolves to <address>.
inline constexpr std::string_view kWildcardDnsDomain = "sslip.io";
inline constexpr std::string_view kLocalCaCertFile = "zorv-local-ca.pem";
inline constexpr std::string_view kLocalCaKeyFile = "zorv-local-ca-key.pem";

enum class TlsSource : std::uint8_t { Mkcert, LocalCa };

std::string_view tls_source_name(TlsSource source) noexcept;

struct TlsMaterial {
  std::filesystem::path cert_path;
  std::filesystem::path key_path;
  std::string host;
  std::optional<std::filesystem::path> ca_cert_path;
  TlsSource source = TlsSource::LocalCa;
};

// IPv4: "a.b.c.d.<domain>"; IPv6: the compressed form with ':' replaced by '-'.
std::string wildcard_dns_host(const IpAddress& ip);

// Makes the server certificate and key under certs/: through `mkcert` (mode auto or mkcert),
// else signed by the program's own local CA, created on first use.
Result<TlsMaterial> prepare_tls_material(const core::HomeLayout& home, const IpAddress& bind_ip,
                                         TlsMode mode);

}  // namespace zorv::https
