/*
 * Compiles a free-text note into DO and DO NOT lines, a title, a cause and a prevention rule, then
 * stores the result on an existing lesson or suggestion. The compiler sanitises the note, flattens
 * its whitespace, splits it into clauses and sorts them by negative wording. The storing function
 * picks one of two stores by the item kind and runs load, change and save under that store's lock.
 * A separate helper collects lower-cased keywords from any text for matching against suggestions.
 */
#include "learning/rule_notes.hpp"

#include <fmt/format.h>

#include <mutex>
#include <vector>

#include "core/home_file_lock.hpp"
#include "learning/learning_io.hpp"
#include "learning/lessons.hpp"
#include "learning/suggestions.hpp"
#include "redact/sanitize.hpp"
#include "util/text.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::learning {

namespace {

// Collapses each run of whitespace into one space and drops it at both ends, so "  a \n b "
// becomes "a b". A space is only noted when seen and is written before the next visible character,
// which is why none is left at the end. Bytes that do not decode as valid UTF-8 are copied
// unchanged.
std::string normalise_spaces(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = util::decode_utf8(text, i);
    const bool space = c.valid && (c.cp == '\r' || util::is_unicode_whitespace(c.cp));
    if (space) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(text.substr(i, c.len));
    }
    i += c.len;
  }
  return out;
}

// Walks the list once, in order, removing each prefix as often as it repeats; "never never push"
// becomes "push". The comparison is case-sensitive. A prefix must not be empty, since an empty one
// matches without shortening the body and the loop would not end.
std::string_view strip_prefixes(std::string_view body,
                                std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes) {
    while (body.starts_with(p)) body.remove_prefix(p.size());
  }
  return body;
}

}  // namespace

RuleNote compile_precision_rule(std::string_view note, std::optional<std::string_view> context) {
  const std::string cleaned = redact::sanitize_untrusted_text(note);
  const std::string n = normalise_spaces(cleaned);
  const std::string l = util::ascii_lower(n);

  std::vector<std::string> clauses;
  std::size_t start = 0;
  // The index runs one past the last byte so that a final clause without a closing separator is
  // also collected. For "a; b" the cuts fall at 1 and at 4, giving "a" and "b"; blank pieces, as
  // between two dots, are dropped.
  for (std::size_t i = 0; i <= n.size(); ++i) {
    if (i == n.size() || n[i] == '.' || n[i] == ';') {
      auto part = util::trim_unicode_whitespace(std::string_view(n).substr(start, i - start));
      if (!part.empty()) clauses.emplace_back(part);
      start = i + 1;
    }
  }

  std::vector<std::string> dos, donts;
  for (const auto& clause : clauses) {
    const auto lower = util::ascii_lower(clause);
    std::string_view body = clause;
    // Removes list bullets and spaces from the front, so that "- never push" starts with the word
    // the prefix lists look for.
    while (!body.empty()) {
      const auto c = util::decode_utf8(body, 0);
      if (c.cp == '-' || c.cp == '*' || (c.valid && util::is_unicode_whitespace(c.cp))) {
        body.remove_prefix(c.len);
      } else {
        break;
      }
    }
    // One negative word anywhere puts the whole clause on the DO NOT side, even if it begins with
    // "always".
    const bool negative =
        util::contains_any(lower, {"don't", "dont", "do not", "never", "stop ", "avoid", "no "});
    if (negative) {
      donts.push_back(capitalize_first(
          strip_prefixes(body, {"never ", "do not ", "don't ", "dont ", "avoid "})));
    } else {
      dos.push_back(
          capitalize_first(strip_prefixes(body, {"always ", "must ", "make sure ", "please "})));
    }
  }

  RuleNote r;
  // When no clause is positive, the DO line quotes the start of the note instead, so this field is
  // filled in either case.
  r.do_rule = dos.empty() ? fmt::format("DO verify relevant system behavior and follow '{}'",
                                        truncate_chars(n, 85))
                          : fmt::format("DO {}", fmt::join(dos, "; "));
  if (!donts.empty()) {
    r.do_not_rule = fmt::format("DO NOT {}", fmt::join(donts, "; "));
  } else if (util::contains_any(l, {"ui", "dropdown", "theme"})) {
    r.do_not_rule =
        "DO NOT leave unstyled native controls or untested UI regressions in dark/light themes.";
  } else if (util::contains_any(l, {"git", "push", "commit"})) {
    r.do_not_rule =
        "DO NOT execute git commit or git push without explicit user /Git-Push command.";
  } else {
    r.do_not_rule =
        fmt::format("DO NOT violate this constraint during execution: {}.", truncate_chars(n, 85));
  }
  std::string source = "Precision Rule";
  // A context that is not blank wins over the note's first clause. The storing function passes the
  // item's present title, so a titled item keeps its subject when a note is added.
  if (context && !util::trim_unicode_whitespace(*context).empty()) {
    source = std::string(util::trim_unicode_whitespace(*context));
  } else if (!clauses.empty()) {
    source = clauses.front();
  }
  r.title = capitalize_first(truncate_chars(source, 76));
  // Lowering ASCII letters keeps every byte offset, so a position found in the lowered copy is
  // valid in the original. The 7 is the length of "because", and the cause runs to the end of the
  // note, past any later separators.
  if (auto pos = l.find("because"); pos != std::string::npos) {
    r.root_cause = capitalize_first(std::string_view(n).substr(pos + 7));
  } else {
    r.root_cause = fmt::format("User guardrail refinement: {}", truncate_chars(n, 120));
  }
  // Only lines that come from the note itself go in here, not the topic or quoted fallbacks.
  // Positive clauses A and B with negative clause C give "DO A; B. DO NOT C."; C alone gives "DO
  // NOT C.". A note with no clauses at all ends in the last branch with the quoted DO line.
  if (!donts.empty() && !dos.empty()) {
    r.prevention_rule = fmt::format("{}. {}.", r.do_rule, r.do_not_rule);
  } else if (!donts.empty()) {
    r.prevention_rule = fmt::format("{}.", r.do_not_rule);
  } else {
    r.prevention_rule = fmt::format("{}.", r.do_rule);
  }
  r.precise_summary =
      fmt::format("Title: {}\n{}\n{}\nCause: {}", r.title, r.do_rule, r.do_not_rule, r.root_cause);
  return r;
}

Result<RuleNote> synthesize_rule_note(const core::HomeLayout& home, std::string_view item_kind,
                                      std::string_view item_id, std::string_view raw_note) {
  const auto note = util::trim_unicode_whitespace(raw_note);
  if (note.empty()) return fail(CoreError::config("Note text cannot be empty"));
  const auto kind = util::ascii_lower(util::trim_unicode_whitespace(item_kind));
  if (kind == "lesson" || kind == "guardrail") {
    // Taken before the load and held past the save, so that another writer using this lock cannot
    // change the list in between and have its change overwritten.
    std::lock_guard lock(core::home_file_lock(lessons_json_path(home)));
    auto lessons = load_lessons_for_change(home);
    auto it = std::ranges::find_if(lessons, [&](const LessonRecord& l) { return l.id == item_id; });
    if (it == lessons.end()) {
      return fail(CoreError::config(fmt::format("Guardrail '{}' not found", item_id)));
    }
    auto r = compile_precision_rule(note, std::string_view(it->title));
    it->title = r.title;
    it->root_cause = r.root_cause;
    it->prevention_rule = r.prevention_rule;
    it->last_seen = utc_now_text();
    if (auto saved = save_lessons(home, lessons); !saved) return fail(saved.error());
    return r;
  }
  // Any kind other than the two lesson words is looked up among the suggestions, so an unknown
  // kind ends as a "not found" error for the id.
  std::lock_guard lock(core::home_file_lock(suggestions_json_path(home)));
  auto list = load_suggestions_for_change(home);
  auto it = std::ranges::find_if(
      list, [&](const retrieval::ImprovementSuggestion& s) { return s.id == item_id; });
  if (it == list.end()) {
    return fail(CoreError::config(fmt::format("Suggestion '{}' not found", item_id)));
  }
  auto r = compile_precision_rule(note, std::string_view(it->title));
  it->title = r.title;
  it->rationale = r.precise_summary;
  // String keys are set only on an object payload; with any other payload just the title and
  // rationale change.
  if (it->payload.is_object()) {
    it->payload["rule"] = r.prevention_rule;
    it->payload["do_rule"] = r.do_rule;
    it->payload["do_not_rule"] = r.do_not_rule;
    it->payload["cause"] = r.root_cause;
    // The raw note is agent text too: it is sanitised like every other stored text.
    it->payload["raw_user_note"] = redact::sanitize_untrusted_text(note);
  }
  if (auto saved = save_suggestions(home, list); !saved) return fail(saved.error());
  return r;
}

Json rule_note_to_json(const RuleNote& n) {
  return record_kit::write_record(n);
}

void extract_suggestion_keywords(std::string_view text, std::unordered_set<std::string>& keywords) {
  static const std::unordered_set<std::string_view> stop = {
      "the",  "and",   "for",   "with",     "that",      "this",      "from", "into",
      "when", "does",  "what",  "how",      "can",       "are",       "you",  "your",
      "use",  "using", "why",   "which",    "where",     "who",       "will", "should",
      "save", "rule",  "skill", "workflow", "guardrail", "suggestion"};
  std::string token;
  auto flush = [&] {
    // The length is in bytes, so a single character of three UTF-8 bytes already counts as a word.
    // Stop words are compared as whole tokens: "save" is dropped, while "save-rule" is kept
    // because the hyphen belongs to the token.
    if (token.size() >= 3 && !stop.contains(token)) keywords.insert(token);
    token.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = util::decode_utf8(text, i);
    if (c.valid && (c.cp == '_' || c.cp == '-' || is_alphanumeric(c.cp))) {
      if (c.cp < 0x80) {
        token += static_cast<char>(std::tolower(static_cast<unsigned char>(c.cp)));
      } else {
        token.append(text.substr(i, c.len));
      }
    } else {
      flush();
    }
    i += c.len;
  }
  // A word that reaches the end of the text has no separator after it and would be lost without
  // this call.
  flush();
}

}  // namespace zorv::learning
