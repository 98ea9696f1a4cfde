/*
 * Decodes, validates, repairs, encodes and cuts UTF-8. The validity check and the prefix cut skip
 * the leading ASCII run quickly, then walk the rest one decoded character at a time.
 */
#include "util/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "error/core_error.hpp"

namespace zorv::util {

// `pos` must be below the text's size. An ill-formed sequence gives U+FFFD with the number of
// bytes to skip, at least 1, so a loop that adds `len` keeps advancing.
Utf8Char decode_utf8(std::string_view text, std::size_t pos) noexcept {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t continuation_bytes = 0;
  char32_t cp = 0;
  // Range allowed for the next continuation byte. Some leads narrow it for the first one only; the
  // loop then restores the full range.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation_bytes = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation_bytes = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation_bytes = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    // Stray continuation bytes, C0 and C1 (which could only begin overlong forms) and F5 to FF
    // cannot start a character.
    return {0xFFFD, 1, false};
  }
  std::size_t len = 1;
  for (std::size_t i = 0; i < continuation_bytes; ++i) {
    if (pos + len >= text.size()) return {0xFFFD, len, false};
    const auto byte = static_cast<unsigned char>(text[pos + len]);
    // The offending byte is not counted, so it is decoded afresh: E2 82 41 gives an invalid result
    // of length 2, then 'A'.
    if (byte < low || byte > high) return {0xFFFD, len, false};
    // Each byte adds six bits: for E2 82 AC, cp goes from 0x02 to 0x82 to 0x20AC.
    cp = (cp << 6) | (byte & 0x3F);
    ++len;
    low = 0x80;
    high = 0xBF;
  }
  return {cp, len, true};
}

std::size_t ascii_prefix_length(std::string_view text) noexcept {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::size_t pos = 0;
  // Eight bytes at a time while none has its high bit set.
  for (std::uint64_t word = 0; pos + sizeof word <= text.size(); pos += sizeof word) {
    // memcpy allows any alignment, and the mask is the same for every byte, so byte order does not
    // matter.
    std::memcpy(&word, text.data() + pos, sizeof word);
    // `pos` stays at the start of this word; the byte loop below finds the exact end and also
    // handles a tail shorter than eight bytes.
    if ((word & kHighBits) != 0) break;
  }
  while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
  return pos;
}

bool is_valid_utf8(std::string_view text) noexcept {
  for (std::size_t pos = ascii_prefix_length(text); pos < text.size();) {
    const Utf8Char c = decode_utf8(text, pos);
    if (!c.valid) return false;
    pos += c.len;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  // One replacement rule for the whole program: the error type's, which sits below util.
  return error::lossy_utf8(text);
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC, for example, is written as E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) noexcept {
  // Each ASCII byte is one character.
  std::size_t end = std::min(count, ascii_prefix_length(text));
  // `n` counts characters and `end` bytes, so a well-formed character is never split; an
  // ill-formed sequence counts as one character.
  for (std::size_t n = end; n < count && end < text.size(); ++n) end += decode_utf8(text, end).len;
  return text.substr(0, end);
}

}  // namespace zorv::util
