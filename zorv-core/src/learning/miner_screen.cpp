#include "learning/miner_screen.hpp"

#include <bit>
#include <cstring>

#include "util/text.hpp"

namespace zorv::learning {

namespace {

// The pieces the screen looks for: a four-byte piece of every trigger `may_hit` knows ("why"
// is followed by a blank in the trigger, or by the quote that ends a JSON value before the
// blank that joins it), each with the offset of the byte pair in it that the scan of a whole
// text looks for first: the pair of the three that is rarest in logs and in prose. For "why"
// the pair lies inside "why", since that scan must also catch "why" followed by anything.
struct Quad {
  std::string_view text;
  int pair_at;
};
constexpr std::array<Quad, 21> kQuads = {
    {{"e042", 0}, {"e043", 0}, {"esol", 1}, {"gniz", 2}, {"mman", 0}, {"ror:", 2}, {"i-br", 0},
     {"ttli", 1}, {"such", 1}, {"rifi", 1}, {"lluc", 2}, {"adic", 1}, {"ound", 1}, {"laim", 0},
     {"qlit", 0}, {"appo", 1}, {"sure", 0}, {"sn't", 0}, {"dn't", 0}, {"why ", 1}, {"why\"", 1}}};

constexpr std::uint64_t kOnes = 0x0101010101010101;
constexpr std::uint64_t kHighBits = 0x80 * kOnes;

bool has(std::string_view t, std::string_view needle) {
  return t.find(needle) != std::string_view::npos;
}

constexpr std::uint32_t pack(std::string_view text) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
    v |= static_cast<std::uint32_t>(c) << (8 * i);
  }
  return v;
}

constexpr std::uint32_t pack_pair(std::uint32_t first, std::uint32_t second) {
  return first | (second << 8);
}

std::uint32_t quad_index(std::uint32_t v) {
  return (v * 2654435761u) >> 16;
}

void set(std::array<std::uint64_t, 1024>& bits, std::uint32_t i) {
  bits[i >> 6] |= std::uint64_t{1} << (i & 63);
}

bool test(const std::array<std::uint64_t, 1024>& bits, std::uint32_t i) {
  return (bits[i >> 6] >> (i & 63)) & 1;
}

// Bytes in text order, the first in the lowest bits.
template <class T>
T load(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

// Each byte A-Z made a-z, the others as they are.
std::uint64_t ascii_lower8(std::uint64_t x) {
  const std::uint64_t low7 = x & (0x7F * kOnes);
  const std::uint64_t at_least_a = low7 + (0x80 - 'A') * kOnes;
  const std::uint64_t above_z = low7 + (0x80 - 'Z' - 1) * kOnes;
  const std::uint64_t upper = at_least_a & ~above_z & ~x & kHighBits;
  return x | (upper >> 2);
}

constexpr int kNone = 8;

// Whether one of the pairs that start at the eight bytes from `p` (p[8] readable) is flagged.
inline bool group_flagged(const std::array<std::uint8_t, 65536>& flagged, const unsigned char* p) {
  unsigned any = 0;
  for (int k = 0; k < 8; ++k) any |= flagged[load<std::uint16_t>(p + k)];
  return any != 0;
}

}  // namespace

// A line that cannot yield a hit whatever its cleaning does. Cleaning only takes string
// members out of a JSON line, joins them with blanks, removes snapshot lines and invisible
// characters and replaces secrets; so unless the line holds a \u escape or an invisible
// character, every blank-free piece of a trigger that fires must already stand in the line.
bool may_hit(std::string_view raw) {
  if (util::contains_any(
          raw, {"\\u", "\\U", "\xE2\x80", "\xE2\x81", "\xEF\xBB\xBF", "\xD8\x9C", "\xF3\xA0"})) {
    return true;
  }
  const auto t = util::ascii_lower(raw);
  if (util::contains_any(t, {"e0425", "e0432", "e0433", "unresolved", "recognized", "command",
                             "parsererror:", "ui-bridge", "backgroundthrottling", "such",
                             "unverified", "hallucinat", "contradiction"})) {
    return true;
  }
  if ((has(t, "found") && has(t, "`")) || (has(t, "claim") && has(t, "failed")) ||
      (has(t, "sqlite") && util::contains_any(t, {"collapse", "dimension", "dedup"}))) {
    return true;
  }
  return util::contains_any(t, {"disappointed", "why", "sure", "doesn't", "didn't"}) &&
         util::contains_any(t, {"model", "memory", "ui", "theme", "fps", "brain"});
}

LineScreen::LineScreen() {
  for (int c = 0; c < 256; ++c) {
    lower_[c] = static_cast<std::uint32_t>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  // A pair as it may stand in the text: each letter in either case.
  const auto flag_pair = [this](unsigned char first, unsigned char second) {
    for (const bool upper_first : {false, true}) {
      for (const bool upper_second : {false, true}) {
        const int a = upper_first && first >= 'a' && first <= 'z' ? first - 32 : first;
        const int b = upper_second && second >= 'a' && second <= 'z' ? second - 32 : second;
        flagged_[pack_pair(static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b))] = 1;
      }
    }
  };
  for (const auto& [text, pair_at] : kQuads) {
    set(quads_, quad_index(pack(text)));
    const auto at = static_cast<std::size_t>(pair_at);
    flag_pair(static_cast<unsigned char>(text[at]), static_cast<unsigned char>(text[at + 1]));
  }
  flag_pair('\\', 'u');
  for (std::uint32_t first = 0x80; first < 0x100; ++first) {
    for (std::uint32_t second = 0; second < 0x100; ++second) flagged_[pack_pair(first, second)] = 1;
  }
  // "\\U" folds to the same pair as "\\u".
  for (std::string_view p : {"\\u", "\xE2\x80", "\xE2\x81", "\xEF\xBB", "\xD8\x9C", "\xF3\xA0"}) {
    set(pairs_, pack(p));
  }
}

// The bytes enter a rolling window from the top, ASCII-lowered, so the window holds the last
// four bytes with the newest highest.
bool LineScreen::worth_a_look(std::string_view line) const {
  std::uint32_t window = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(line.data());
  for (std::size_t i = 0; i < line.size(); ++i) {
    const unsigned char c = bytes[i];
    // Backslashes and the lead bytes of the invisible characters are rare: test their pairs
    // only when one is met.
    if ((c == '\\' || c >= 0xD8) && i + 1 < line.size() &&
        test(pairs_, pack_pair(lower_[c], lower_[bytes[i + 1]]))) {
      return true;
    }
    window = (window >> 8) | (lower_[c] << 24);
    if (i >= 3 && test(quads_, quad_index(window))) return true;
  }
  return false;
}

// A quad of the screen, or "why" followed by anything, starts at `p` (four bytes readable).
bool LineScreen::piece_at(const unsigned char* p) const {
  const auto window = static_cast<std::uint32_t>(ascii_lower8(load<std::uint32_t>(p)));
  constexpr std::uint32_t kWhy = pack("why");
  return test(quads_, quad_index(window)) || (window & 0xFFFFFF) == kWhy;
}

// The offset of the first place, from `before` bytes (at most two) before `p` to its eighth
// byte, where a piece may start, a backslash is followed by 'u' or 'U', or a byte is above
// ASCII; kNone when there is none. p[-2] to p[10] must be readable. A piece whose flagged pair
// lies in this group starts at most two bytes before it.
int LineScreen::group_candidate(const unsigned char* p, std::size_t before) const {
  for (int k = -static_cast<int>(std::min<std::size_t>(before, 2)); k < 8; ++k) {
    const unsigned char c = p[k];
    if (c >= 0x80 || (c == '\\' && (p[k + 1] | 0x20) == 'u') || piece_at(p + k)) return k;
  }
  return kNone;
}

std::size_t LineScreen::next_candidate(std::string_view text, std::size_t from) const {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t pos = from;
  for (; pos + 12 <= text.size(); pos += 8) {
    if (!group_flagged(flagged_, bytes + pos)) continue;
    if (const int k = group_candidate(bytes + pos, pos - from); k != kNone) {
      return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(pos) + k);
    }
  }
  if (pos >= text.size()) return std::string_view::npos;
  // The last bytes, from a copy padded with zeros: no flagged pair ends in a zero byte unless
  // it starts above ASCII, and a piece met in the padding is left out.
  std::array<unsigned char, 32> tail{};
  const std::size_t before = std::min<std::size_t>(pos - from, 2);
  const std::size_t count = text.size() - pos;
  std::memcpy(tail.data() + 2 - before, bytes + pos - before, before + count);
  for (std::size_t group = 0; group < count; group += 8) {
    const unsigned char* p = tail.data() + 2 + group;
    if (!group_flagged(flagged_, p)) continue;
    const int k = group_candidate(p, before + group);
    if (k == kNone) continue;
    const auto at = static_cast<std::ptrdiff_t>(group) + k;
    return at < static_cast<std::ptrdiff_t>(count)
               ? static_cast<std::size_t>(static_cast<std::ptrdiff_t>(pos) + at)
               : std::string_view::npos;
  }
  return std::string_view::npos;
}

const LineScreen& line_screen() {
  static const LineScreen screen;
  return screen;
}

}  // namespace zorv::learning
