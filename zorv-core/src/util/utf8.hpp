#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zorv::util {

// One character decoded from UTF-8. An ill-formed sequence gives valid = false, cp = U+FFFD
// and the length of its longest well-formed-looking prefix (at least one byte), so a decoder
// loop replaces each broken sequence by one U+FFFD as Unicode recommends.
struct Utf8Char {
  char32_t cp;
  std::size_t len;
  bool valid;
};

Utf8Char decode_utf8(std::string_view text, std::size_t pos) noexcept;
// The number of leading bytes below 0x80: the part of the text that is plain ASCII.
std::size_t ascii_prefix_length(std::string_view text) noexcept;
bool is_valid_utf8(std::string_view text) noexcept;
// `text` with every ill-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);
// The first `count` characters of UTF-8 text (an ill-formed sequence counts as one).
std::string_view utf8_prefix(std::string_view text, std::size_t count) noexcept;
// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t cp);

}  // namespace zorv::util
