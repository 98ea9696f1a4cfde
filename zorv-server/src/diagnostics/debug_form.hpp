#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zorv::diagnostics {

// Text in double quotes with '"', '\' and control characters escaped by a backslash.
std::string debug_quoted(std::string_view text);
// ["a", "b"]; [] when empty.
std::string debug_list(std::span<const std::string> items);
// None, or Some("text").
std::string debug_option(const std::optional<std::string>& value);

}  // namespace zorv::diagnostics
