/*
 * Changes the stored suggestions: snoozing, dismissing, adding a proposal and putting a known
 * lesson up for review again. Each operation takes the lock of the suggestions file, loads the
 * list, edits it in memory and saves it whole, so the lock has to span load and save or another
 * writer's change would be lost. Input is cleaned and ids are worked out before the lock is taken.
 * Suggestions are found by an id made from kind and title, which is what keeps a repeated request
 * from adding a second entry.
 */
#include "learning/lifecycle.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "core/home_file_lock.hpp"
#include "learning/learning_io.hpp"
#include "learning/lessons.hpp"
#include "learning/rule_notes.hpp"
#include "learning/surfacing.hpp"
#include "redact/sanitize.hpp"
#include "util/time.hpp"
#include "util/unicode_space.hpp"

namespace zorv::learning {

namespace fs = std::filesystem;

namespace {

std::string clean_text(std::string_view text) {
  return redact::sanitize_untrusted_text(util::trim_unicode_whitespace(text));
}

// Walks arrays and objects to any depth and rewrites the strings in place. Object keys, numbers
// and booleans stay as they are.
void sanitize_strings(Json& value) {
  if (value.is_string()) {
    value = redact::sanitize_untrusted_text(value.get<std::string>());
  } else if (value.is_array() || value.is_object()) {
    for (auto& v : value) sanitize_strings(v);
  }
}

// Sanitises the texts of a payload that are written into files when it is applied.
void sanitize_payload_texts(Json& payload) {
  if (!payload.is_object()) return;
  for (const char* key : {"content", "rule", "description", "raw_user_note"}) {
    if (auto it = payload.find(key); it != payload.end() && it->is_string()) {
      *it = redact::sanitize_untrusted_text(it->get<std::string>());
    }
  }
  // These two may hold nested lists or objects, so they are walked, while the keys above are
  // handled just when they are plain strings.
  for (const char* key : {"steps", "servers"}) {
    auto it = payload.find(key);
    if (it == payload.end()) continue;
    sanitize_strings(*it);
  }
}

}  // namespace

Result<std::optional<retrieval::ImprovementSuggestion>> snooze_suggestion(
    const core::HomeLayout& home, std::string_view id, std::optional<std::int64_t> days) {
  // The clamp comes before the multiplication, so a huge day count cannot overflow. 0 or -3 gives
  // 1 day (86400 s), 200 gives 90 days (7776000 s), and no value gives 604800 s.
  const std::int64_t length =
      days ? std::max<std::int64_t>(1, std::min<std::int64_t>(*days, 90)) * 86400 : 604800;
  const auto until =
      util::format_rfc3339(util::SysTime(std::chrono::seconds(unix_now_seconds() + length)));
  std::lock_guard lock(core::home_file_lock(suggestions_json_path(home)));
  auto list = load_suggestions_for_change(home);
  std::optional<retrieval::ImprovementSuggestion> changed;
  // No early exit: should several entries share the id, all of them change together.
  for (auto& s : list) {
    if (s.id != id) continue;
    s.status = "snoozed";
    s.snoozed_until = until;
    changed = s;
  }
  // Returns before the save, so an unknown id rewrites nothing.
  if (!changed) return std::optional<retrieval::ImprovementSuggestion>();
  if (auto saved = save_suggestions(home, list); !saved) return fail(saved.error());
  return changed;
}

Result<bool> dismiss_suggestion(const core::HomeLayout& home, std::string_view id) {
  std::lock_guard lock(core::home_file_lock(suggestions_json_path(home)));
  auto list = load_suggestions_for_change(home);
  bool found = false;
  for (auto& s : list) {
    if (s.id != id) continue;
    s.status = "dismissed";
    // A dismissed entry keeps no snooze deadline from an earlier state.
    s.snoozed_until.reset();
    found = true;
  }
  if (!found) return false;
  if (auto saved = save_suggestions(home, list); !saved) return fail(saved.error());
  return true;
}

Result<std::pair<retrieval::ImprovementSuggestion, bool>> propose_custom_suggestion(
    const core::HomeLayout& home, const std::optional<fs::path>& project_root,
    CustomSuggestionRequest request) {
  // Cleaned first, because the empty check, the slug and the id all build on this text; a title of
  // nothing but whitespace is refused.
  const std::string title = clean_text(request.title);
  if (title.empty()) return fail(CoreError::config("Suggestion title cannot be empty"));
  const std::string rationale = clean_text(request.rationale);
  std::string slug_source = title;
  if (request.payload.is_object()) {
    // A name given in the payload decides the slug and so the file name. The id still comes from
    // the title.
    if (auto it = request.payload.find("name"); it != request.payload.end() && it->is_string()) {
      slug_source = it->get<std::string>();
    }
  }
  const std::string slug = slugify_name(slug_source, 40);
  const std::string id = suggestion_id(request.kind, title);

  std::lock_guard lock(core::home_file_lock(suggestions_json_path(home)));
  auto list = load_suggestions_for_change(home);
  // A stored entry wins whatever its status: a repeated proposal does not revive a dismissed one,
  // and the new rationale and payload are discarded.
  if (auto it = std::ranges::find_if(list, [&](const auto& s) { return s.id == id; });
      it != list.end()) {
    return std::pair{*it, false};
  }
  using K = retrieval::SuggestionKind;
  // Just these three kinds are checked against what is already on disk; for other kinds `exists`
  // stays false.
  bool exists = false;
  if (request.kind == K::create_skill) {
    exists = skill_exists_in_roots(home, slug);
  } else if (request.kind == K::create_workflow) {
    exists = is_existing_file(home.workflows_dir() / fmt::format("{}.md", slug));
  } else if (request.kind == K::save_mcp_chain) {
    exists = is_existing_file(home.recipes_dir() / fmt::format("{}.json", slug));
  }
  if (exists) {
    return fail(CoreError::config(
        fmt::format("Artifact '{}' already exists for {}", slug, kind_type_name(request.kind))));
  }
  retrieval::ImprovementSuggestion s;
  s.id = id;
  s.kind = request.kind;
  s.category = std::string(kind_category(request.kind));
  s.title = title;
  s.rationale = rationale;
  // Keeps the value within 1 to 100: 0 becomes 1 and 250 becomes 100.
  s.confidence_pct =
      request.confidence_pct == 0 ? 1 : std::min<std::uint8_t>(request.confidence_pct, 100);
  // Anything but an object becomes an empty one, since the keys set below need an object. The
  // request's payload was read for the slug earlier and may be moved from now on.
  s.payload = request.payload.is_object() ? std::move(request.payload) : Json::object();
  sanitize_payload_texts(s.payload);
  s.payload["custom_proposal"] = true;
  if (!s.payload.contains("name")) s.payload["name"] = slug;
  if (request.project_scope) {
    s.project_scope = request.project_scope;
  } else {
    s.project_scope = project_folder_name(project_root);
  }
  if (request.target_path) {
    s.target_path = redact::sanitize_untrusted_text(*request.target_path);
  } else {
    s.target_path = suggestion_target_path(home, request.kind, slug, project_root);
  }
  if (!request.tags.empty()) {
    s.tags = std::move(request.tags);
  } else {
    std::unordered_set<std::string> keys;
    extract_suggestion_keywords(title + " " + rationale, keys);
    // The set has no fixed order; sorting makes the same text store the same tags.
    s.tags.assign(keys.begin(), keys.end());
    std::ranges::sort(s.tags);
  }
  s.status = "pending";
  s.created_at = utc_now_text();
  // Uses the confidence after it was limited, so it must follow that assignment.
  s.surface_mode = surface_mode_for(s.kind, s.confidence_pct);
  // A copy goes into the list because `s` itself is returned after the save.
  list.push_back(s);
  if (auto saved = save_suggestions(home, list); !saved) return fail(saved.error());
  return std::pair{std::move(s), true};
}

Result<retrieval::ImprovementSuggestion> reopen_guardrail(const core::HomeLayout& home,
                                                          std::string_view lesson_id) {
  // `lesson` points into this local copy, which must live until the last use below.
  const auto lessons = load_lessons(home);
  auto lesson =
      std::ranges::find_if(lessons, [&](const LessonRecord& l) { return l.id == lesson_id; });
  if (lesson == lessons.end()) {
    return fail(
        CoreError::config(fmt::format("Guardrail '{}' not found in lessons.json", lesson_id)));
  }
  // The id uses the bare lesson title, without the `Review Guardrail:` prefix given below, so
  // reopening the same lesson again finds the entry made the first time.
  const std::string id = suggestion_id(retrieval::SuggestionKind::add_guardrail, lesson->title);
  const auto rule =
      compile_precision_rule(lesson->prevention_rule, std::string_view(lesson->title));
  Json payload{{"lesson_id", lesson->id},
               {"archetype", std::string(archetype_name(lesson->archetype))},
               {"cause", lesson->root_cause},
               {"rule", lesson->prevention_rule},
               {"do_rule", rule.do_rule},
               {"do_not_rule", rule.do_not_rule},
               {"seen_count", lesson->seen_count},
               {"severity", lesson->severity},
               {"evidence_source", lesson->evidence_source},
               {"reopened_for_review", true}};
  const std::string rationale = fmt::format(
      "Re-opened guardrail (seen {}x, Sev {}/5) — Cause: {} | Rule: {}", lesson->seen_count,
      static_cast<unsigned>(lesson->severity), lesson->root_cause, lesson->prevention_rule);

  std::lock_guard lock(core::home_file_lock(suggestions_json_path(home)));
  auto list = load_suggestions_for_change(home);
  if (auto it = std::ranges::find_if(list, [&](const auto& s) { return s.id == id; });
      it != list.end()) {
    // An entry that was snoozed or dismissed becomes pending again with fresh lesson data, and its
    // surfacing time is cleared. Its title, tags, confidence and creation time stay as stored.
    it->status = "pending";
    it->snoozed_until.reset();
    it->last_surfaced_at.reset();
    it->payload = std::move(payload);
    it->rationale = rationale;
    auto copy = *it;
    if (auto saved = save_suggestions(home, list); !saved) return fail(saved.error());
    return copy;
  }
  retrieval::ImprovementSuggestion s;
  s.id = id;
  s.kind = retrieval::SuggestionKind::add_guardrail;
  s.category = "guardrail";
  s.title = fmt::format("Review Guardrail: {}", lesson->title);
  s.rationale = rationale;
  s.target_path = path_text(lessons_md_path(home));
  s.payload = std::move(payload);
  s.confidence_pct = 92;
  s.status = "pending";
  s.created_at = utc_now_text();
  // Set directly, not through `surface_mode_for` as for a proposal.
  s.surface_mode = "confirm_card";
  s.tags = lesson->keywords;
  list.push_back(s);
  if (auto saved = save_suggestions(home, list); !saved) return fail(saved.error());
  return s;
}

}  // namespace zorv::learning
