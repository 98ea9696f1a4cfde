#include "importers/text_helpers.hpp"

#include "util/text.hpp"
#include "util/unicode_space.hpp"

namespace zorv::importers {

std::string_view trim(std::string_view text) noexcept {
  return util::trim_unicode_whitespace(text);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  return util::split_lines(text, util::FinalCr::Keep);
}

}  // namespace zorv::importers
