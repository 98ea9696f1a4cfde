/*
 * Decides which stored suggestions to show for a query, where an accepted one would be written,
 * and how a rule is added to a rules file. Selection takes keywords from the query, drops
 * suggestions that are not due, scores the rest and, when asked, records the showing in the store
 * so that the same item rests for a day. The path helpers treat the default home differently: only
 * there do the user's own Gemini folders come into play, while another home stays within its own
 * directories. The footer renderer turns the selected records into Markdown.
 */
#include "learning/surfacing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "core/default_home.hpp"
#include "core/home_file_lock.hpp"
#include "learning/learning_io.hpp"
#include "learning/rule_notes.hpp"
#include "platform/home_dir.hpp"
#include "redact/sanitize.hpp"
#include "skills_engine/external_bridge.hpp"
#include "util/text.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::learning {

namespace fs = std::filesystem;

namespace {

// One day in seconds, the least time between two showings of the same suggestion.
constexpr std::int64_t kResurfaceSecs = 86400;
constexpr std::uint8_t kMinSurfaceConfidence = 75;

}  // namespace

bool uses_default_home(const core::HomeLayout& home) {
  return core::is_default_home(home);
}

// Falls back to the home's own agents file both for a home that is not the default and when the
// user's home directory cannot be found.
fs::path global_rules_file(const core::HomeLayout& home) {
  if (uses_default_home(home)) {
    if (auto user = platform::user_home_dir()) return *user / ".gemini" / "GEMINI.md";
  }
  return home.agents_md_path();
}

std::optional<fs::path> gemini_skills_dir(const core::HomeLayout& home) {
  if (uses_default_home(home)) {
    if (auto user = platform::user_home_dir()) return *user / ".gemini" / "config" / "skills";
  }
  return std::nullopt;
}

std::optional<std::string> project_folder_name(const std::optional<fs::path>& root) {
  if (!root) return std::nullopt;
  auto name = root->filename();
  // A path with a trailing slash has an empty filename, so "/work/app/" takes its name from the
  // parent path "/work/app" and yields "app". For "/" both are empty and there is no project name.
  if (name.empty()) name = root->parent_path().filename();
  if (name.empty()) return std::nullopt;
  const auto& text = name.native();
  if (!util::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> suggestion_target_path(const core::HomeLayout& home,
                                                  retrieval::SuggestionKind kind,
                                                  std::string_view name,
                                                  const std::optional<fs::path>& project_root) {
  using K = retrieval::SuggestionKind;
  switch (kind) {
    case K::create_skill:
      if (auto dir = gemini_skills_dir(home)) return path_text(*dir / name / "SKILL.md");
      return path_text(home.skills_dir() / name / "SKILL.md");
    case K::create_workflow:
      return path_text(home.workflows_dir() / fmt::format("{}.md", name));
    case K::save_mcp_chain:
      return path_text(home.recipes_dir() / fmt::format("{}.json", name));
    case K::update_memory_rule:
      // The project's agents file is chosen only if it already exists; otherwise the rule goes to
      // the home's decisions file, so a project without one does not gain it through this path.
      if (project_root) {
        const auto agents = *project_root / ".agents" / "AGENTS.md";
        if (is_existing_file(agents)) return path_text(agents);
      }
      return path_text(home.memory_dir() / "decisions.md");
    case K::update_global_rule:
      return path_text(global_rules_file(home));
    case K::add_guardrail:
      return path_text(home.memory_dir() / "lessons.md");
    // The remaining kinds have no file of their own, and an empty result tells the caller so.
    default:
      return std::nullopt;
  }
}

bool skill_exists_in_roots(const core::HomeLayout& home, std::string_view name) {
  if (is_existing_file(home.skills_dir() / name / "SKILL.md")) return true;
  if (auto dir = gemini_skills_dir(home); dir && is_existing_file(*dir / name / "SKILL.md")) {
    return true;
  }
  // The skills repository is consulted only for the default home, so a skill found there does not
  // count as existing for any other home.
  if (uses_default_home(home)) {
    if (auto repo = skills_engine::skills_repo_path()) {
      return is_existing_file(*repo / "skills" / name / "SKILL.md");
    }
  }
  return false;
}

std::optional<std::string> rules_block_text(std::string_view current, std::string_view rule) {
  // An empty result means there is nothing to write. The search covers the whole text, so a rule
  // the user typed outside the marked block also counts as present.
  if (current.find(rule) != std::string_view::npos) return std::nullopt;
  const auto end = current.find(kRulesEndMarker);
  if (current.find(kRulesStartMarker) != std::string_view::npos && end != std::string_view::npos) {
    // The new rule goes directly before the end marker, which keeps earlier rules in their order
    // and leaves the text after the block untouched. Trimming first stops blank lines from piling
    // up with each insertion.
    std::string out(util::trim_unicode_whitespace_end(current.substr(0, end)));
    out += '\n';
    out += rule;
    out += '\n';
    out += current.substr(end);
    return out;
  }
  const auto trimmed = util::trim_unicode_whitespace_end(current);
  // With no complete marker pair, a new block is appended after the user's text; an empty or blank
  // file gets the block alone, without the heading.
  if (!trimmed.empty()) {
    return fmt::format("{}\n\n## Zorv Saved Rules & Guardrails\n{}\n{}\n{}\n", trimmed,
                       kRulesStartMarker, rule, kRulesEndMarker);
  }
  return fmt::format("{}\n{}\n{}\n", kRulesStartMarker, rule, kRulesEndMarker);
}

// The value is true when the file was changed and false when the rule was already there; failures
// come back as errors. The lock spans the read and the replacement, so two rules added at once
// through this function both survive.
Result<bool> write_suggested_rules_block(const fs::path& path, std::string_view rule) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(CoreError::io(ec, path.parent_path()));
  }
  std::lock_guard lock(core::home_file_lock(path));
  auto current = read_user_text(path);
  if (!current) return fail(current.error());
  // Rules files and decisions.md are pushed with the memory or read by every agent.
  const std::string safe_rule = redact::redact_secrets(rule);
  // The redacted rule is compared, not the raw one, because the redacted form is what the file
  // holds. A raw rule containing a secret would not be found and would be added again on each
  // call.
  auto next = rules_block_text(*current, safe_rule);
  if (!next) return false;
  if (auto s = replace_file(path, *next); !s) return fail(s.error());
  return true;
}

bool is_surfaceable(const retrieval::ImprovementSuggestion& s, std::int64_t now_secs) {
  if (s.confidence_pct < kMinSurfaceConfidence) return false;
  if (s.status != "pending" && s.status != "snoozed") return false;
  // A snooze holds only while its end time can be read and lies ahead. With a missing or
  // unreadable time, the item goes on to the checks below.
  if (s.status == "snoozed" && s.snoozed_until) {
    if (auto until = parse_time_seconds(*s.snoozed_until); until && now_secs < *until) {
      return false;
    }
  }
  if (!s.last_surfaced_at) return true;
  auto last = parse_time_seconds(*s.last_surfaced_at);
  if (!last) return true;
  // An item last shown at second 1000 is held back at 87399 and is due again at 87400. A last time
  // that is missing or cannot be read counts as not yet shown.
  return now_secs - *last >= kResurfaceSecs;
}

std::vector<retrieval::ImprovementSuggestion> relevant_suggestions_for_query(
    const core::HomeLayout& home, const std::optional<fs::path>& project_root,
    std::string_view query, std::size_t limit, bool mark) {
  // The caller can lower the number of results but not raise it above two.
  const std::size_t cap = std::min<std::size_t>(limit, 2);
  if (cap == 0 || util::trim_unicode_whitespace(query).empty()) return {};
  std::unordered_set<std::string> keywords;
  extract_suggestion_keywords(query, keywords);
  if (keywords.empty()) return {};
  std::optional<std::string> project;
  if (auto name = project_folder_name(project_root)) project = util::ascii_lower(*name);
  static const std::unordered_set<std::string_view> meta = {
      "mcp", "learn", "recipe", "suggest", "improve", "lessons", "suggestions"};
  const bool meta_intent =
      std::ranges::any_of(keywords, [](const std::string& k) { return meta.contains(k); });
  // The clock is read once, so both selection passes of a marking call judge the items against the
  // same moment.
  const std::int64_t now_secs = unix_now_seconds();
  const std::string now_text = utc_now_text();

  // Returns positions rather than records, so the same selection serves the read-only snapshot and
  // the editable list loaded under the lock.
  auto pick = [&](const std::vector<retrieval::ImprovementSuggestion>& list) {
    struct Kept {
      std::size_t index;
      std::uint64_t score;
    };
    std::vector<Kept> kept;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const auto& s = list[i];
      if (!is_surfaceable(s, now_secs)) continue;
      std::string tags;
      for (std::size_t t = 0; t < s.tags.size(); ++t) {
        if (t) tags += ' ';
        tags += s.tags[t];
      }
      const auto hay =
          util::ascii_lower(fmt::format("{} {} {} {}", s.title, s.rationale, s.category, tags));
      std::uint64_t hits = 0;
      for (const auto& k : keywords) {
        if (hay.find(k) != std::string::npos) ++hits;
      }
      const bool project_match =
          project && s.project_scope && util::ascii_iequals(*project, *s.project_scope);
      // A matching project is not enough by itself: without a keyword hit, the query must also
      // contain one of the meta words.
      if (hits == 0 && !(meta_intent && project_match)) continue;
      // The project bonus is smaller than one hit, so it decides only between equal hit counts:
      // two hits in the project score 25, three hits elsewhere score 30.
      kept.push_back({i, 10 * hits + (project_match ? 5 : 0)});
    }
    std::ranges::stable_sort(kept, [&](const Kept& a, const Kept& b) {
      if (a.score != b.score) return a.score > b.score;
      return list[a.index].confidence_pct > list[b.index].confidence_pct;
    });
    if (kept.size() > cap) kept.resize(cap);
    return kept;
  };

  if (!mark) {
    const auto list = suggestions_snapshot(home);
    std::vector<retrieval::ImprovementSuggestion> out;
    for (const auto& k : pick(*list)) out.push_back((*list)[k.index]);
    return out;
  }
  // Marking is a change of the store: a quick look without the lock first, so that the common
  // query that surfaces nothing never waits for another writer.
  if (pick(*suggestions_snapshot(home)).empty()) return {};
  std::lock_guard lock(core::home_file_lock(suggestions_json_path(home)));
  auto list = load_suggestions(home);
  std::vector<retrieval::ImprovementSuggestion> out;
  // Selection runs again on the freshly loaded list, because another writer may have changed or
  // shown an item since the unlocked look.
  for (const auto& k : pick(list)) {
    auto& s = list[k.index];
    s.last_surfaced_at = now_text;
    // A snoozed item gets this far only when its snooze no longer holds, so it returns to pending
    // and the old end time is cleared.
    if (s.status == "snoozed") {
      s.status = "pending";
      s.snoozed_until.reset();
    }
    out.push_back(s);
  }
  // The result of the save is ignored on purpose of the flow: the suggestions are returned even if
  // the marks could not be stored, and they then remain due.
  if (!out.empty()) (void)save_suggestions(home, list);
  return out;
}

std::string render_suggestion_footer(const std::vector<retrieval::ImprovementSuggestion>& list) {
  if (list.empty()) return {};
  std::string out = "> 💡 **Zorv Auto-Suggest**";
  for (std::size_t i = 0; i < list.size() && i < 2; ++i) {
    const auto& s = list[i];
    // The middle label has two forms only: any surface mode other than "confirm_card" is shown as
    // "footer". An item without a target path shows the general folder instead.
    out += fmt::format("\n> - **[{} | {}% | {}]** `{}` — {} (Target: `{}` | ID: `{}`)", s.category,
                       static_cast<unsigned>(s.confidence_pct),
                       s.surface_mode == "confirm_card" ? "1-click confirm" : "footer", s.title,
                       s.rationale, s.target_path ? *s.target_path : "~/.zorv/", s.id);
  }
  out += "\n> *Reply `save <id>`, `snooze <id>` (7d), or `dismiss <id>`.*";
  return out;
}

}  // namespace zorv::learning
