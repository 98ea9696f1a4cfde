#include <fmt/format.h>

#include "app/service_context.hpp"
#include "commands/bodies.hpp"
#include "commands/follow_ups.hpp"
#include "core/ids.hpp"
#include "desktop_state.hpp"
#include "learning/apply.hpp"
#include "learning/evolver.hpp"
#include "learning/lessons.hpp"
#include "learning/lifecycle.hpp"
#include "learning/rule_notes.hpp"
#include "learning/suggestions.hpp"
#include "models/live_model_config.hpp"
#include "record_kit/record.hpp"
#include "skills_engine/skill_catalog.hpp"

namespace zorv::desktop::commands {

// The arguments of the commands below, in the order they are checked.
struct ApplyOrDismissSuggestionCmdArgs {
  std::string id;
  std::optional<bool> dismiss;
  std::optional<std::int64_t> snooze_days;
};

struct RunAutoEvolutionCmdArgs {
  std::optional<bool> auto_git_sync;
};

struct SynthesizeRuleNoteCmdArgs {
  std::string item_kind;
  std::string item_id;
  std::string raw_note;
};

}  // namespace zorv::desktop::commands

namespace zorv::record_kit {

ZORV_COMMAND_ARGS(desktop::commands::ApplyOrDismissSuggestionCmdArgs, required("id", &R::id),
                  optional("dismiss", &R::dismiss), optional("snoozeDays", &R::snooze_days));

ZORV_COMMAND_ARGS(desktop::commands::RunAutoEvolutionCmdArgs,
                  optional("autoGitSync", &R::auto_git_sync));

ZORV_COMMAND_ARGS(desktop::commands::SynthesizeRuleNoteCmdArgs, required("itemKind", &R::item_kind),
                  required("itemId", &R::item_id), required("rawNote", &R::raw_note));

}  // namespace zorv::record_kit

namespace zorv::desktop::commands {

namespace {

// The lists as they are on disk now, suggestions not regenerated.
json::Value current_lists(const core::HomeLayout& home) {
  return record_kit::write_record_ordered(learning::LessonsAndSuggestions{
      learning::load_lessons(home), learning::load_suggestions(home)});
}

}  // namespace

CommandResult run_auto_evolution_cmd(DesktopState& state, RunAutoEvolutionCmdArgs args) {
  auto& app = context_of(state);
  const bool auto_git_sync = args.auto_git_sync.has_value()
                                 ? *args.auto_git_sync
                                 : state.ui_prefs->read().git_auto_sync_memory;
  // The same pass the scheduler runs: no project root, the built-in agent.
  auto report = learning::run_auto_evolution(app.home, *app.db, std::nullopt, core::kBuiltInAgentId,
                                             auto_git_sync, app.learning_outward);
  if (!report) return fail(report.error());
  return record_kit::write_record_ordered(*report);
}

CommandResult apply_or_dismiss_suggestion_cmd(DesktopState& state,
                                              ApplyOrDismissSuggestionCmdArgs args) {
  auto& app = context_of(state);
  const std::string id = args.id;
  if (args.snooze_days.has_value()) {
    const auto days = *args.snooze_days;
    // The suggester raises days below 1 and caps them; an unknown id snoozes nothing.
    auto snoozed = learning::snooze_suggestion(app.home, id, days);
    if (!snoozed) return fail(snoozed.error());
  } else if (args.dismiss.has_value() && *args.dismiss) {
    auto dismissed = learning::dismiss_suggestion(app.home, id);
    if (!dismissed) return fail(dismissed.error());
  } else {
    auto applied = learning::apply_suggestion(app.home, *app.db, id, app.default_project_root,
                                              app.learning_outward);
    if (!applied) return fail(applied.error());
    // An applied suggestion may have changed the model set-up or the skills the server offers;
    // neither refresh can undo the apply, so their failures are dropped.
    (void)models::reload_live_config(app.home, *app.model_config);
    (void)skills_engine::refresh_skill_catalog(*app.skill_catalog);
  }
  return current_lists(app.home);
}

CommandResult synthesize_rule_note_cmd(DesktopState& state, SynthesizeRuleNoteCmdArgs args) {
  auto& app = context_of(state);
  auto note = learning::synthesize_rule_note(app.home, args.item_kind, args.item_id, args.raw_note);
  if (!note) return fail(note.error());
  // The rule is now in lessons.md or the suggestion list; the search follows it.
  reindex_changed_memory(state);
  return record_kit::write_record_ordered(*note);
}

constinit const CommandRoute route::apply_or_dismiss_suggestion_cmd =
    with_args<ApplyOrDismissSuggestionCmdArgs, commands::apply_or_dismiss_suggestion_cmd>;
constinit const CommandRoute route::run_auto_evolution_cmd =
    with_args<RunAutoEvolutionCmdArgs, commands::run_auto_evolution_cmd>;
constinit const CommandRoute route::synthesize_rule_note_cmd =
    with_args<SynthesizeRuleNoteCmdArgs, commands::synthesize_rule_note_cmd>;

}  // namespace zorv::desktop::commands
