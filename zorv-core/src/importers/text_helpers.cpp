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

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    const util::Utf8Char c = util::decode_utf8(text, i);
    const bool space = c.valid && util::is_unicode_whitespace(c.cp);
    if (space) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += c.len;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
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
