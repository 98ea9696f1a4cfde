#include "core/memory_text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "util/text.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::core {

namespace {

constexpr std::size_t kMaxMemoryLines = 500;
constexpr std::size_t kKeptMemoryLines = 495;

}  // namespace

std::uint64_t estimate_tokens(std::string_view text) {
  std::uint64_t chars = 0;
  std::uint64_t words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    const util::Utf8Char d = util::decode_utf8(text, i);
    i += d.len;
    ++chars;
    if (util::is_unicode_whitespace(d.cp)) {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      ++words;
    }
  }
  const std::uint64_t by_chars = chars / 4 + (chars % 4 != 0 ? 1 : 0);
  const double by_words_f = std::ceil(static_cast<double>(words) * 1.3);
  // Saturating conversion: 2^64 itself is the first double that does not fit.
  constexpr double kU64Bound = 18446744073709551616.0;
  const std::uint64_t by_words = by_words_f >= kU64Bound ? std::numeric_limits<std::uint64_t>::max()
                                                         : static_cast<std::uint64_t>(by_words_f);
  return std::max(by_chars, by_words);
}

namespace {

bool is_list_item(std::string_view trimmed) {
  if (trimmed.starts_with("- ") || trimmed.starts_with("* ")) return true;
  const std::size_t dot = trimmed.find(". ");
  if (dot == std::string_view::npos || dot == 0) return false;
  return std::all_of(trimmed.begin(), trimmed.begin() + static_cast<std::ptrdiff_t>(dot),
                     [](char c) { return c >= '0' && c <= '9'; });
}

std::string list_item_key(std::string_view trimmed) {
  std::size_t i = 0;
  while (i < trimmed.size()) {
    const char c = trimmed[i];
    if (!((c >= '0' && c <= '9') || c == ' ' || c == '*' || c == '-' || c == '.')) break;
    ++i;
  }
  return util::ascii_lower(trimmed.substr(i));
}

}  // namespace

std::string dedupe_memory_lines(std::string_view text) {
  const std::vector<std::string_view> lines = util::split_lines(text);

  std::size_t body_start = 0;
  if (!lines.empty() && util::trim_unicode_whitespace(lines[0]) == "---") {
    body_start = lines.size();  // no closing line: everything is header
    for (std::size_t i = 1; i < lines.size(); ++i) {
      if (util::trim_unicode_whitespace(lines[i]) == "---") {
        body_start = i + 1;
        break;
      }
    }
  }

  std::vector<std::string> output;
  std::set<std::string> seen_headings;
  std::set<std::string> seen_items;
  bool previous_blank = false;
  for (std::size_t i = body_start; i < lines.size(); ++i) {
    const std::string_view line = util::trim_unicode_whitespace_end(lines[i]);
    const std::string_view trimmed = util::trim_unicode_whitespace(line);
    if (trimmed.empty()) {
      if (!output.empty() && !previous_blank) output.emplace_back();
      previous_blank = true;
      continue;
    }
    previous_blank = false;
    if (trimmed.starts_with('#')) {
      if (seen_headings.insert(util::ascii_lower(trimmed)).second) output.emplace_back(line);
    } else if (is_list_item(trimmed)) {
      std::string key = list_item_key(trimmed);
      if (key.empty() || seen_items.insert(std::move(key)).second) output.emplace_back(line);
    } else {
      output.emplace_back(line);
    }
  }
  while (!output.empty() && output.back().empty()) output.pop_back();

  std::vector<std::string> result(lines.begin(),
                                  lines.begin() + static_cast<std::ptrdiff_t>(body_start));
  if (!result.empty() && !output.empty()) result.emplace_back();
  result.insert(result.end(), std::make_move_iterator(output.begin()),
                std::make_move_iterator(output.end()));
  if (result.size() >= kMaxMemoryLines) result.resize(kKeptMemoryLines);

  std::string joined;
  for (const auto& l : result) {
    joined += l;
    joined += '\n';
  }
  if (joined.empty()) joined.push_back('\n');
  return joined;
}

}  // namespace zorv::core
