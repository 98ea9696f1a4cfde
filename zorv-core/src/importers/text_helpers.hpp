#pragma once

// Small steps shared by the importers: Unicode-space trimming, the blank test and line
// splitting.

#include <string>
#include <string_view>
#include <vector>

#include "util/unicode_space.hpp"

namespace zorv::importers {

std::string_view trim(std::string_view text) noexcept;
// Lines at line feeds, a carriage return before a line feed dropped; a last piece without a
// line feed only when it is not empty.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace zorv::importers
