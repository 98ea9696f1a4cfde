/*
 * Shortens text by choosing whole lines, with no rewriting. The redacted copy is split into views,
 * non-blank lines become entries, and line_salience ranks them using the words from focus_terms.
 * Selection works on entry indexes held in an ordered set, so lines picked by score come out in
 * source order. All views point into the redacted string, which must therefore outlive the entries
 * and both lookup tables.
 */
#include "compress/compress_context.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/memory_text.hpp"
#include "redact/sanitize.hpp"
#include "util/text.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::compress {

namespace {

constexpr std::size_t kAnchorCount = 5;
constexpr std::int32_t kFailureWeight = 100;
constexpr std::int32_t kWarningWeight = 40;
constexpr std::int32_t kStructureWeight = 55;
constexpr std::int32_t kFocusWeight = 45;

constexpr std::array<std::string_view, 5> kFailureWords = {"error", "failed", "panic", "exception",
                                                           "fatal"};
constexpr std::array<std::string_view, 4> kWarningWords = {"warning", "warn", "todo", "fixme"};
constexpr std::array<std::string_view, 11> kStructurePrefixes = {
    "pub fn ", "fn ", "pub struct ",  "impl ",      "class ", "def ",
    "export ", "#",   "test result:", "diff --git", "@@"};

bool is_term_char(char32_t c) {
  if (c == U'_' || c == U'-') return true;
  // Tests the general category as a bit mask, so every Unicode number category counts, not just
  // decimal digits.
  const auto cp = static_cast<UChar32>(c);
  return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(cp) & U_GC_N_MASK) != 0;
}

bool contains_any(std::string_view text, std::span<const std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view w) { return text.find(w) != text.npos; });
}

// Lines split at LF, a CR before the LF dropped; a final LF opens no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto lf = text.find('\n', start);
    const auto end = lf == std::string_view::npos ? text.size() : lf;
    auto line = text.substr(start, end - start);
    // Only a CR that precedes an LF is dropped; one at the end of an unterminated last line stays.
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

// line_no is the zero-based index among all lines, blank ones included, so gaps can be measured.
// trimmed is used for counting and scoring, line for cost and output.
struct Entry {
  std::size_t line_no;
  std::string_view line;
  std::string_view trimmed;
};

}  // namespace

nlohmann::json CompressContextResult::to_json() const {
  return record_kit::write_record(*this);
}

std::vector<std::string> focus_terms(std::string_view focus_query) {
  std::vector<std::string> terms;
  std::string piece;
  const auto flush = [&] {
    // The minimum is in bytes, so a single two-byte letter passes. "Fix DB-pool, x" gives "fix"
    // and "db-pool".
    if (piece.size() >= 2) terms.push_back(util::ascii_lower(piece));
    piece.clear();
  };
  for (std::size_t i = 0; i < focus_query.size();) {
    const auto ch = util::decode_utf8(focus_query, i);
    // Invalid UTF-8 separates words just as punctuation does.
    if (ch.valid && is_term_char(ch.cp)) {
      piece.append(focus_query.substr(i, ch.len));
    } else {
      flush();
    }
    i += ch.len;
  }
  flush();
  return terms;
}

std::int32_t line_salience(std::string_view trimmed_line, const std::vector<std::string>& terms) {
  const std::string lower = util::ascii_lower(trimmed_line);
  std::int32_t score = contains_any(lower, kFailureWords) ? kFailureWeight : 0;
  if (contains_any(lower, kWarningWords)) score += kWarningWeight;
  if (std::ranges::any_of(kStructurePrefixes,
                          [&](std::string_view p) { return trimmed_line.starts_with(p); })) {
    score += kStructureWeight;
  }
  for (const auto& term : terms) {
    if (lower.find(term) != std::string::npos) score += kFocusWeight;
  }
  return score;
}

CompressContextResult compress_context_text(std::string_view text, std::uint64_t target_tokens,
                                            const std::optional<std::string>& focus_query) {
  // Nothing below sees the unredacted text, so no count or line can leak a secret.
  const std::string redacted = redact::redact_secrets_and_pii(text);
  CompressContextResult result;
  result.original_tokens = core::estimate_tokens(redacted);
  const auto lines = split_lines(redacted);
  result.lines_in = lines.size();
  const std::uint64_t budget = std::clamp(target_tokens, kCompressMinTokens, kCompressMaxTokens);

  // Text that fits is returned whole with the savings left at zero. Past this point
  // original_tokens exceeds a budget of at least 120, so the percentage below never divides by
  // zero.
  if (result.original_tokens <= budget) {
    result.compressed_text = redacted;
    result.compressed_tokens = result.original_tokens;
    result.lines_out = result.lines_in;
    return result;
  }

  const auto terms = focus_terms(focus_query.value_or(std::string()));

  std::unordered_map<std::string_view, std::uint64_t> occurrences;
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto trimmed = util::trim_unicode_whitespace(lines[i]);
    if (trimmed.empty()) continue;
    const auto count = ++occurrences[trimmed];
    // Later copies are only counted, but the count goes on and is reported in the output.
    if (count <= 2) entries.push_back(Entry{i, lines[i], trimmed});
  }

  std::vector<std::pair<std::size_t, std::int32_t>> scored;
  scored.reserve(entries.size());
  for (std::size_t p = 0; p < entries.size(); ++p) {
    scored.emplace_back(p, line_salience(entries[p].trimmed, terms));
  }
  // Equal scores keep source order, which makes the selection deterministic.
  std::ranges::sort(scored, [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });

  std::set<std::size_t> kept;
  std::uint64_t used = 0;
  const auto keep = [&](std::size_t p) {
    // The first and last groups overlap in short texts; with 7 entries they are 0 to 4 and 2 to 6.
    // Charging only new insertions avoids counting a line twice.
    if (kept.insert(p).second) used += core::estimate_tokens(entries[p].line);
  };
  const std::size_t n = entries.size();
  // Anchors are kept before the budget is consulted, so they stay even if they use it up.
  for (std::size_t p = 0; p < std::min(kAnchorCount, n); ++p) keep(p);
  for (std::size_t p = n > kAnchorCount ? n - kAnchorCount : 0; p < n; ++p) keep(p);

  for (const auto& [p, _] : scored) {
    if (used >= budget) break;
    // Neighbours are adjacent entries, not adjacent source lines. At either end the index is
    // clamped to the line itself, and the contains test drops the duplicate.
    const std::array<std::size_t, 3> candidates = {p == 0 ? 0 : p - 1, p, std::min(p + 1, n - 1)};
    for (const auto c : candidates) {
      if (kept.contains(c)) continue;
      const auto t = core::estimate_tokens(entries[c].line);
      // A line that does not fit is passed over, and a shorter one further down the ranking may
      // still be taken.
      if (used + t <= budget) {
        kept.insert(c);
        used += t;
      }
    }
  }

  std::string out;
  std::uint64_t written = 0;
  std::optional<std::size_t> previous;
  std::unordered_set<std::string_view> collapsed;
  const auto write_line = [&](std::string_view line) {
    if (written > 0) out.push_back('\n');
    out.append(line);
    ++written;
  };
  for (const auto p : kept) {
    const auto& e = entries[p];
    if (previous && e.line_no > *previous + 1) {
      write_line(fmt::format("... [{} omitted lines] ...", e.line_no - *previous - 1));
    }
    const auto count = occurrences[e.trimmed];
    // The count covers the whole text. Only the first copy written carries the note.
    if (count >= 3 && collapsed.insert(e.trimmed).second) {
      write_line(fmt::format("{}  [x{} repeats collapsed]", e.line, count));
    } else {
      write_line(e.line);
    }
    previous = e.line_no;
  }

  result.compressed_text = std::move(out);
  result.lines_out = written;
  // Measured again on the finished text, because used does not include the gap markers and repeat
  // notes.
  result.compressed_tokens = core::estimate_tokens(result.compressed_text);
  // The values are unsigned, so the comparison prevents a wrap to a huge saving.
  result.tokens_saved = result.original_tokens > result.compressed_tokens
                            ? result.original_tokens - result.compressed_tokens
                            : 0;
  result.savings_pct = static_cast<double>(result.tokens_saved) /
                       static_cast<double>(result.original_tokens) * 100.0;
  return result;
}

}  // namespace zorv::compress
