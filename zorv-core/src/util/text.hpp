#pragma once

#include <string>
#include <string_view>

namespace zorv::util {

// Folds A-Z (or a-z) only; every other byte stays as it is.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// Equal when the texts differ only in the case of A-Z.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

// Without the leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view trim_ascii_whitespace(std::string_view text) noexcept;

}  // namespace zorv::util
