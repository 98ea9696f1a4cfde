/*
 * Works on text byte by byte, independent of the locale: decoding percent escapes, folding ASCII
 * case, searching, trimming and splitting. Functions that return views give slices of the caller's
 * text, which must outlive them; decoding and case conversion build new strings.
 */
#include "util/text.hpp"

namespace zorv::util {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A single pass never looks at its own output again, so "%2541" becomes "%41" and not "A".
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: for "%4", i + 2 is 2, which is not below the size 2.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The value can be anything from 0 to 255, so the result may hold NUL bytes or ill-formed
    // UTF-8.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

namespace {

char fold(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

namespace {

// Tries each start position in turn and folds only the bytes of `text`. An empty needle is found
// at position 0, even in empty text.
template <class Fold>
bool folded_contains(std::string_view text, std::string_view needle, Fold fold) noexcept {
  if (needle.size() > text.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
    std::size_t j = 0;
    while (j < needle.size() && fold(text[i + j]) == needle[j]) ++j;
    if (j == needle.size()) return true;
  }
  return false;
}

}  // namespace

bool ascii_lower_contains(std::string_view text, std::string_view needle) noexcept {
  return folded_contains(text, needle, [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
}

bool ascii_upper_contains(std::string_view text, std::string_view needle) noexcept {
  return folded_contains(text, needle, [](char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  });
}

std::string_view trim_ascii_whitespace(std::string_view text) noexcept {
  return trim_chars(text, " \t\n\v\f\r");
}

std::string_view trim_chars(std::string_view text, std::string_view chars) noexcept {
  const auto first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  // A byte outside `chars` exists by now, so the backward search cannot return npos. For " ab "
  // the first is 1 and the last 2, giving length 2.
  return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

std::vector<std::string_view> split_lines(std::string_view text, FinalCr final_cr) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto pos = text.find('\n');
    // Without a line feed `pos` is npos, and substr then takes the whole rest.
    std::string_view line = text.substr(0, pos);
    const bool terminated = pos != std::string_view::npos;
    // Removes one carriage return at most: "a\r\r\n" gives the line "a\r".
    if ((terminated || final_cr == FinalCr::Drop) && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (pos == std::string_view::npos) break;
    // After "a\n" nothing is left and the loop ends without an empty line, whereas "\n\n" yields
    // two empty lines.
    text.remove_prefix(pos + 1);
  }
  return lines;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) noexcept {
  for (const std::string_view needle : needles) {
    // An empty needle is contained in any text; an empty list gives false.
    if (text.contains(needle)) return true;
  }
  return false;
}

}  // namespace zorv::util
