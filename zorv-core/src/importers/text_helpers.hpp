#pragma once

// Small steps shared by the importers: Unicode-space trimming and word splitting, line
// splitting, and the key of a file's lock.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::importers {

std::string_view trim(std::string_view text) noexcept;
bool is_blank(std::string_view text) noexcept;
// Lines at line feeds, a carriage return before a line feed dropped; a last piece without a
// line feed only when it is not empty.
std::vector<std::string_view> split_lines(std::string_view text);

// The path a home file lock is taken under: resolved through links, so every writer of one
// file takes the same lock however it spelled the path.
std::filesystem::path lock_key(const std::filesystem::path& path);

}  // namespace zorv::importers
