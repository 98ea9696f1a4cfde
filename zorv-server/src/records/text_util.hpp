#pragma once

#include <cstddef>
#include <string_view>

#include "util/unicode_space.hpp"

namespace zorv::handler {

using util::trim_unicode_whitespace;
// The first `count` characters of UTF-8 text (an ill-formed sequence counts as one).
std::string_view utf8_prefix(std::string_view text, std::size_t count);

}  // namespace zorv::handler
