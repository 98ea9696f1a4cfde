#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorv::core {

// max(ceil(chars / 4), ceil(words * 1.3)).
std::uint64_t estimate_tokens(std::string_view text);
// Drops repeated headings and list items from a memory file's body, keeping its front matter.
std::string dedupe_memory_lines(std::string_view text);

}  // namespace zorv::core
