#include "diagnostics/debug_form.hpp"

#include <fmt/format.h>

#include "error/core_error.hpp"

namespace zorv::diagnostics {

std::string debug_list(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += error::debug_quote(items[i]);
  }
  out += ']';
  return out;
}

std::string debug_option(const std::optional<std::string>& value) {
  return value ? "Some(" + error::debug_quote(*value) + ")" : std::string("None");
}

}  // namespace zorv::diagnostics
