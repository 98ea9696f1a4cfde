#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::util {

// `%XX` escapes decoded once; nothing when an escape is malformed (a cut or non-hex `%`).
std::optional<std::string> percent_decode(std::string_view text);

// Folds A-Z (or a-z) only; every other byte stays as it is.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// Equal when the texts differ only in the case of A-Z.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

// ascii_lower(text).contains(needle) (or ascii_upper), without the copy: the needle is
// compared as it is, so a needle with a letter of the other case is never found.
bool ascii_lower_contains(std::string_view text, std::string_view needle) noexcept;
bool ascii_upper_contains(std::string_view text, std::string_view needle) noexcept;

// Without the leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view trim_ascii_whitespace(std::string_view text) noexcept;
// Without the leading and trailing bytes that are among `chars`: for formats whose blanks are
// a narrower set (a header line's space and tab).
std::string_view trim_chars(std::string_view text, std::string_view chars) noexcept;

// What happens to a carriage return that ends an unterminated last line (one before a line
// feed is always dropped).
enum class FinalCr : std::uint8_t { Keep, Drop };

// Splits at line feeds; a carriage return before one is dropped; a final line feed does not
// start an empty line, and empty text has no lines.
std::vector<std::string_view> split_lines(std::string_view text, FinalCr final_cr = FinalCr::Keep);

// True when `text` holds at least one of `needles` (byte-wise).
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) noexcept;

}  // namespace zorv::util
