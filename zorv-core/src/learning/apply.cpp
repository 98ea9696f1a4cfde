#include "learning/apply.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "core/contained_path.hpp"
#include "core/home_file_lock.hpp"
#include "core/home_layout.hpp"
#include "core/ids.hpp"
#include "learning/indexer_services.hpp"
#include "learning/learning_io.hpp"
#include "learning/lessons.hpp"
#include "learning/surfacing.hpp"
#include "models/inventory/installed_models.hpp"
#include "models/runtime_state/model_switch.hpp"
#include "platform/confined_file.hpp"
#include "projects/catalog.hpp"
#include "redact/sanitize.hpp"
#include "skills_engine/external_bridge.hpp"
#include "skills_engine/synthesize.hpp"
#include "storage/indexing/indexer.hpp"
#include "storage/shared_db.hpp"
#include "util/database_files.hpp"
#include "util/files.hpp"

namespace zorv::learning {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> payload_text(const retrieval::ImprovementSuggestion& s,
                                        const char* key) {
  if (!s.payload.is_object()) return std::nullopt;
  auto it = s.payload.find(key);
  if (it == s.payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Json payload_copied(const retrieval::ImprovementSuggestion& s, const char* key) {
  if (!s.payload.is_object()) return Json::array();
  auto it = s.payload.find(key);
  return it == s.payload.end() ? Json::array() : *it;
}

std::vector<std::string> step_list(const retrieval::ImprovementSuggestion& s) {
  std::vector<std::string> steps;
  if (s.payload.is_object()) {
    if (auto it = s.payload.find("steps"); it != s.payload.end() && it->is_array()) {
      for (const auto& v : *it) {
        if (v.is_string()) steps.push_back(v.get<std::string>());
      }
    }
  }
  if (steps.empty()) steps.push_back(s.rationale);
  return steps;
}

std::string slug_of(const retrieval::ImprovementSuggestion& s) {
  return slugify_name(payload_text(s, "name").value_or(s.title), 40);
}

void reindex_quietly(const core::HomeLayout& home, storage::DbRouter& router) {
  (void)storage::reindex_memory_files(home, router, core::kBuiltInAgentId, std::nullopt, false,
                                      memory_indexer_services());
}

bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec1, ec2;
  const auto ca = fs::weakly_canonical(a, ec1);
  const auto cb = fs::weakly_canonical(b, ec2);
  return !ec1 && !ec2 && ca == cb;
}

// A memory rule goes into a project's rules file only for a project this service knows: one
// the scan catalogued or one the user added in the window, which only the registry holds.
Status check_known_project(const core::HomeLayout& home, storage::DbRouter& router,
                           const fs::path& root, const std::optional<fs::path>& default_root) {
  if (default_root && same_folder(root, *default_root)) return {};
  if (auto rows = projects::list_project_catalog(home, std::nullopt)) {
    for (const auto& row : *rows) {
      if (same_folder(root, fs::path(row.root_path))) return {};
    }
  }
  if (auto shared = router.get_shared_store()) {
    if (auto rows = storage::list_registered_projects(*(*shared)->store)) {
      for (const auto& row : *rows) {
        if (same_folder(root, fs::path(row.root_path))) return {};
      }
    }
  }
  return fail(CoreError::config(
      fmt::format("Project root '{}' is not a registered project", path_text(root))));
}

Status apply_create_skill(const core::HomeLayout& home, storage::DbRouter& router,
                          retrieval::ImprovementSuggestion& s) {
  skills_engine::SkillSynthesisRequest req;
  req.name = slug_of(s);
  req.description = payload_text(s, "description").value_or(s.title);
  req.steps = step_list(s);
  req.agent_id = std::string(core::kBuiltInAgentId);
  auto made = skills_engine::synthesize_skill(home, router, std::move(req));
  if (!made) return fail(made.error());
  auto dir = gemini_skills_dir(home);
  if (!dir) {
    s.target_path = made->skill_md_path;
    return {};
  }
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return fail(CoreError::io(ec, *dir));
  auto folder = core::resolve_contained_path(*dir, made->skill_name);
  if (!folder) return fail(folder.error());
  fs::create_directories(*folder, ec);
  if (ec) return fail(CoreError::io(ec, *folder));
  const auto dest = *folder / "SKILL.md";
  if (!fs::exists(fs::symlink_status(dest, ec))) {
    if (auto copied = util::copy_file(made->skill_md_path, dest, false); !copied) return copied;
  }
  s.target_path = path_text(dest);
  return {};
}

Status apply_upgrade_skill(const core::HomeLayout& home,
                           const retrieval::ImprovementSuggestion& s) {
  auto path = payload_text(s, "skill_md_path");
  auto rule = payload_text(s, "rule");
  if (!path || !rule) return {};
  std::vector<fs::path> roots{home.skills_dir()};
  if (auto dir = gemini_skills_dir(home)) roots.push_back(*dir);
  if (auto repo = skills_engine::skills_repo_path()) roots.push_back(*repo);
  std::optional<fs::path> file;
  for (const auto& root : roots) {
    if (auto resolved = core::resolve_contained_path(root, *path)) {
      file = *resolved;
      break;
    }
  }
  if (!file || !is_existing_file(*file)) {
    return fail(CoreError::path_containment(home.skills_dir(), *path));
  }
  std::lock_guard lock(core::home_file_lock(*file));
  auto text = read_user_text(*file);
  if (!text) return fail(text.error());
  if (text->find(*rule) != std::string::npos) return {};
  *text += fmt::format("\n\n<!-- Zorv Guardrail -->\n- {}\n", *rule);
  return replace_file(*file, *text);
}

Status apply_create_workflow(const core::HomeLayout& home, retrieval::ImprovementSuggestion& s) {
  const auto dir = home.workflows_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(CoreError::io(ec, dir));
  auto file = core::resolve_contained_path(dir, fmt::format("{}.md", slug_of(s)));
  if (!file) return fail(file.error());
  std::string description = s.title;
  std::ranges::replace(description, '\n', ' ');
  std::string text = fmt::format("---\ndescription: {}\n---\n\n# Workflow: {}\n\n## Steps\n",
                                 description, s.title);
  std::size_t n = 0;
  for (const auto& step : step_list(s)) {
    text += fmt::format("{}. {}\n", ++n, redact::sanitize_untrusted_text(step));
  }
  if (auto w = replace_file(*file, text); !w) return w;
  s.target_path = path_text(*file);
  return {};
}

Status apply_save_mcp_chain(const core::HomeLayout& home, retrieval::ImprovementSuggestion& s) {
  const auto dir = home.recipes_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(CoreError::io(ec, dir));
  const auto slug = slug_of(s);
  auto file = core::resolve_contained_path(dir, fmt::format("{}.json", slug));
  if (!file) return fail(file.error());
  const Json chain{{"name", slug},
                   {"rationale", s.rationale},
                   {"saved_at", utc_now_text()},
                   {"servers", payload_copied(s, "servers")},
                   {"steps", payload_copied(s, "steps")},
                   {"title", s.title}};
  if (auto w = replace_file(*file, pretty_json_line(to_ordered(chain))); !w) return w;
  s.target_path = path_text(*file);
  return {};
}

std::string rule_content(const retrieval::ImprovementSuggestion& s) {
  return payload_text(s, "content").value_or(fmt::format("- **{}**: {}", s.title, s.rationale));
}

// The project's `.agents/AGENTS.md` as a path with no link left in it, when it is an existing
// file; nothing when it is missing or no file. A link (the file's or its folder's) that leads
// out of the project is refused, so a rule is never written, nor a lock file made, outside it.
Result<std::optional<fs::path>> project_rules_file(const fs::path& project) {
  const auto agents = project / ".agents" / "AGENTS.md";
  if (!is_existing_file(agents)) return std::optional<fs::path>();
  std::error_code ec;
  const auto root = fs::canonical(project, ec);
  if (ec) return fail(CoreError::io(ec, project));
  const auto target = fs::canonical(agents, ec);
  if (ec) return fail(CoreError::io(ec, agents));
  const auto inside = target.lexically_relative(root);
  if (inside.empty() || *inside.begin() == "..") {
    return fail(CoreError::config(
        fmt::format("Rule file '{}' is a link to '{}' outside the project '{}'; it was not written",
                    path_text(agents), path_text(target), path_text(root))));
  }
  return std::optional<fs::path>(target);
}

// `file` is the rules file with no link left in its path (`project_rules_file`). It is read
// through its folder held open and replaced through the confined writer, both reached down
// from the project's own folder without following a link, so a folder swapped for a link
// since the path was resolved cannot take the rule, or the file's text, out of the project.
Result<bool> write_project_rules_block(const fs::path& project, const fs::path& file,
                                       std::string_view rule) {
  std::error_code ec;
  const auto root = fs::canonical(project, ec);
  if (ec) return fail(CoreError::io(ec, project));
  const auto inside = file.lexically_relative(root);
  auto folder = platform::ConfinedFolder::open(root, inside.parent_path(), false);
  if (!folder) return fail(folder.error());
  // The folder held open is the lock: a lock file made by path could itself land outside.
  if (auto locked = folder->lock(); !locked) return fail(locked.error());
  const fs::path held = folder->entry(file.filename().native());
  if (!fs::is_regular_file(fs::symlink_status(held, ec))) {
    return fail(CoreError::config(fmt::format(
        "Refusing to write through the link or non-regular file '{}'", path_text(file))));
  }
  auto current = read_user_text(held);
  if (!current) return fail(current.error());
  auto next = rules_block_text(*current, rule);
  if (!next) return false;
  if (auto w = platform::write_file_confined_path(root, inside, *next); !w) return fail(w.error());
  return true;
}

Status apply_update_memory_rule(const core::HomeLayout& home, storage::DbRouter& router,
                                retrieval::ImprovementSuggestion& s,
                                const std::optional<fs::path>& default_root) {
  // decisions.md is pushed with the memory.
  const auto content = redact::redact_secrets(rule_content(s));
  const auto project = payload_text(s, "project_root");
  const bool to_project =
      project && payload_text(s, "target") == std::optional<std::string>("agents_md");
  if (to_project) {
    if (auto known = check_known_project(home, router, *project, default_root); !known)
      return known;
  }
  const auto decisions = home.memory_dir() / "decisions.md";
  bool written = false;
  {
    std::lock_guard lock(core::home_file_lock(decisions));
    auto text = read_user_text(decisions);
    if (!text) return fail(text.error());
    if (text->find(content) == std::string::npos) {
      if (!text->empty() && text->back() != '\n') *text += '\n';
      *text += fmt::format("\n{}\n", content);
      if (auto w = replace_file(decisions, *text); !w) return w;
      written = true;
    }
  }
  if (written) reindex_quietly(home, router);
  if (to_project) {
    auto agents = project_rules_file(fs::path(*project));
    if (!agents) return fail(agents.error());
    if (*agents) {
      auto w = write_project_rules_block(fs::path(*project), **agents, content);
      if (!w) return fail(w.error());
      s.target_path = path_text(**agents);
    }
  }
  return {};
}

Status apply_add_guardrail(const core::HomeLayout& home, storage::DbRouter& router,
                           retrieval::ImprovementSuggestion& s) {
  const auto rule = payload_text(s, "rule").value_or(s.rationale);
  const auto cause = payload_text(s, "root_cause").value_or(s.title);
  const auto id = fmt::format("guardrail:{}", s.id);
  bool saved = false;
  {
    std::lock_guard lock(core::home_file_lock(lessons_json_path(home)));
    auto lessons = load_lessons_for_change(home);
    if (std::ranges::none_of(lessons, [&](const LessonRecord& l) { return l.id == id; })) {
      const auto now = utc_now_text();
      LessonRecord l;
      l.id = id;
      l.archetype = LessonArchetype::verification_gap;
      l.title = s.title;
      l.symptom = s.rationale;
      l.root_cause = cause;
      l.prevention_rule = rule;
      l.evidence_source = s.target_path.value_or("vovoreroder:approved_guardrail");
      l.seen_count = 1;
      l.severity = 4;
      l.keywords = s.tags;
      l.first_seen = now;
      l.last_seen = now;
      lessons.insert(lessons.begin(), std::move(l));
      if (auto w = save_lessons(home, lessons); !w) return w;
      saved = true;
    }
  }
  if (saved) reindex_quietly(home, router);
  s.target_path = path_text(lessons_md_path(home));
  return {};
}

// A model path from a suggestion must name a folder below the home's models folder.
Result<fs::path> contained_model_path(const core::HomeLayout& home, const std::string& path) {
  auto refused = [&] {
    return fail(CoreError::config(
        fmt::format("Model path '{}' is not inside {}", path, path_text(home.models_dir()))));
  };
  auto resolved = core::resolve_contained_path(home.models_dir(), path);
  if (!resolved) return refused();
  std::error_code ec;
  if (fs::weakly_canonical(home.models_dir(), ec) == *resolved) return refused();
  return *resolved;
}

Status apply_model_optimization(const core::HomeLayout& home,
                                const retrieval::ImprovementSuggestion& s) {
  if (payload_text(s, "action") == std::optional<std::string>("activate_model")) {
    auto path = payload_text(s, "path");
    if (!path) return {};
    auto folder = contained_model_path(home, *path);
    if (!folder) return fail(folder.error());
    auto done = models::activate_installed_model(home, *folder);
    if (!done) return fail(done.error());
    return {};
  }
  auto done = models::deactivate_active_model(home);
  if (!done) return fail(done.error());
  return {};
}

Status apply_guardrail_check(const core::HomeLayout& home,
                             const retrieval::ImprovementSuggestion& s) {
  if (auto path = payload_text(s, "model_path")) {
    if (models::delete_installed_model(home, *path)) return {};
  }
  auto w = write_suggested_rules_block(
      home.memory_dir() / "decisions.md",
      fmt::format("- **[GuardrailCheck]** {} — {}", s.title, s.rationale));
  if (!w) return fail(w.error());
  return {};
}

}  // namespace

Result<retrieval::ImprovementSuggestion> apply_suggestion(
    const core::HomeLayout& home, storage::DbRouter& router, std::string_view id,
    const std::optional<fs::path>& default_project_root, const OutwardServices& outward) {
  const auto list = load_suggestions(home);
  auto found = std::ranges::find_if(list, [&](const auto& s) { return s.id == id; });
  if (found == list.end()) {
    return fail(CoreError::config(fmt::format("Unknown suggestion id: {}", id)));
  }
  retrieval::ImprovementSuggestion s = *found;
  using K = retrieval::SuggestionKind;
  Status done;
  switch (s.kind) {
    case K::create_skill:
      done = apply_create_skill(home, router, s);
      break;
    case K::upgrade_skill:
      done = apply_upgrade_skill(home, s);
      break;
    case K::create_workflow:
      done = apply_create_workflow(home, s);
      break;
    case K::save_mcp_chain:
      done = apply_save_mcp_chain(home, s);
      break;
    case K::update_memory_rule:
      done = apply_update_memory_rule(home, router, s, default_project_root);
      break;
    case K::update_global_rule: {
      const auto file = global_rules_file(home);
      auto w = write_suggested_rules_block(file, rule_content(s));
      if (!w) {
        done = fail(w.error());
      } else {
        s.target_path = path_text(file);
      }
      break;
    }
    case K::add_guardrail:
      done = apply_add_guardrail(home, router, s);
      break;
    case K::model_optimization:
      done = apply_model_optimization(home, s);
      break;
    case K::git_hygiene:
      done = outward.audit_or_optimize_git_memory
                 ? outward.audit_or_optimize_git_memory(home, true)
                 : default_outward_services().audit_or_optimize_git_memory(home, true);
      break;
    case K::guardrail_check:
      done = apply_guardrail_check(home, s);
      break;
  }
  if (!done) return fail(done.error());

  // The kind's work ran without the store's lock; the mark is made on the list as it is now,
  // so that changes other callers saved meanwhile are kept.
  std::lock_guard lock(core::home_file_lock(suggestions_json_path(home)));
  auto current = load_suggestions_for_change(home);
  auto slot = std::ranges::find_if(current, [&](const auto& x) { return x.id == id; });
  if (slot == current.end()) {
    current.push_back(s);
    slot = std::prev(current.end());
  }
  slot->status = "applied";
  slot->snoozed_until.reset();
  slot->target_path = s.target_path;
  auto result = *slot;
  if (auto saved = save_suggestions(home, current); !saved) return fail(saved.error());
  return result;
}

}  // namespace zorv::learning
