/*
 * Exercises the text compressor from input to exact output, then its term splitter and line scorer
 * on their own. The tests build line-based texts with two small helpers and pass them in with a
 * token budget and an optional focus query. A text within the budget comes back whole apart from
 * redaction. One above it is cut line by line, and there the anchors, focus hits, collapsed
 * repeats and omission markers show. Expected texts are compared whole, so a changed token
 * estimate or marker wording breaks several tests at once.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "compress/compress_context.hpp"
#include "core/memory_text.hpp"

namespace zorv::compress {
namespace {

// Puts n one-letter words on a single line of 2n - 1 bytes, so a test can move the token estimate
// in small steps without changing the line count.
std::string words(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "a" : " a";
  return out;
}

// Adds no separator after the last line. The expected texts built with it depend on this, because
// output cut to the budget ends without a line break.
std::string join(const std::vector<std::string>& lines, std::string_view sep = "\n") {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += sep;
    out += lines[i];
  }
  return out;
}

TEST(CompressContext, EmptyAndUnderBudgetComeBackWholeAndRedacted) {
  const auto empty = compress_context_text("", 450, std::nullopt);
  EXPECT_EQ(empty.compressed_text, "");
  EXPECT_EQ(empty.original_tokens + empty.compressed_tokens + empty.tokens_saved + empty.lines_in +
                empty.lines_out,
            0u);
  EXPECT_EQ(empty.savings_pct, 0.0);

  const std::string text =
      "build ok\r\nOPENAI=sk-4fJ8kL2mN9pQ3rS6tU1vW5xY7zA0bC2dE4fG6hI8jK0lM2nO\r\n\r\ndone\r\n";
  const auto r = compress_context_text(text, 450, std::string("build"));
  EXPECT_EQ(r.compressed_text, "build ok\r\nOPENAI=[REDACTED]\r\n\r\ndone\r\n");
  // The original count is taken after redaction, so the length of the removed key shows up neither
  // here nor as a saving.
  EXPECT_EQ(r.original_tokens, core::estimate_tokens(r.compressed_text));
  EXPECT_EQ(r.compressed_tokens, r.original_tokens);
  EXPECT_EQ(r.tokens_saved, 0u);
  // The blank third line counts as a line, but the final line end does not open a fifth one.
  EXPECT_EQ(r.lines_in, 4u);
  EXPECT_EQ(r.lines_out, 4u);
}

// A one-line text followed by a blank line: kept whole (with its line ends) under the budget,
// cut to the bare line over it.
TEST(CompressContext, BudgetIsClampedTo120Through4000) {
  const std::string small = words(93) + "\n\n";    // 121 tokens
  const std::string at_min = words(92) + "\n\n";   // 120 tokens
  const std::string large = words(3077) + "\n\n";  // 4001 tokens
  ASSERT_EQ(core::estimate_tokens(small), 121u);
  ASSERT_EQ(core::estimate_tokens(at_min), 120u);
  ASSERT_EQ(core::estimate_tokens(large), 4001u);
  // Each row is text, requested budget, and whether the text is cut. Target 0 acts as 120: 121
  // tokens are cut while exactly 120 pass. Target 4001 would fit the large text but acts as 4000,
  // so it is cut too.
  const std::tuple<std::string, std::uint64_t, bool> cases[] = {
      {small, 0, true},    {small, 119, true},     {small, 120, true},
      {small, 121, false}, {at_min, 0, false},     {large, 4000, true},
      {large, 4001, true}, {large, 1000000, true}, {large, 3999, true},
  };
  for (const auto& [text, target, cut] : cases) {
    const auto r = compress_context_text(text, target, std::nullopt);
    // The two bytes taken off are the line ends. They disappear when lines are selected and joined
    // again, which makes them a visible sign of which path ran.
    EXPECT_EQ(r.compressed_text, cut ? text.substr(0, text.size() - 2) : text)
        << core::estimate_tokens(text) << " tokens, target " << target;
    EXPECT_EQ(r.lines_in, 2u);
    EXPECT_EQ(r.lines_out, cut ? 1u : 2u);
    EXPECT_EQ(r.savings_pct, 0.0);  // a single line over the budget comes back whole
  }
}

TEST(CompressContext, AnchorsNeighboursAndOmissionMarkers) {
  std::vector<std::string> lines;
  for (int i = 0; i < 60; ++i) lines.push_back("plain line " + std::to_string(100 + i));
  lines[40] = "boom error 140";
  const auto r = compress_context_text(join(lines, "\r\n"), 0, std::nullopt);

  // Budget 120 at 4 tokens a line: ten anchors, the error line with both neighbours, then the
  // top of the text until the budget is used up.
  std::vector<std::string> want(lines.begin(), lines.begin() + 22);
  // The budget pays for 120 / 4 = 30 lines: 10 anchors, 3 around the error and 17 of fill. Five
  // head anchors plus the fill give indexes 0 to 21, so 22 to 38 are missing here, which is 17
  // lines.
  want.emplace_back("... [17 omitted lines] ...");
  want.insert(want.end(), lines.begin() + 39, lines.begin() + 42);
  want.emplace_back("... [13 omitted lines] ...");
  want.insert(want.end(), lines.begin() + 55, lines.end());
  // The input used CRLF, but the selected lines are joined with a bare LF and carry no leftover
  // carriage return.
  EXPECT_EQ(r.compressed_text, join(want));
  EXPECT_EQ(r.lines_in, 60u);
  // Markers count as output lines: 30 kept lines and 2 markers make 32. The kept lines already use
  // up the budget, so the markers come on top of it.
  EXPECT_EQ(r.lines_out, want.size());
  EXPECT_EQ(r.compressed_tokens, core::estimate_tokens(r.compressed_text));
  EXPECT_EQ(r.tokens_saved, r.original_tokens - r.compressed_tokens);
  EXPECT_EQ(r.savings_pct,
            static_cast<double>(r.tokens_saved) / static_cast<double>(r.original_tokens) * 100.0);
  // The percentage keeps its full precision; cutting it to two decimals must give a different
  // number.
  EXPECT_NE(r.savings_pct, static_cast<double>(static_cast<long>(r.savings_pct * 100)) / 100);
}

TEST(CompressContext, FocusTermsPullLinesIn) {
  std::vector<std::string> lines;
  for (int i = 0; i < 60; ++i) lines.push_back("plain line " + std::to_string(100 + i));
  lines[30] = "db_pool exhausted";
  lines[45] = "request timeout";
  // Without a focus query the fill from the top stops before index 30, so that line can only
  // appear below because a term matched it.
  const auto plain = compress_context_text(join(lines), 0, std::nullopt);
  EXPECT_EQ(plain.compressed_text.find("db_pool"), std::string::npos);
  // The query differs from the line in case and carries punctuation, and both must be ignored for
  // the match to work.
  const auto focused = compress_context_text(join(lines), 0, std::string("DB_pool, timeout! a"));
  EXPECT_NE(focused.compressed_text.find("plain line 129\ndb_pool exhausted\nplain line 131"),
            std::string::npos);
  EXPECT_NE(focused.compressed_text.find("plain line 144\nrequest timeout\nplain line 146"),
            std::string::npos);
}

TEST(CompressContext, RepeatsCollapseAndBlankLinesCount) {
  // The 130-word last line alone exceeds the smallest budget, which forces selection; a shorter
  // text would come back untouched with its repeats.
  const std::vector<std::string> lines = {"header line", "dup", "  dup", "dup",   "",
                                          "dup ",        "dup", "twice", "Twice", "twice",
                                          words(130)};
  const auto r = compress_context_text(join(lines), 0, std::nullopt);
  // Repeats are counted on trimmed text, so indexes 1, 2, 3, 5 and 6 make five. The first carries
  // the count, the second stays with its indent, and the other three plus the blank line are the 4
  // omitted. Case matters: "Twice" is not a third "twice", and a pair is left uncollapsed.
  const std::vector<std::string> want = {"header line", "dup  [x5 repeats collapsed]",
                                         "  dup",       "... [4 omitted lines] ...",
                                         "twice",       "Twice",
                                         "twice",       words(130)};
  EXPECT_EQ(r.compressed_text, join(want));
  EXPECT_EQ(r.lines_in, 11u);
  EXPECT_EQ(r.lines_out, 8u);
}

TEST(CompressContext, WhiteSpaceOnlyOverBudgetBecomesEmpty) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "   \n";
  // White space still has a token estimate, here above 120, or the text would have come back
  // whole. No line is worth keeping, so there is not even a marker.
  const auto r = compress_context_text(text, 120, std::nullopt);
  EXPECT_EQ(r.compressed_text, "");
  EXPECT_EQ(r.compressed_tokens, 0u);
  EXPECT_EQ(r.lines_in, 200u);
  EXPECT_EQ(r.lines_out, 0u);
  EXPECT_EQ(r.savings_pct, 100.0);
}

TEST(CompressContext, FocusTermsAndSalience) {
  EXPECT_EQ(focus_terms("DB_pool, timeout! a"), (std::vector<std::string>{"db_pool", "timeout"}));
  EXPECT_EQ(focus_terms("a b c"), std::vector<std::string>{});
  // Lowercasing touches ASCII letters only, so the leading umlaut stays a capital. A hyphen stays
  // inside a term, two characters are enough, and duplicates remain in the list.
  EXPECT_EQ(focus_terms("Ünïcode-Wort x2 x2"),
            (std::vector<std::string>{"Ünïcode-wort", "x2", "x2"}));

  const std::vector<std::string> terms = {"db_pool", "timeout"};
  const std::vector<std::string> twice = {"timeout", "timeout"};
  // Scores add up across kinds but count once within a kind: "Panic and FATAL" is 100, an error
  // with a warning 100 + 40. Focus terms give 45 each, repeated terms included, so two hits make
  // 90. Code words are case-sensitive, hence 0 for "Fn main".
  const std::tuple<std::string_view, const std::vector<std::string>*, std::int32_t> cases[] = {
      {"ERROR: disk full", nullptr, 100},
      {"Panic and FATAL", nullptr, 100},
      {"warning: unused", nullptr, 40},
      {"TODO later", nullptr, 40},
      {"error with a warning", nullptr, 140},
      {"pub fn main()", nullptr, 55},
      {"#[test] fn x", nullptr, 55},
      {"Fn main", nullptr, 0},
      {"diff --git a/x b/x", nullptr, 55},
      {"db_pool TIMEOUT", &terms, 90},
      {"timeout", &twice, 90},
      {"def error_handler", &terms, 155},
  };
  const std::vector<std::string> none;
  for (const auto& [line, t, want] : cases) {
    EXPECT_EQ(line_salience(line, t ? *t : none), want) << line;
  }
}

}  // namespace
}  // namespace zorv::compress
