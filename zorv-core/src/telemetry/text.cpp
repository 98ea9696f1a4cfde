#include "telemetry/text.hpp"

#include <cstdint>

#include "federation/sanitize.hpp"

namespace zorv::telemetry {

namespace {

bool is_ws_code_point(std::uint32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Decodes the code point starting at `i`; returns its length, 0 when malformed.
std::size_t decode_at(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if ((c & 0xE0) == 0xC0) {
    cp = c & 0x1F;
    len = 2;
  } else if ((c & 0xF0) == 0xE0) {
    cp = c & 0x0F;
    len = 3;
  } else if ((c & 0xF8) == 0xF0) {
    cp = c & 0x07;
    len = 4;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  return len;
}

// Length of the white-space code point that ends at `end` (exclusive), 0 when none.
std::size_t ws_len_before(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    std::uint32_t cp = 0;
    if (decode_at(s, end - len, cp) == len && is_ws_code_point(cp)) return len;
  }
  return 0;
}

}  // namespace

std::string_view trim_ws(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::uint32_t cp = 0;
    const std::size_t len = decode_at(s, b, cp);
    if (len == 0 || !is_ws_code_point(cp)) break;
    b += len;
  }
  std::size_t e = s.size();
  while (e > b) {
    const std::size_t len = ws_len_before(s, e);
    if (len == 0) break;
    e -= len;
  }
  return s.substr(b, e - b);
}

bool is_blank(std::string_view text) {
  return trim_ws(text).empty();
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string redact_free_text(std::string_view text) {
  using namespace zorv::federation;
  return escape_untrusted_boundaries(redact_secrets(redact_secrets_and_pii(text)));
}

std::string redact_label_text(std::string_view text) {
  using namespace zorv::federation;
  return escape_untrusted_boundaries(redact_secrets(text));
}

}  // namespace zorv::telemetry

namespace zorv::telemetry {

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint32_t cp = 0;
    const std::size_t len = decode_at(s, i, cp);
    if (len == 0) return false;
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace zorv::telemetry
