/*
 * Turns a user message and its answer into one labelled text. Each side is cleaned first and
 * clipped to its own token limit afterwards, so removed text does not use up the limit, and the
 * joined turn is clipped once more.
 */
#include "importers/chat_text.hpp"

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "core/memory_text.hpp"
#include "importers/noise_filter.hpp"
#include "importers/text_helpers.hpp"
#include "redact/sanitize.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::importers {

namespace {

// Expects a trimmed line. Only the matching line itself is dropped: the lines below a "```json"
// fence are judged on their own.
bool is_bookkeeping_line(std::string_view t) {
  return t == "<USER_REQUEST>" || t == "</USER_REQUEST>" || t.starts_with("{\"tool") ||
         t.starts_with("{\"functionCall") || t.starts_with("<call:") || t.starts_with("```json");
}

std::uint64_t scalar_count(std::string_view text) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < text.size(); i += util::decode_utf8(text, i).len) ++n;
  return n;
}

// The token estimate of `chars` characters holding `words` words, as estimate_tokens counts.
std::uint64_t estimate_of(std::uint64_t chars, std::uint64_t words) {
  // Both figures round up and the larger one counts: 10 characters in 3 words give max(3, 4) = 4.
  const std::uint64_t by_chars = chars / 4 + (chars % 4 != 0 ? 1 : 0);
  const auto by_words = static_cast<std::uint64_t>(std::ceil(static_cast<double>(words) * 1.3));
  return std::max(by_chars, by_words);
}

}  // namespace

std::string strip_additional_metadata(std::string_view text) {
  // Everything from the first tag to the end of the text goes, not just the tagged part.
  if (auto cut = text.find("<ADDITIONAL_METADATA>"); cut != std::string_view::npos) {
    text = text.substr(0, cut);
  }
  const auto stripped = strip_page_snapshots(text);
  std::string joined;
  joined.reserve(stripped.text.size());
  for (const auto line : split_lines(stripped.text)) {
    const auto t = trim(line);
    if (t.empty() || is_bookkeeping_line(t)) continue;
    if (!joined.empty()) joined += '\n';
    joined += t;
  }
  // redact_secrets_and_pii removes the invisible characters first, exactly as a separate
  // strip_invisible_chars pass would.
  auto cleaned = redact::redact_secrets_and_pii(joined);
  // Escaping runs last, so it also covers whatever the redaction passes put into the text.
  return redact::escape_untrusted_boundaries(redact::redact_secrets(cleaned));
}

std::string clip_to_token_budget(std::string_view text, std::uint64_t limit) {
  if (core::estimate_tokens(text) <= limit) return std::string(text);
  // Counted as the words are added, so a long text is measured once, not once per word.
  std::string out;
  std::uint64_t chars = 0;
  std::uint64_t words = 0;
  for (const auto word : util::split_unicode_whitespace(text)) {
    const std::uint64_t next_chars = chars + (out.empty() ? 0 : 1) + scalar_count(word);
    // With limit 4, "aaaa bbbb cccc dddd" grows through estimates 2, 3 and 4; the fourth word
    // would make 19 characters in 4 words, max(5, 6) = 6, so "aaaa bbbb cccc" remains. A first
    // word that is too long gives an empty result.
    if (estimate_of(next_chars, words + 1) > limit) break;
    if (!out.empty()) out += ' ';
    out += word;
    chars = next_chars;
    ++words;
  }
  return out;
}

std::string format_chat_turn(std::string_view user_text, std::string_view assistant_text) {
  const auto u = clip_to_token_budget(strip_additional_metadata(user_text), kTurnUserTokens);
  const auto v =
      clip_to_token_budget(strip_additional_metadata(assistant_text), kTurnAssistantTokens);
  std::string turn;
  if (u.empty()) {
    turn = fmt::format("Assistant: {}", v);
  } else if (!v.empty()) {
    turn = fmt::format("User: {}\nAssistant: {}", u, v);
  } else {
    turn = fmt::format("User: {}", u);
  }
  // Two full sides hold at most 720 and 960 characters; with 18 for the labels that is 1698, or
  // 425 tokens, so the line break normally survives this clip.
  return clip_to_token_budget(turn, kTurnTokens);
}

}  // namespace zorv::importers
