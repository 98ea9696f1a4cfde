/*
 * Builds a new suggestion list from the current inputs and merges it with the stored one. An id
 * comes from a kind and a key text, so a suggestion built again finds its stored predecessor,
 * takes over its status and times, and removes it from the map of stored entries. What is left in
 * that map had no source this time and is kept or dropped by kind, origin and status. The store's
 * lock is held from the load to the save, so a change made in between cannot be lost.
 */
#include "learning/generation.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <set>

#include "core/home_file_lock.hpp"
#include "learning/learning_io.hpp"
#include "learning/lessons.hpp"
#include "learning/surfacing.hpp"
#include "models/download/model_download.hpp"
#include "models/inventory/installed_models.hpp"
#include "models/model_config.hpp"
#include "skills_engine/external_bridge.hpp"
#include "util/text.hpp"

namespace zorv::learning {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kHeavyModelBytes = 21'474'836'480ULL;

struct Carried {
  std::string status = "pending";
  std::optional<std::string> last_surfaced_at;
  std::optional<std::string> snoozed_until;
};

// Wakes a snoozed suggestion once its time is reached, the exact second included: snoozed until
// 100, it is pending again at 100 but not at 99. A missing or unreadable time leaves it snoozed.
void snooze_check(std::string& status, std::optional<std::string>& snoozed_until,
                  std::int64_t now_secs) {
  if (status != "snoozed" || !snoozed_until) return;
  auto until = parse_time_seconds(*snoozed_until);
  if (until && now_secs >= *until) {
    status = "pending";
    snoozed_until.reset();
  }
}

// Working state of one refresh. The time is taken once, so the suggestions of a run share one
// creation time and are judged against the same instant.
struct Run {
  std::string now_text;
  std::int64_t now_secs = 0;
  std::optional<std::string> scope;
  std::map<std::string, retrieval::ImprovementSuggestion> stored;
  std::vector<retrieval::ImprovementSuggestion> generated;
  std::set<std::string> generated_ids;

  // Erases the entry it finds, so that after generation `stored` holds just the suggestions that
  // were not built again. An unknown id gets the defaults: pending, with no times.
  Carried take_stored_state(const std::string& id) {
    Carried c;
    auto it = stored.find(id);
    if (it == stored.end()) return c;
    c.status = it->second.status;
    c.last_surfaced_at = it->second.last_surfaced_at;
    c.snoozed_until = it->second.snoozed_until;
    stored.erase(it);
    snooze_check(c.status, c.snoozed_until, now_secs);
    return c;
  }

  // Carries over the status, the last surfacing and the snooze time; the other fields, the
  // creation time among them, are set anew. A change in `id_key` gives another id and so cuts the
  // link to the earlier decision.
  void generate(retrieval::SuggestionKind kind, std::string_view id_key, std::string title,
                std::string rationale, std::uint8_t confidence, std::string category,
                std::string surface_mode, std::optional<std::string> target, Json payload,
                std::vector<std::string> tags, std::optional<std::string> project_scope) {
    retrieval::ImprovementSuggestion s;
    s.id = suggestion_id(kind, id_key);
    auto carried = take_stored_state(s.id);
    s.kind = kind;
    s.category = std::move(category);
    s.title = std::move(title);
    s.rationale = std::move(rationale);
    s.target_path = std::move(target);
    s.payload = std::move(payload);
    s.confidence_pct = confidence;
    s.status = std::move(carried.status);
    s.created_at = now_text;
    s.surface_mode = std::move(surface_mode);
    s.last_surfaced_at = std::move(carried.last_surfaced_at);
    s.snoozed_until = std::move(carried.snoozed_until);
    s.project_scope = std::move(project_scope);
    s.tags = std::move(tags);
    generated_ids.insert(s.id);
    generated.push_back(std::move(s));
  }
};

// Scores a skill with one point for a keyword found in its name or description and three when the
// lesson's title contains its name; two points are needed. With the title "Docker build fails" and
// the keywords "docker" and "cache", a skill "docker" described as "clean the cache" gets 2 + 3 =
// 5. Keywords are compared as stored with lower-cased text, so they must be lower case to match.
// On a tie the later skill wins. The result points into `skills` and is valid as long as that
// vector is unchanged.
const skills_engine::ExternalSkillEntry* best_matching_skill(
    const LessonRecord& lesson, const std::vector<skills_engine::ExternalSkillEntry>& skills) {
  const auto title = util::ascii_lower(lesson.title);
  const skills_engine::ExternalSkillEntry* best = nullptr;
  std::uint64_t best_score = 0;
  for (const auto& skill : skills) {
    const auto name = util::ascii_lower(skill.name);
    const auto desc = util::ascii_lower(skill.description);
    std::uint64_t score = 0;
    for (const auto& k : lesson.keywords) {
      if (k.size() < 4) continue;
      if (name.find(k) != std::string::npos || desc.find(k) != std::string::npos) ++score;
    }
    if (title.find(name) != std::string::npos) score += 3;
    if (score >= 2 && score >= best_score) {
      best = &skill;
      best_score = score;
    }
  }
  return best;
}

}  // namespace

Result<std::vector<retrieval::ImprovementSuggestion>> refresh_suggestions(
    const core::HomeLayout& home, const std::optional<fs::path>& project_root) {
  Run run;
  run.now_text = utc_now_text();
  run.now_secs = unix_now_seconds();
  run.scope = project_folder_name(project_root);

  // The inputs outside the store are read before taking the store's lock, so that a slow
  // model folder or skills repository never holds up the writers of the suggestions.
  const auto lessons = load_lessons(home);
  std::vector<skills_engine::ExternalSkillEntry> external;
  // With another home the list stays empty, so no skill upgrades are suggested there.
  if (uses_default_home(home)) {
    if (auto repo = skills_engine::skills_repo_path())
      external = skills_engine::discover_external_skills(*repo);
  }
  models::ModelConfig config;
  if (auto loaded = models::load_model_config(home)) {
    config = std::move(*loaded);
  }
  const auto installed = models::scan_installed_models(home, config);
  std::error_code ec;
  const bool git_ok = fs::exists(fs::symlink_status(home.root() / ".gitignore", ec)) &&
                      fs::exists(fs::symlink_status(home.root() / ".gitattributes", ec));

  std::lock_guard lock(core::home_file_lock(suggestions_json_path(home)));
  for (auto& s : load_suggestions_for_change(home)) run.stored.insert_or_assign(s.id, std::move(s));

  using K = retrieval::SuggestionKind;
  for (const auto& lesson : lessons) {
    if (lesson.seen_count < 2) continue;
    if (const auto* skill = best_matching_skill(lesson, external)) {
      auto title = fmt::format("Upgrade skill '{}' with learned guardrail", skill->name);
      // The lesson's id is part of the key because two lessons may match the same skill and would
      // otherwise share a title and an id.
      auto key = fmt::format("{}:{}", title, lesson.id);
      run.generate(K::upgrade_skill, key, std::move(title),
                   fmt::format("Lesson '{}' occurred {}x. Append prevention rule to {}.",
                               lesson.title, lesson.seen_count, skill->skill_md_path),
                   91, "skill", "confirm_card", skill->skill_md_path,
                   Json{{"skill_name", skill->name},
                        {"skill_md_path", skill->skill_md_path},
                        {"rule", lesson.prevention_rule}},
                   lesson.keywords, run.scope);
      continue;
    }
    const auto slug = slugify_name(lesson.title, 36);
    // Once the skill exists, its suggestion is no longer built, and a stored one that is still
    // pending drops out in the final loop.
    if (skill_exists_in_roots(home, slug)) continue;
    auto title = fmt::format("Save workflow skill: {}", lesson.title);
    // A copy, because `title` is moved from in the same call that reads the key.
    const std::string key = title;
    run.generate(
        K::create_skill, key, std::move(title),
        fmt::format("Pattern seen {}x ({}). Saving a SKILL.md prevents repeating this error.",
                    lesson.seen_count, lesson.root_cause),
        90, "skill", "confirm_card",
        suggestion_target_path(home, K::create_skill, slug, project_root),
        Json{{"name", slug},
             {"description", lesson.title},
             {"steps", Json::array({lesson.root_cause, lesson.prevention_rule})}},
        lesson.keywords, run.scope);
  }

  const models::InstalledModelInfo* active = nullptr;
  for (const auto& m : installed) {
    if (m.is_active) {
      active = &m;
      break;
    }
  }
  if (active && active->actual_bytes > kHeavyModelBytes) {
    const models::InstalledModelInfo* lighter = nullptr;
    for (const auto& m : installed) {
      // Takes the first match in the scan's order, not the smallest: with a 30 GB model active and
      // 25 GB and 4 GB ones listed in that order, the 25 GB one is proposed.
      if (!m.is_active && m.complete && m.actual_bytes < active->actual_bytes) {
        lighter = &m;
        break;
      }
    }
    if (lighter) {
      auto title = fmt::format(
          "Switch active model from {} ({}) to lighter {} ({}) for instant queries", active->name,
          active->actual_size_display, lighter->name, lighter->actual_size_display);
      const std::string key = title;
      run.generate(K::model_optimization, key, std::move(title),
                   "Heavy 8B weights increase cold query latency and RAM pressure; switching to a "
                   "smaller local model keeps vector search fast.",
                   92, "optimization", "confirm_card", lighter->path,
                   Json{{"action", "activate_model"}, {"path", lighter->path}},
                   {"model", "performance", "ram"}, std::nullopt);
    } else {
      auto title = fmt::format(
          "Switch active {} ({}) to InstantLight (0 GB RAM) when on battery/light tasks",
          active->name, active->actual_size_display);
      const std::string key = title;
      run.generate(K::model_optimization, key, std::move(title),
                   "Deactivating heavy local weights frees 30+ GB RAM while SQLite FTS5 stays "
                   "100% active.",
                   86, "optimization", "footer", std::nullopt,
                   Json{{"action", "deactivate_instant_light"}}, {"model", "battery"},
                   std::nullopt);
    }
  }
  for (const auto& m : installed) {
    // A folder still being downloaded is incomplete only until its download ends.
    if (m.complete || models::is_download_active(fs::path(m.path))) continue;
    // The size shown is part of the key, so a folder whose displayed size changes gets a new
    // suggestion, and a dismissal of the earlier one does not cover it.
    auto title = fmt::format("Repair or remove incomplete model folder '{}' ({})", m.name,
                             m.actual_size_display);
    const std::string key = title;
    run.generate(K::guardrail_check, key, std::move(title),
                 "Folder contains tokenizer/config metadata without ONNX or GGUF weights.", 94,
                 "guardrail", "confirm_card", m.path,
                 Json{{"action", "cleanup_incomplete_model"}, {"model_path", m.path}},
                 {"model", "repair"}, std::nullopt);
  }
  if (!git_ok) {
    const std::string title = "Apply .gitignore + Git LFS rules to ~/.zorv/ memory repository";
    run.generate(K::git_hygiene, title, title,
                 "Excludes SQLite .db/WAL caches, multi-GB models, certs, and secrets while "
                 "keeping 100% of portable Markdown memories & LFS media safe in Git.",
                 96, "optimization", "confirm_card", path_text(home.root() / ".gitignore"),
                 Json{{"action", "apply_git_hygiene"}}, {"git", "hygiene"}, std::nullopt);
  }
  if (std::holds_alternative<models::InstantLight>(config.mode) && !lessons.empty()) {
    const auto& l = lessons.front();
    // The title is fixed and serves as the key, so the id stays the same when another lesson moves
    // to the front: the text is replaced, while a dismissal or snooze still holds.
    const std::string title = "Promote highest-severity lesson into persistent project decisions";
    run.generate(K::update_memory_rule, title, title, l.prevention_rule, 89, "rule", "footer",
                 path_text(home.memory_dir() / "decisions.md"),
                 Json{{"topic", "learned_guardrail"},
                      {"content",
                       fmt::format("- **{}**: {} ({})", l.title, l.prevention_rule, l.root_cause)}},
                 l.keywords, run.scope);
  }

  for (auto& [id, s] : run.stored) {
    if (run.generated_ids.contains(id)) continue;
    // This function does not build these four kinds, so their absence from the new list says
    // nothing about them, and they are kept whatever their status.
    const bool other_parts = s.kind == K::create_workflow || s.kind == K::save_mcp_chain ||
                             s.kind == K::update_global_rule || s.kind == K::add_guardrail;
    // `contains` comes before the index, since indexing a missing key of a mutable object would
    // add it to the payload.
    const bool custom = s.payload.is_object() && s.payload.contains("custom_proposal") &&
                        s.payload["custom_proposal"] == Json(true);
    if (other_parts || custom || s.status == "snoozed") {
      // A snooze that ends here is saved as pending. If a later refresh still finds no source for
      // it, and it is neither custom nor one of the four kinds, it is dropped then.
      snooze_check(s.status, s.snoozed_until, run.now_secs);
      run.generated.push_back(std::move(s));
    } else if (s.status == "dismissed") {
      // Kept although its source is gone, so that the dismissal still applies if the source
      // returns. Leftovers with other statuses, such as pending, end here.
      run.generated.push_back(std::move(s));
    }
  }
  if (auto saved = save_suggestions(home, run.generated); !saved) return fail(saved.error());
  return std::move(run.generated);
}

}  // namespace zorv::learning
