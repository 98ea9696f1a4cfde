#include <fmt/format.h>

#include "commands/bodies.hpp"
#include "commands/follow_ups.hpp"
#include "desktop_state.hpp"
#include "handler/app_state.hpp"
#include "handler/model_tools.hpp"
#include "learning/apply.hpp"
#include "learning/evolver.hpp"
#include "learning/lessons.hpp"
#include "learning/lifecycle.hpp"
#include "learning/rule_notes.hpp"
#include "learning/suggestions.hpp"
#include "mcp/skill_catalog.hpp"
#include "record_kit/record.hpp"

namespace zorv::desktop::commands {

namespace {

std::string no_app_state() {
  return CoreError::internal("application state is not built").message();
}

// The lists as they are on disk now, suggestions not regenerated.
json::Value current_lists(const core::HomeLayout& home) {
  return record_kit::write_record_ordered(learning::LessonsAndSuggestions{
      learning::load_lessons(home), learning::load_suggestions(home)});
}

}  // namespace

CommandResult run_auto_evolution_cmd(DesktopState& state, const json::Value& args) {
  const auto app = state.core->app_state;
  if (!app || !app->db) return std::unexpected(no_app_state());
  const bool auto_git_sync = args.contains("autoGitSync")
                                 ? args["autoGitSync"].get<bool>()
                                 : state.ui_prefs->read().git_auto_sync_memory;
  // The same pass the scheduler runs: no project root, the built-in agent.
  auto report = learning::run_auto_evolution(app->home, *app->db, std::nullopt, kBuiltInAgent,
                                             auto_git_sync, app->learning_outward);
  if (!report) return std::unexpected(report.error().message());
  return record_kit::write_record_ordered(*report);
}

CommandResult apply_or_dismiss_suggestion_cmd(DesktopState& state, const json::Value& args) {
  const auto app = state.core->app_state;
  if (!app || !app->db) return std::unexpected(no_app_state());
  const std::string id = args["id"].get<std::string>();
  if (args.contains("snoozeDays")) {
    const auto days = args["snoozeDays"].get<std::int64_t>();
    // The suggester raises days below 1 and caps them; an unknown id snoozes nothing.
    auto snoozed = learning::snooze_suggestion(app->home, id, days);
    if (!snoozed) return std::unexpected(snoozed.error().message());
  } else if (args.contains("dismiss") && args["dismiss"].get<bool>()) {
    auto dismissed = learning::dismiss_suggestion(app->home, id);
    if (!dismissed) return std::unexpected(dismissed.error().message());
  } else {
    auto applied = learning::apply_suggestion(app->home, *app->db, id, app->default_project_root,
                                              app->learning_outward);
    if (!applied) return std::unexpected(applied.error().message());
    // An applied suggestion may have changed the model set-up or the skills the server offers;
    // neither refresh can undo the apply, so their failures are dropped.
    (void)handler::reload_model_config(*app);
    if (app->skill_catalog) (void)skills_engine::refresh_skill_catalog(*app->skill_catalog);
  }
  return current_lists(app->home);
}

CommandResult synthesize_rule_note_cmd(DesktopState& state, const json::Value& args) {
  const auto app = state.core->app_state;
  if (!app || !app->db) return std::unexpected(no_app_state());
  auto note = learning::synthesize_rule_note(app->home, args["itemKind"].get<std::string>(),
                                             args["itemId"].get<std::string>(),
                                             args["rawNote"].get<std::string>());
  if (!note) return std::unexpected(note.error().message());
  // The rule is now in lessons.md or the suggestion list; the search follows it.
  reindex_changed_memory(state);
  return record_kit::write_record_ordered(*note);
}

}  // namespace zorv::desktop::commands
