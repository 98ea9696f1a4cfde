#pragma once

#include <string_view>
#include <vector>

namespace zorv::util {

// True for the code points with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t cp) noexcept;
// `text` without Unicode white space at either end (ill-formed bytes are not white space).
std::string_view trim_unicode_whitespace(std::string_view text) noexcept;
std::string_view trim_unicode_whitespace_start(std::string_view text) noexcept;
std::string_view trim_unicode_whitespace_end(std::string_view text) noexcept;
// True when `text` holds nothing but Unicode white space (the empty text included).
bool is_blank(std::string_view text) noexcept;
// The runs of `text` between Unicode white space, in order (ill-formed bytes belong to words).
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

}  // namespace zorv::util
