#include "util/unicode_space.hpp"

#include "util/utf8.hpp"

namespace zorv::util {

bool is_unicode_whitespace(char32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trim_unicode_whitespace_start(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Char c = decode_utf8(text, begin);
    if (!c.valid || !is_unicode_whitespace(c.cp)) break;
    begin += c.len;
  }
  return text.substr(begin);
}

std::string_view trim_unicode_whitespace_end(std::string_view text) noexcept {
  // Trailing ASCII is judged from the back: a text that ends in an ASCII byte other than white
  // space (the common case) is returned without decoding it.
  while (!text.empty() && static_cast<unsigned char>(text.back()) < 0x80) {
    if (!is_unicode_whitespace(static_cast<char32_t>(text.back()))) return text;
    text.remove_suffix(1);
  }
  // Forward scan: the end of the last character that is not white space.
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decode_utf8(text, pos);
    pos += c.len;
    if (!c.valid || !is_unicode_whitespace(c.cp)) end = pos;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode_whitespace(std::string_view text) noexcept {
  return trim_unicode_whitespace_end(trim_unicode_whitespace_start(text));
}

bool is_blank(std::string_view text) noexcept {
  return trim_unicode_whitespace_start(text).empty();
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = decode_utf8(text, i);
    if (c.valid && is_unicode_whitespace(c.cp)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += c.len;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

}  // namespace zorv::util
