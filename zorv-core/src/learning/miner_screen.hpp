#pragma once

// The mistake miner's line screen: which lines of a source are worth cleaning and matching.
// Only the miner and its tests use it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zorv::learning {

// False for a trimmed line that cannot yield a hit whatever its cleaning does.
bool may_hit(std::string_view trimmed_line);

class LineScreen {
 public:
  LineScreen();

  // The screen of one line: true when the line holds, in ASCII lower case, a four-byte piece of
  // one of the pieces `may_hit` needs, or the first two bytes of a \u escape or of an invisible
  // character (see the source for the pieces). The quads are kept in a hashed bitmap, so a few
  // other lines pass as well.
  [[nodiscard]] bool worth_a_look(std::string_view line) const;

  // Calls `take(line)` for the lines of `text` that pass `worth_a_look`, in order, leaving out
  // only lines that could have no effect on the miner: lines of ASCII bytes alone that hold no
  // piece of a trigger (such a line is valid UTF-8 and fails `may_hit`). Lines end at a line
  // feed, which is not part of the line; text after the last line feed is one more line.
  // Most lines are passed over in one pass over the whole text, without looking for their ends.
  template <class Take>
  void screen_lines(std::string_view text, Take&& take) const {
    std::size_t from = 0;
    while (from < text.size()) {
      const std::size_t at = next_candidate(text, from);
      if (at == std::string_view::npos) return;
      const std::size_t back = text.substr(from, at - from).rfind('\n');
      const std::size_t start = back == std::string_view::npos ? from : from + back + 1;
      std::size_t stop = text.find('\n', at);
      if (stop == std::string_view::npos) stop = text.size();
      const std::string_view line = text.substr(start, stop - start);
      if (worth_a_look(line)) take(line);
      from = stop + 1;
    }
  }

 private:
  using Bitmap = std::array<std::uint64_t, 1024>;

  // The first position at or after `from` (a line start) inside a line that may hold a piece,
  // a \u escape or a byte above ASCII; npos when there is none.
  [[nodiscard]] std::size_t next_candidate(std::string_view text, std::size_t from) const;
  [[nodiscard]] int group_candidate(const unsigned char* p, std::size_t before) const;
  [[nodiscard]] bool piece_at(const unsigned char* p) const;

  std::array<std::uint32_t, 256> lower_{};
  Bitmap quads_{};
  Bitmap pairs_{};
  // Byte pairs, as they stand in the text, that may begin or belong to something the screen
  // looks for: one pair of every quad with its letters in either case, a backslash followed by
  // 'u' or 'U', and every pair whose first byte is above ASCII.
  std::array<std::uint8_t, 65536> flagged_{};
};

const LineScreen& line_screen();

}  // namespace zorv::learning
