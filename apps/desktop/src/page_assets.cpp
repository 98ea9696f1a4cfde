/*
 * Maps request paths to keys of the compiled page files, picks a content type for a key, and
 * judges debug endpoint values. The functions share no mutable state; a key found by
 * resolve_page_asset is what page_asset_mime then takes. Input that does not parse or match gives
 * an empty optional, false or the generic binary type.
 */
#include "page_assets.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "util/text.hpp"

namespace zorv::desktop {

namespace {

// Five characters at most keep the value within 99999, so it cannot overflow; the end check
// refuses trailing text such as "80a".
bool parse_number(std::string_view text, unsigned max, unsigned min = 0) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc{} && end == text.data() + text.size() && value >= min && value <= max;
}

}  // namespace

std::optional<std::string> resolve_page_asset(std::string_view path,
                                              std::span<const std::string_view> keys) {
  // "/" becomes empty here and so reaches the index page, while "//" leaves "/", which is looked
  // up as it stands.
  if (path.ends_with('/')) path.remove_suffix(1);
  auto decoded = util::percent_decode(path);
  if (!decoded) return std::nullopt;
  std::string key;
  if (decoded->empty()) {
    key = "/index.html";
  } else {
    std::string_view rest = *decoded;
    if (rest.starts_with('/')) rest.remove_prefix(1);
    key = "/";
    key += rest;
  }
  const bool known = std::ranges::find(keys, std::string_view(key)) != keys.end();
  if (!known) return std::nullopt;
  return key;
}

std::string_view page_asset_mime(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".wasm", "application/wasm"},
  }};
  const auto dot = key.rfind('.');
  const auto slash = key.rfind('/');
  // A dot before the last slash belongs to a folder: "/a.b/c" has its dot at 2 and slash at 4, so
  // no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  const std::string_view ext = key.substr(dot);
  for (const auto& [suffix, type] : kTypes) {
    if (ext == suffix) return type;
  }
  return "application/octet-stream";
}

bool is_loopback_debug_endpoint(std::string_view value) {
  const auto colon = value.rfind(':');
  if (colon == std::string_view::npos) return parse_number(value, 65535, 1);
  if (!parse_number(value.substr(colon + 1), 65535, 1)) return false;
  std::string_view host = value.substr(0, colon);
  // Four decimal octets, the first 127.
  std::array<std::string_view, 4> octets;
  for (std::size_t i = 0; i < 4; ++i) {
    const auto dot = host.find('.');
    // The first three octets need a dot after them, the fourth must have none: "127.1" fails at i
    // = 1, "127.0.0.1.5" at i = 3.
    if ((i < 3) == (dot == std::string_view::npos)) return false;
    octets[i] = host.substr(0, dot);
    host = dot == std::string_view::npos ? std::string_view{} : host.substr(dot + 1);
    if (octets[i].size() > 3 || !parse_number(octets[i], 255)) return false;
  }
  return octets[0] == "127";
}

}  // namespace zorv::desktop
