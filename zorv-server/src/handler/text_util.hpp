#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zorv::handler {

// Removes Unicode white space from both ends of UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);
// The first `count` Unicode scalar values of UTF-8 text.
std::string_view utf8_prefix(std::string_view text, std::size_t count);

}  // namespace zorv::handler
