#include "learning/lessons.hpp"
#include "commands/bodies.hpp"
#include "desktop_state.hpp"
#include "handler/app_state.hpp"
#include "learning/generation.hpp"
#include "learning/lifecycle.hpp"
#include "learning/miner.hpp"
#include "learning/suggestions.hpp"
#include "record_kit/record.hpp"

namespace zorv::desktop::commands {

namespace {

bool flag(const json::Value& args, std::string_view key) {
  const auto it = args.find(key);
  return it != args.end() && it->get<bool>();
}

}  // namespace

CommandResult list_lessons_and_suggestions_cmd(DesktopState& state, const json::Value& args) {
  const auto app = state.core->app_state;
  if (!app) return std::unexpected(CoreError::internal("application state is not built").message());
  learning::LessonsAndSuggestions lists;
  if (flag(args, "refresh")) {
    auto refreshed = learning::refresh_suggestions(app->home, app->default_project_root);
    if (!refreshed) return std::unexpected(refreshed.error().message());
    lists.suggestions = std::move(*refreshed);
  } else {
    lists.suggestions = learning::load_suggestions(app->home);
  }
  lists.lessons = learning::load_lessons(app->home);
  return record_kit::write_record_ordered(lists);
}

CommandResult run_mistake_miner_cmd(DesktopState& state, const json::Value& args) {
  const auto app = state.core->app_state;
  if (!app) return std::unexpected(CoreError::internal("application state is not built").message());
  auto report =
      learning::run_mistake_miner(app->home, app->default_project_root, flag(args, "force"));
  if (!report) return std::unexpected(report.error().message());
  // New lessons may bring new guardrail suggestions; the mining stands either way.
  (void)learning::refresh_suggestions(app->home, app->default_project_root);
  return record_kit::write_record_ordered(*report);
}

CommandResult reopen_guardrail_cmd(DesktopState& state, const json::Value& args) {
  const auto app = state.core->app_state;
  if (!app) return std::unexpected(CoreError::internal("application state is not built").message());
  auto reopened = learning::reopen_guardrail(app->home, args["lessonId"].get<std::string>());
  if (!reopened) return std::unexpected(reopened.error().message());
  return learning::suggestion_to_stored_json(*reopened);
}

}  // namespace zorv::desktop::commands
