#pragma once

// Small text steps shared by the importers: Unicode-space trimming and word splitting, line
// splitting, and the RFC 3339 time of now.

#include <string>
#include <string_view>
#include <vector>

namespace zorv::importers {

std::string_view trim(std::string_view text) noexcept;
bool is_blank(std::string_view text) noexcept;
// The pieces between runs of Unicode white space; empty pieces are skipped.
std::vector<std::string_view> split_words(std::string_view text);
// Lines at line feeds, a carriage return before a line feed dropped; a last piece without a
// line feed only when it is not empty.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace zorv::importers
