/*
 * Trims white space from UTF-8 text and cuts prefixes of it, using lead bytes to find where
 * characters start. Both functions return views into the caller's text, so that text must outlive
 * the result.
 */
#include "handler/text_util.hpp"

#include <cstdint>

namespace zorv::handler {

namespace {

// A byte that cannot lead a sequence counts as one byte long, so loops that step by this length
// always advance.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

// The caller must make sure that i + len lies within `s`. Bytes E2 80 83 give (2 << 12) | (0 << 6)
// | 3 = 0x2003, which is_white_space accepts.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  switch (len) {
    case 2:
      return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    case 3:
      return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    case 4:
      return ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) |
             (b(3) & 0x3Fu);
    default:
      return b(0);
  }
}

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  // Leading.
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t len = sequence_length(static_cast<unsigned char>(text[start]));
    // The length test comes first: decoding a sequence cut off by the end of the text would read
    // past it.
    if (start + len > text.size() || !is_white_space(decode_at(text, start, len))) break;
    start += len;
  }
  // Trailing: step back over continuation bytes to each scalar's lead byte.
  std::size_t end = text.size();
  while (end > start) {
    std::size_t lead = end - 1;
    while (lead > start && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
    const std::size_t len = sequence_length(static_cast<unsigned char>(text[lead]));
    // The sequence must end exactly at `end`; a truncated one, or one with surplus continuation
    // bytes, stays in the text.
    if (lead + len != end || !is_white_space(decode_at(text, lead, len))) break;
    end = lead;
  }
  return text.substr(start, end - start);
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) {
    // A sequence cut short can carry `i` past the end: a lone E2 gives 3 for a text of size 1,
    // hence the min below.
    i += sequence_length(static_cast<unsigned char>(text[i]));
  }
  return text.substr(0, std::min(i, text.size()));
}

}  // namespace zorv::handler
