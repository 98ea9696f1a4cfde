#include "https/network_config.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/settings_files.hpp"
#include "platform/net_interfaces.hpp"
#include "util/files.hpp"

namespace zorv::https {

namespace {

using nlohmann::json;

constexpr std::string_view kTlsModeExpected = "expected one of `auto`, `mkcert`, `local_ca`";

// Exact, case-sensitive match: "Auto" is refused. The names must mirror tls_mode_name, or a saved
// mode could not be read back.
std::optional<TlsMode> tls_mode_from(std::string_view text) {
  if (text == "auto") return TlsMode::Auto;
  if (text == "mkcert") return TlsMode::Mkcert;
  if (text == "local_ca") return TlsMode::LocalCa;
  return std::nullopt;
}

Result<IpAddress> decode_ip(const json& v) {
  if (v.is_string()) {
    if (auto ip = IpAddress::parse(v.get_ref<const std::string&>())) return *ip;
  }
  return fail(CoreError::json("invalid value: expected IP address"));
}

Result<std::uint16_t> decode_port(const json& v) {
  // Compared at 64 bits before narrowing, so 65536 is refused and does not wrap to 0. Port 0
  // itself is accepted and means any free port.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 65535) {
    return static_cast<std::uint16_t>(v.get<std::uint64_t>());
  }
  // The JSON library counts unsigned values as integers too, so the second test leaves just the
  // negative ones. Thus -1 is reported here, 70000 by the next branch, and 80.5 or "2026" as a
  // wrong type.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    return fail(CoreError::json(
        fmt::format("invalid value: integer `{}`, expected u16", v.get<std::int64_t>())));
  }
  if (v.is_number_unsigned()) {
    return fail(CoreError::json(
        fmt::format("invalid value: integer `{}`, expected u16", v.get<std::uint64_t>())));
  }
  return fail(CoreError::json("invalid type: expected u16"));
}

Result<TlsMode> decode_mode(const json& v) {
  if (!v.is_string())
    return fail(CoreError::json(fmt::format("invalid type: {}", kTlsModeExpected)));
  const auto& text = v.get_ref<const std::string&>();
  if (auto mode = tls_mode_from(text)) return *mode;
  return fail(CoreError::json(fmt::format("unknown variant `{}`, {}", text, kTlsModeExpected)));
}

// A member's error names the member: a user editing the file by hand sees which line to fix.
CoreError in_field(std::string_view field, const CoreError& error) {
  return CoreError::json(fmt::format("field `{}`: {}", field, error.text()));
}

// The members in the order their errors are reported; an absent mode stays auto.
Result<NetworkConfig> decode_members(const json& ip, const json& port, const json* mode) {
  NetworkConfig config;
  auto decoded_ip = decode_ip(ip);
  if (!decoded_ip) return fail(in_field("bind_ip", decoded_ip.error()));
  auto decoded_port = decode_port(port);
  if (!decoded_port) return fail(in_field("port", decoded_port.error()));
  config.bind_ip = *decoded_ip;
  config.port = *decoded_port;
  // Null means the member is absent. A member written as JSON null is present, so it reaches
  // decode_mode and is refused as a wrong type.
  if (mode != nullptr) {
    auto decoded_mode = decode_mode(*mode);
    if (!decoded_mode) return fail(in_field("tls_mode", decoded_mode.error()));
    config.tls_mode = *decoded_mode;
  }
  return config;
}

std::string refusal(std::string_view what, const IpAddress& ip, std::string_view tail = {}) {
  return fmt::format("Binding to {} address ({}) is forbidden{}", what, ip.to_string(), tail);
}

}  // namespace

IpAddress IpAddress::v4(std::array<std::uint8_t, 4> bytes) {
  IpAddress ip;
  // The other twelve bytes stay zero; both the comparison operator and the all-zero test in
  // validate_bind_ip count on that.
  std::memcpy(ip.bytes_.data(), bytes.data(), 4);
  return ip;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  const auto parsed = platform::parse_ip_text(text);
  if (!parsed) return std::nullopt;
  IpAddress ip;
  ip.v4_ = parsed->v4;
  ip.bytes_ = parsed->bytes;
  return ip;
}

std::string IpAddress::to_string() const {
  return platform::ip_text(platform::IpBytes{v4_, bytes_});
}

std::string IpAddress::url_host() const {
  // Without the brackets, the colons of an IPv6 address would run into the one before the port:
  // "::1" becomes "[::1]".
  return v4_ ? to_string() : "[" + to_string() + "]";
}

std::string_view tls_mode_name(TlsMode mode) noexcept {
  switch (mode) {
    case TlsMode::Mkcert:
      return "mkcert";
    case TlsMode::LocalCa:
      return "local_ca";
    // Auto shares the final return, so an enumerator added without a case here would be saved as
    // "auto".
    case TlsMode::Auto:
      break;
  }
  return "auto";
}

NetworkConfig default_network_config() {
  NetworkConfig config;
  if (auto text = platform::primary_local_ipv4()) {
    if (auto ip = IpAddress::parse(*text)) config.bind_ip = *ip;
  }
  return config;
}

Status validate_bind_ip(const IpAddress& ip) {
  const auto& b = ip.bytes();
  // An IPv4 address leaves the bytes after its fourth at zero, so one test serves both.
  if (std::ranges::all_of(b, [](std::uint8_t byte) { return byte == 0; })) {
    return fail(
        CoreError::config(refusal("unspecified", ip, "; configure a specific LAN or loopback IP")));
  }
  // IPv6 returns before the IPv4 ranges are tried, since a first byte of 224 to 239 does not mean
  // multicast there.
  if (ip.is_v6()) {
    if (b[0] == 0xFF) return fail(CoreError::config(refusal("multicast", ip)));
    return {};
  }
  if (b[0] >= 224 && b[0] <= 239) return fail(CoreError::config(refusal("multicast", ip)));
  if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) {
    return fail(CoreError::config(refusal("broadcast", ip)));
  }
  return {};
}

Result<NetworkConfig> parse_network_config(std::string_view text) {
  // The DOM keeps only the last of two equal member names, so duplicates are caught while
  // parsing.
  std::set<std::string> seen;
  std::optional<std::string> duplicate;
  json doc;
  try {
    doc = json::parse(text, [&](int depth, json::parse_event_t event, json& parsed) {
      // Depth 1 is the outermost object, so names repeated inside a nested value are ignored. The
      // name need not be a known one: any repeated top-level member is refused, although a single
      // unknown member is accepted.
      if (event == json::parse_event_t::key && depth == 1 && parsed.is_string()) {
        const auto& key = parsed.get_ref<const std::string&>();
        // insert() reports false for a name already seen; the first repeated name is kept for the
        // message.
        if (!seen.insert(key).second && !duplicate) duplicate = key;
      }
      // Returning false would make the parser discard the element.
      return true;
    });
  } catch (const json::exception& e) {
    return fail(CoreError::json(e.what()));
  }
  // Tested once parsing has succeeded, so a syntax error is reported ahead of a duplicate.
  if (duplicate) return fail(CoreError::json(fmt::format("duplicate field `{}`", *duplicate)));

  // The array form lists the members in declaration order; the mode may be left out.
  if (doc.is_array()) {
    if (doc.size() < 2 || doc.size() > 3) {
      return fail(CoreError::json(fmt::format(
          "invalid length {}, expected struct NetworkConfig with 3 elements", doc.size())));
    }
    return decode_members(doc[0], doc[1], doc.size() == 3 ? &doc[2] : nullptr);
  }
  if (!doc.is_object()) {
    return fail(CoreError::json("invalid type: expected struct NetworkConfig"));
  }
  // Must come before the doc[...] lookups below: on a non-const object they would insert a null
  // for a missing name, and the user would be told of a bad value instead of a missing field.
  for (std::string_view required : {"bind_ip", "port"}) {
    if (!doc.contains(required)) {
      return fail(CoreError::json(fmt::format("missing field `{}`", required)));
    }
  }
  const auto mode = doc.find("tls_mode");
  return decode_members(doc["bind_ip"], doc["port"], mode != doc.end() ? &*mode : nullptr);
}

std::string network_config_json(const NetworkConfig& config) {
  // Written by hand so that the member order is fixed.
  return fmt::format("{{\n  \"bind_ip\": {},\n  \"port\": {},\n  \"tls_mode\": {}\n}}\n",
                     json(config.bind_ip.to_string()).dump(), config.port,
                     json(std::string(tls_mode_name(config.tls_mode))).dump());
}

Result<NetworkConfig> load_network_config(const core::HomeLayout& home) {
  const auto path = home.network_config_path();
  // Only a file that is not there at all is the default: a link that leads nowhere (a dotfiles
  // link whose target is gone) is a file that cannot be read, never a reason to bind wider.
  if (!util::path_exists_no_follow(path)) return default_network_config();
  auto text = util::read_file(path);
  if (!text) return fail(text.error());
  auto config = parse_network_config(*text);
  if (!config) return config;
  if (auto ok = validate_bind_ip(config->bind_ip); !ok) return fail(ok.error());
  return config;
}

NetworkConfig unreadable_network_config_fallback() {
  // default_network_config() would not do here, as it may pick the machine's LAN address.
  return NetworkConfig{IpAddress::loopback_v4(), kDefaultPort, TlsMode::Auto};
}

NetworkConfig load_network_config_at_start(const core::HomeLayout& home) {
  auto loaded = load_network_config(home);
  if (loaded) return *loaded;
  // From here on the caller gets a configuration whatever happens: the result of setting the file
  // aside is discarded. For a link, the message leaves out the promise of a new file.
  const NetworkConfig fallback = unreadable_network_config_fallback();
  (void)core::set_aside_unreadable_settings_file(
      home.network_config_path(), core::settings_text_problem(loaded.error()),
      fmt::format("{}:{} (this machine only{})", fallback.bind_ip.to_string(), fallback.port,
                  core::is_settings_link(home.network_config_path())
                      ? ""
                      : "; the server writes a new file once it listens"));
  return fallback;
}

Status save_network_config(const NetworkConfig& config, const core::HomeLayout& home) {
  // Checked before the directory is created, so a refused address leaves the disk untouched.
  if (auto ok = validate_bind_ip(config.bind_ip); !ok) return ok;
  const auto path = home.network_config_path();
  if (auto made = util::create_dirs(path.parent_path()); !made) return made;
  // Applies the same two steps as load_network_config, so text counts as readable exactly when a
  // load would accept it; otherwise the reason is returned.
  const core::SettingsTextCheck readable = [](std::string_view text) -> std::optional<std::string> {
    auto parsed = parse_network_config(text);
    if (!parsed) return core::settings_text_problem(parsed.error());
    if (auto ok = validate_bind_ip(parsed->bind_ip); !ok) return ok.error().message();
    return std::nullopt;
  };
  return core::write_settings_file(
      path, network_config_json(config), readable,
      fmt::format("the server listens on {}:{}", config.bind_ip.url_host(), config.port));
}

}  // namespace zorv::https
