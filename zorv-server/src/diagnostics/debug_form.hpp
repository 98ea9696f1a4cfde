#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error/core_error.hpp"  // debug_quote

namespace zorv::diagnostics {

// ["a", "b"]; [] when empty.
std::string debug_list(std::span<const std::string> items);
// None, or Some("text").
std::string debug_option(const std::optional<std::string>& value);

}  // namespace zorv::diagnostics
