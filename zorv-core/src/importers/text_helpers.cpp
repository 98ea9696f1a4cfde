#include "importers/text_helpers.hpp"

#include <system_error>

#include "util/text.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::importers {

std::string_view trim(std::string_view text) noexcept {
  return util::trim_unicode_whitespace(text);
}

bool is_blank(std::string_view text) noexcept {
  return trim(text).empty();
}

std::vector<std::string_view> split_lines(std::string_view text) {
  return util::split_lines(text, util::FinalCr::Keep);
}

std::filesystem::path lock_key(const std::filesystem::path& path) {
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : resolved;
}

}  // namespace zorv::importers
