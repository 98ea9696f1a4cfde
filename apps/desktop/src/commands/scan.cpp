#include "commands/bodies.hpp"
#include "desktop_state.hpp"
#include "project_scan_task.hpp"
#include "projects/catalog.hpp"
#include "projects/indexing_progress.hpp"
#include "projects/scope_config.hpp"

namespace zorv::desktop::commands {

namespace {

std::string text_arg(const json::Value& args, const char* key) {
  return args.at(key).get<std::string>();
}

// A window that cannot take the event misses one update; the command still answers.
void send_progress(DesktopState& state, const projects::IndexingProgress& progress) {
  try {
    state.send_event(kIndexingProgressEvent, projects::indexing_progress_to_json(progress));
  } catch (...) {
  }
}

}  // namespace

CommandResult deduplicate_projects_now_cmd(DesktopState& state, const json::Value&) {
  auto removed = projects::deduplicate_projects(state.home);
  if (!removed) return std::unexpected(removed.error().message());
  return json::Value(*removed);
}

CommandResult set_project_privacy_tier_cmd(DesktopState& state, const json::Value& args) {
  auto set = projects::set_project_privacy_tier(state.home, text_arg(args, "projectId"),
                                                text_arg(args, "privacyTier"));
  if (!set) return std::unexpected(set.error().message());
  return json::Value(*set);
}

CommandResult toggle_project_memorize_cmd(DesktopState& state, const json::Value& args) {
  auto set = projects::set_project_memorize(state.home, text_arg(args, "projectId"),
                                            args.at("enabled").get<bool>());
  if (!set) return std::unexpected(set.error().message());
  return json::Value(*set);
}

CommandResult get_memory_scope_config_cmd(DesktopState& state, const json::Value&) {
  return projects::memory_scope_config_to_json(projects::load_memory_scope_config(state.home));
}

CommandResult save_memory_scope_config_cmd(DesktopState& state, const json::Value& args) {
  auto config = projects::memory_scope_config_from_value(args.at("config"));
  if (!config) return std::unexpected(config.error().message());
  auto saved = projects::save_memory_scope_config(state.home, std::move(*config));
  if (!saved) return std::unexpected(saved.error().message());
  return projects::memory_scope_config_to_json(*saved);
}

CommandResult start_project_scan_cmd(DesktopState& state, const json::Value& args) {
  if (state.runtime == nullptr) return std::unexpected("project scanning is not available");
  std::optional<std::vector<std::string>> roots;
  if (args.contains("roots")) roots = args.at("roots").get<std::vector<std::string>>();
  const auto progress =
      start_project_scan(state, *state.runtime, std::move(roots),
                         [&state](std::string_view event, const json::Value& payload) {
                           state.send_event(event, payload);
                         });
  return projects::indexing_progress_to_json(progress);
}

CommandResult pause_or_resume_project_scan_cmd(DesktopState& state, const json::Value& args) {
  const auto progress =
      projects::pause_or_resume_project_scan(*state.scan_control, args.at("paused").get<bool>());
  send_progress(state, progress);
  return projects::indexing_progress_to_json(progress);
}

CommandResult cancel_project_scan_cmd(DesktopState& state, const json::Value&) {
  const auto progress = projects::cancel_project_scan(*state.scan_control);
  send_progress(state, progress);
  return projects::indexing_progress_to_json(progress);
}

CommandResult get_indexing_progress_cmd(DesktopState&, const json::Value&) {
  return projects::indexing_progress_to_json(projects::indexing_progress());
}

}  // namespace zorv::desktop::commands
