/*
 * Turns telemetry events and session text into what the display needs: a lobe number, a blocked
 * flag and a short satellite label. Text meant for a label is redacted before anything is cut from
 * it, so shortening can't split a secret into a piece the redactor no longer recognises. The label
 * helpers return nothing when no usable text is left, and the formatter then falls through to its
 * next source.
 */
#include "telemetry/labels.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "redact/sanitize.hpp"
#include "util/text.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::telemetry {

namespace {

// Entries must be lower case, since lookups pass lowered words; their order does not matter.
constexpr std::array<std::string_view, 78> kStopWords = {
    "a",     "an",     "and",   "are",    "as",    "at",    "be",   "bearer", "but",  "by",
    "can",   "could",  "did",   "do",     "does",  "for",   "from", "get",    "give", "had",
    "has",   "have",   "help",  "how",    "i",     "if",    "in",   "into",   "is",   "it",
    "its",   "just",   "let",   "me",     "my",    "need",  "of",   "on",     "or",   "our",
    "out",   "please", "run",   "should", "show",  "so",    "some", "tell",   "that", "the",
    "their", "them",   "then",  "there",  "these", "they",  "this", "to",     "try",  "up",
    "us",    "use",    "using", "want",   "was",   "we",    "were", "what",   "when", "where",
    "which", "who",    "why",   "will",   "with",  "would", "you",  "your"};

constexpr std::string_view kSeparator = " \u00b7 ";

// Plain ranges keep the result independent of the locale; bytes of multi-byte UTF-8 characters
// never match.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_stop_word(std::string_view lower) {
  return std::find(kStopWords.begin(), kStopWords.end(), lower) != kStopWords.end();
}

std::string_view trim_chars(std::string_view s, std::string_view chars) {
  const auto b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

// True for empty text as well; the caller has already dropped pieces shorter than two characters.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Takes the last meaningful path segment: `C:\work\my app\` gives "my app", since the empty piece
// after the final separator is skipped. The placeholder names are compared with the whole text
// only, so `x/default` still gives "default".
std::optional<std::string> project_label(std::string_view project_text) {
  const std::string redacted = redact::redact_free_text(project_text);
  const std::string_view project = util::trim_unicode_whitespace(redacted);
  const std::string lower = util::ascii_lower(project);
  if (project.empty() || project == "." || lower == "global" || lower == "default") {
    return std::nullopt;
  }
  std::string slashed(project);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  std::vector<std::string_view> parts;
  std::string_view rest = slashed;
  for (;;) {
    const auto pos = rest.find('/');
    parts.push_back(rest.substr(0, pos));
    if (pos == std::string_view::npos) break;
    rest.remove_prefix(pos + 1);
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    const std::string_view piece = util::trim_unicode_whitespace(*it);
    if (piece.empty() || piece == "." || piece == "..") continue;
    std::string kept;
    for (char c : *it) {
      // The limit counts kept characters, not those filtered out. Everything kept is ASCII, so the
      // cut can't split a character.
      if (kept.size() >= 28) break;
      if (is_ascii_alnum(c) || c == ' ' || c == '-' || c == '.' || c == '_') kept += c;
    }
    const std::string_view label = util::trim_unicode_whitespace(kept);
    // A last segment with no permitted character gives no label at all, rather than the name of
    // its parent folder.
    if (label.empty()) return std::nullopt;
    return std::string(label);
  }
  return std::nullopt;
}

}  // namespace

// Matching ignores case and surrounding white space. Empty and unrecognised types share lobe 1
// with the types listed for it, so a new type lands there until it gets a branch of its own.
Lobe lobe_for_event_type(std::string_view event_type) {
  const std::string t = util::ascii_lower(util::trim_unicode_whitespace(event_type));
  if (t.empty()) return 1;
  if (t == "loop_checkpoint" || t == "loop_baseline" || t == "loop_strike" ||
      t == "loop_rollback" || t == "loop_stage_rollover" || t == "guardrail_verify" ||
      t.starts_with("branch_")) {
    return 0;
  }
  if (t == "mcp_batch" || t == "truth_lookup" || t == "audit_manifests") return 2;
  if (t == "ctx_retrieve" || t == "memory_commit" || t == "consolidate" || t == "onboard") {
    return 1;
  }
  if (t == "get_skill" || t == "list_skills" || t.starts_with("skill")) return 3;
  return 1;
}

bool is_blocked_event(const TelemetryEvent& event) {
  const std::string status = util::ascii_lower(util::trim_unicode_whitespace(event.status));
  const std::string type = util::ascii_lower(util::trim_unicode_whitespace(event.event_type));
  if (status == "failed" || status == "rolled_back" || status == "blocked") return true;
  // A verification counts as blocked unless it says "passed", so an empty or unfamiliar status
  // blocks as well.
  if (type == "guardrail_verify" && status != "passed") return true;
  return type == "loop_rollback";
}

std::optional<std::string> condense_label_text(std::string_view text) {
  const std::string redacted = redact::redact_free_text(text);
  std::vector<std::string> words;
  std::size_t i = 0;
  // Each pass consumes one run of word characters plus the byte that ends it. At i == size the
  // piece is empty and i moves past the end, which finishes the loop.
  while (i <= redacted.size() && words.size() < 2) {
    std::size_t j = i;
    while (j < redacted.size() &&
           (is_ascii_alnum(redacted[j]) || redacted[j] == '-' || redacted[j] == '_')) {
      ++j;
    }
    const std::string_view piece = trim_chars(std::string_view(redacted).substr(i, j - i), "-_");
    i = j + 1;
    if (piece.size() < 2) continue;
    const std::string upper = util::ascii_upper(piece);
    // Skips the words of redaction markers, which would otherwise show up as the topic.
    if (upper == "ESCAPED_BOUNDARY" || upper.starts_with("REDACTED")) continue;
    if (all_digits(piece)) continue;
    std::string word = util::ascii_lower(piece);
    if (is_stop_word(word)) continue;
    // The word was lowered as a whole, so "JSON" becomes "Json"; a leading digit stays as it is.
    word[0] = static_cast<char>(word[0] >= 'a' && word[0] <= 'z' ? word[0] - 'a' + 'A' : word[0]);
    words.push_back(std::move(word));
  }
  if (words.empty()) return std::nullopt;
  return fmt::format("{}...", fmt::join(words, " "));
}

// The first source that yields text wins: project, then chat title, then query preview. Offline
// overrides them all, and a project such as "global" counts as absent, so the title gets its turn.
std::string format_satellite_label(std::string_view display_name,
                                   const std::optional<std::string>& project,
                                   const std::optional<std::string>& chat_title,
                                   const std::optional<std::string>& query_preview, bool offline) {
  const std::string redacted_name = redact::redact_free_text(display_name);
  std::string name(util::trim_unicode_whitespace(redacted_name));
  if (name.empty()) name = "Agent";
  if (offline) return fmt::format("{}{}Offline", name, kSeparator);
  if (project) {
    if (auto label = project_label(*project)) {
      return fmt::format("{}{}{}", name, kSeparator, *label);
    }
  }
  if (chat_title) {
    if (auto label = condense_label_text(*chat_title)) {
      return fmt::format("{}{}{}", name, kSeparator, *label);
    }
  }
  if (query_preview) {
    if (auto label = condense_label_text(*query_preview)) {
      return fmt::format("{}{}{}", name, kSeparator, *label);
    }
  }
  return fmt::format("{}{}Live Chat...", name, kSeparator);
}

}  // namespace zorv::telemetry
