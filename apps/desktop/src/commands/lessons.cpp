/*
 * Serves the window's lessons page: lists lessons with guardrail suggestions, mines past mistakes
 * for new lessons, and reopens a guardrail. All three work on the home folder of the service
 * context, and the lists are loaded anew for each request, so nothing is kept here between calls.
 * Refreshing and mining also need the default project root. A refresh inside the listing can fail
 * the command, while the one after mining cannot.
 */
#include "learning/lessons.hpp"
#include "app/service_context.hpp"
#include "commands/bodies.hpp"
#include "desktop_state.hpp"
#include "learning/generation.hpp"
#include "learning/lifecycle.hpp"
#include "learning/miner.hpp"
#include "learning/suggestions.hpp"
#include "record_kit/record.hpp"

namespace zorv::desktop::commands {

// The arguments of the commands below, in the order they are checked.
struct ListLessonsAndSuggestionsCmdArgs {
  std::optional<bool> refresh;
};

struct ReopenGuardrailCmdArgs {
  std::string lesson_id;
};

struct RunMistakeMinerCmdArgs {
  std::optional<bool> force;
};

}  // namespace zorv::desktop::commands

namespace zorv::record_kit {

ZORV_COMMAND_ARGS(desktop::commands::ListLessonsAndSuggestionsCmdArgs,
                  optional("refresh", &R::refresh));

ZORV_COMMAND_ARGS(desktop::commands::ReopenGuardrailCmdArgs, required("lessonId", &R::lesson_id));

ZORV_COMMAND_ARGS(desktop::commands::RunMistakeMinerCmdArgs, optional("force", &R::force));

}  // namespace zorv::record_kit

namespace zorv::desktop::commands {

CommandResult list_lessons_and_suggestions_cmd(DesktopState& state,
                                               ListLessonsAndSuggestionsCmdArgs args) {
  auto& app = context_of(state);
  learning::LessonsAndSuggestions lists;
  // An absent flag counts as false, which only loads the stored suggestions. With true they are
  // worked out again first, and a failure there ends the command before the lessons are loaded,
  // instead of falling back to the stored suggestions.
  if (args.refresh.value_or(false)) {
    auto refreshed = learning::refresh_suggestions(app.home, app.default_project_root);
    if (!refreshed) return fail(refreshed.error());
    lists.suggestions = std::move(*refreshed);
  } else {
    lists.suggestions = learning::load_suggestions(app.home);
  }
  lists.lessons = learning::load_lessons(app.home);
  return record_kit::write_record_ordered(lists);
}

CommandResult run_mistake_miner_cmd(DesktopState& state, RunMistakeMinerCmdArgs args) {
  auto& app = context_of(state);
  auto report =
      learning::run_mistake_miner(app.home, app.default_project_root, args.force.value_or(false));
  // A failed mining run returns here, so suggestions are refreshed only after a run that
  // succeeded.
  if (!report) return fail(report.error());
  // New lessons may bring new guardrail suggestions; the mining stands either way.
  (void)learning::refresh_suggestions(app.home, app.default_project_root);
  return record_kit::write_record_ordered(*report);
}

CommandResult reopen_guardrail_cmd(DesktopState& state, ReopenGuardrailCmdArgs args) {
  auto& app = context_of(state);
  // The answer is the reopened suggestion in its stored JSON form, so the window can replace its
  // own copy without loading the whole list again.
  auto reopened = learning::reopen_guardrail(app.home, args.lesson_id);
  if (!reopened) return fail(reopened.error());
  return learning::suggestion_to_stored_json(*reopened);
}

constinit const CommandRoute route::list_lessons_and_suggestions_cmd =
    with_args<ListLessonsAndSuggestionsCmdArgs, commands::list_lessons_and_suggestions_cmd>;
constinit const CommandRoute route::reopen_guardrail_cmd =
    with_args<ReopenGuardrailCmdArgs, commands::reopen_guardrail_cmd>;
constinit const CommandRoute route::run_mistake_miner_cmd =
    with_args<RunMistakeMinerCmdArgs, commands::run_mistake_miner_cmd>;

}  // namespace zorv::desktop::commands
