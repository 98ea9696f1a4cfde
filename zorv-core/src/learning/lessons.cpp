/*
 * Stores lessons and picks the ones that fit a query. `make_lesson_record` derives the id and the
 * keywords from the texts, and `save_lessons` writes the list as JSON with a Markdown rendering
 * beside it. Queries rank over a shared snapshot, while a change loads, edits and saves the list
 * under a lock that its caller takes. The same word splitter serves stored lessons and queries, so
 * both sides compare in one form.
 */
#include "learning/lessons.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "core/memory_text.hpp"
#include "learning/learning_io.hpp"
#include "redact/sanitize.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zorv::learning {

namespace {

// Entries must be lower case, because tokens are lowered before the lookup. Words under 3 bytes
// need no entry; the length test drops them first.
const std::unordered_set<std::string_view>& mistake_stop_words() {
  static const std::unordered_set<std::string_view> words = {
      "that",   "this",  "with",  "from",   "when",    "then", "always", "never", "error",
      "failed", "check", "using", "should", "instead", "zorv", "file",   "line"};
  return words;
}

}  // namespace

std::string_view archetype_name(LessonArchetype a) {
  // The enum value is the index, so `kArchetypeNames` must keep the order of the enumerators.
  return kArchetypeNames[static_cast<std::size_t>(a)];
}

std::optional<LessonArchetype> parse_archetype(std::string_view name) {
  for (std::size_t i = 0; i < kArchetypeNames.size(); ++i) {
    if (kArchetypeNames[i] == name) return static_cast<LessonArchetype>(i);
  }
  return std::nullopt;
}

std::string short_sha256_hex(std::string_view text) {
  return util::sha256_hex(text).substr(0, 16);
}

// Splits at anything but letters, digits, `_` and `-`; a byte sequence that is not valid UTF-8
// splits too. `Use rg instead of Select-String` gives `use` and `select-string`: `rg` and `of` are
// too short, `instead` is a stop word.
std::vector<std::string> extract_mistake_keywords(std::string_view text) {
  std::vector<std::string> out;
  std::unordered_set<std::string> taken;
  std::string token;
  auto flush = [&] {
    if (token.size() >= 3 && !mistake_stop_words().contains(token) && !taken.contains(token)) {
      taken.insert(token);
      out.push_back(token);
    }
    token.clear();
  };
  for (std::size_t i = 0; i < text.size() && out.size() < 10;) {
    const auto c = util::decode_utf8(text, i);
    const bool word = c.valid && (c.cp == '_' || c.cp == '-' || is_alphanumeric(c.cp));
    if (word) {
      if (c.cp < 0x80) {
        token += static_cast<char>(std::tolower(static_cast<unsigned char>(c.cp)));
      } else {
        // Letters beyond ASCII keep their bytes and are not lowered, so `É` and `é` make different
        // words.
        token.append(text.substr(i, c.len));
      }
    } else if (!token.empty()) {
      flush();
    }
    i += c.len;
  }
  // A word that runs to the end of the text meets no separator and is taken here.
  if (!token.empty() && out.size() < 10) flush();
  return out;
}

std::string lesson_id(LessonArchetype archetype, std::string_view title) {
  // Titles that differ just in ASCII case share an id. Any other change to a title, or another
  // archetype, makes a new lesson, and later sightings no longer merge with the stored one.
  return short_sha256_hex(
      fmt::format("{}:{}", archetype_name(archetype), util::ascii_lower(title)));
}

LessonRecord make_lesson_record(LessonArchetype archetype, std::string title, std::string symptom,
                                std::string root_cause, std::string prevention_rule,
                                std::string evidence_source, std::uint8_t severity,
                                const std::string& now) {
  LessonRecord r;
  // Id and keywords are taken from the title and the rule before those strings are moved into the
  // record below. Ten words from each give at most 20 keywords.
  r.id = lesson_id(archetype, title);
  r.archetype = archetype;
  r.keywords = extract_mistake_keywords(title);
  for (auto& k : extract_mistake_keywords(prevention_rule)) {
    if (std::ranges::find(r.keywords, k) == r.keywords.end()) r.keywords.push_back(std::move(k));
  }
  r.title = std::move(title);
  r.symptom = std::move(symptom);
  r.root_cause = std::move(root_cause);
  r.prevention_rule = std::move(prevention_rule);
  r.evidence_source = std::move(evidence_source);
  r.seen_count = 1;
  r.severity = severity;
  r.first_seen = now;
  r.last_seen = now;
  return r;
}

std::filesystem::path lessons_json_path(const core::HomeLayout& home) {
  return home.root() / "lessons.json";
}

std::filesystem::path lessons_md_path(const core::HomeLayout& home) {
  return home.memory_dir() / "lessons.md";
}

json::Value lesson_to_json(const LessonRecord& l) {
  return record_kit::write_record_ordered(l);
}

Result<LessonRecord> lesson_from_json(const json::Value& value) {
  return record_kit::decode_value<LessonRecord>(value);
}

std::optional<std::vector<LessonRecord>> parse_lessons(std::string_view text) {
  auto parsed = parse_store_array(text);
  if (!parsed) return std::nullopt;
  std::vector<LessonRecord> out;
  out.reserve(parsed->size());
  for (const auto& item : *parsed) {
    auto r = lesson_from_json(item);
    // One bad record rejects the whole list, since a shortened list, once saved, would lose the
    // rest.
    if (!r) return std::nullopt;
    out.push_back(std::move(*r));
  }
  return out;
}

std::string render_lessons_md(const std::vector<LessonRecord>& lessons) {
  // lessons.md is pushed with the memory: whatever a lesson quotes or was edited to say goes
  // out redacted, field by field so no pattern runs across two of them.
  const auto r = [](const std::string& text) { return redact::redact_secrets(text); };
  std::string md =
      "# Zorv Learned Mistake Guardrails (Auto-Mined)\n\n> Auto-extracted from past agent "
      "transcripts, user corrections, and failed checks.\n\n";
  for (const auto& l : lessons) {
    md += fmt::format("## [{}] {} (seen={}x, severity={}/5)\n", archetype_name(l.archetype),
                      r(l.title), l.seen_count, static_cast<unsigned>(l.severity));
    md += fmt::format("- **Root Cause:** {}\n", r(l.root_cause));
    md += fmt::format("- **Prevention Rule:** {}\n", r(l.prevention_rule));
    md += fmt::format("- **Symptom:** {}\n", r(l.symptom));
    md += fmt::format("- **Evidence:** `{}`\n\n", r(l.evidence_source));
  }
  return md;
}

std::shared_ptr<const std::vector<LessonRecord>> lessons_snapshot(const core::HomeLayout& home) {
  // One cache for the process; readers share its immutable list instead of copying it, as
  // `load_lessons` does.
  static StoreCache<std::vector<LessonRecord>> cache;
  return list_store_snapshot(cache, lessons_json_path(home), parse_lessons);
}

std::vector<LessonRecord> load_lessons(const core::HomeLayout& home) {
  return *lessons_snapshot(home);
}

std::vector<LessonRecord> load_lessons_for_change(const core::HomeLayout& home) {
  return load_list_store_for_change<LessonRecord>(lessons_json_path(home), parse_lessons);
}

Status save_lessons(const core::HomeLayout& home, const std::vector<LessonRecord>& lessons) {
  json::Value list = json::Value::array();
  for (const auto& l : lessons) list.push_back(lesson_to_json(l));
  // If this write fails the Markdown is left alone. If the second one fails the JSON is already
  // new, and the next successful save renders the Markdown from the full list.
  if (auto s = replace_file(lessons_json_path(home), pretty_json_line(list)); !s) return s;
  return replace_file(lessons_md_path(home), render_lessons_md(lessons));
}

std::vector<LessonRecord> relevant_lessons_in(const std::vector<LessonRecord>& lessons,
                                              std::string_view query, std::size_t limit,
                                              std::uint64_t token_budget) {
  if (lessons.empty() || limit == 0) return {};
  const auto lowered = util::ascii_lower(query);
  const auto kw = extract_mistake_keywords(query);
  const std::unordered_set<std::string> qk(kw.begin(), kw.end());
  struct Candidate {
    std::size_t index;
    std::uint64_t score;
  };
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < lessons.size(); ++i) {
    const auto& l = lessons[i];
    std::uint64_t matches = 0;
    for (const auto& k : l.keywords) {
      // The substring test lets the keyword `import` match `imports`, and finds words past the ten
      // that were taken from the query.
      if (qk.contains(k) || lowered.find(k) != std::string::npos) ++matches;
    }
    // A lesson of severity 5 stays a candidate with no matching keyword, so the gravest ones can
    // surface for an unrelated query.
    if (matches == 0 && l.severity < 5) continue;
    // Two matches, severity 4 and 7 sightings score 20 + 8 + 5 = 33. Sightings stop counting at 5,
    // so a frequent mistake cannot outrank a relevant one by repetition alone.
    candidates.push_back({i, 10 * matches + 2 * std::uint64_t{l.severity} +
                                 std::min<std::uint64_t>(l.seen_count, 5)});
  }
  // Stable, so equal scores keep the order of the stored list.
  std::ranges::stable_sort(
      candidates, [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  std::vector<LessonRecord> out;
  std::uint64_t total = 0;
  for (const auto& c : candidates) {
    if (out.size() >= limit) break;
    const auto& l = lessons[c.index];
    total += std::max<std::uint64_t>(
        core::estimate_tokens(fmt::format("{}: {}", l.title, l.prevention_rule)), 1);
    // The first lesson is returned whatever it costs. After that the first one that does not fit
    // ends the list, even if a later one is smaller: with a budget of 50 and costs of 30, 30 and
    // 5, just the first comes back.
    if (total <= token_budget || out.empty()) {
      out.push_back(l);
    } else {
      break;
    }
  }
  return out;
}

std::vector<LessonRecord> relevant_lessons_for_query(const core::HomeLayout& home,
                                                     std::string_view query, std::size_t limit,
                                                     std::uint64_t token_budget) {
  return relevant_lessons_in(*lessons_snapshot(home), query, limit, token_budget);
}

}  // namespace zorv::learning
