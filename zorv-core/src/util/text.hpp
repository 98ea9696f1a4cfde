#pragma once

#include <string>
#include <string_view>

namespace zorv::util {

// Folds A-Z (or a-z) only; every other byte stays as it is.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

}  // namespace zorv::util
