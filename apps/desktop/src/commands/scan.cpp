/*
 * Lets the window start, pause, cancel and watch project scans, and change the settings stored per
 * project and for memory scope. A request's JSON is decoded into an argument struct through the
 * field tables below, the handler passes it to the projects library, and the result goes back as
 * JSON or as a failure. Starting a scan needs a runtime in the desktop state, while pausing and
 * cancelling act on the scan control held there. Those two also send the progress they return as
 * an event, so listeners see the same snapshot as the caller.
 */
#include "commands/bodies.hpp"
#include "desktop_state.hpp"
#include "project_scan_task.hpp"
#include "projects/catalog.hpp"
#include "projects/indexing_progress.hpp"
#include "projects/scope_config.hpp"

namespace zorv::desktop::commands {
namespace {

// A scope configuration is an object: its array form is refused as the window never sends one.
record_kit::DecodeStatus decode_scope_config_arg(const util::Json& v,
                                                 projects::MemoryScopeConfig& out) {
  if (!v.is_object()) return record_kit::invalid_type(v, "struct MemoryScopeConfig");
  auto config = projects::memory_scope_config_from_value(json::Value(v));
  // The parser's error is handed on as plain text, and out is assigned only after this check, so a
  // failed decode leaves it as it was.
  if (!config) return std::unexpected(config.error().text());
  out = std::move(*config);
  return {};
}

}  // namespace

// The arguments of the commands below, in the order they are checked.
struct PauseOrResumeProjectScanCmdArgs {
  // One command serves both directions: true asks for a pause and false for a resume.
  bool paused;
};

struct SaveMemoryScopeConfigCmdArgs {
  projects::MemoryScopeConfig config;
};

struct SetProjectPrivacyTierCmdArgs {
  std::string project_id;
  std::string privacy_tier;
};

struct StartProjectScanCmdArgs {
  // An absent list stays distinct from an empty one and is handed to the scan in that form, so the
  // choice of default roots is not made here.
  std::optional<std::vector<std::string>> roots;
};

struct ToggleProjectMemorizeCmdArgs {
  std::string project_id;
  bool enabled;
};

}  // namespace zorv::desktop::commands

namespace zorv::record_kit {

ZORV_COMMAND_ARGS(desktop::commands::PauseOrResumeProjectScanCmdArgs,
                  required("paused", &R::paused));

// A plain field entry would use the type's default decoding; decoded_by routes this one through
// decode_scope_config_arg, which adds the object check.
ZORV_COMMAND_ARGS(desktop::commands::SaveMemoryScopeConfigCmdArgs,
                  decoded_by(required("config", &R::config),
                             &desktop::commands::decode_scope_config_arg));

// The window sends camelCase keys, so the names in these tables differ from the members they fill:
// projectId lands in project_id.
ZORV_COMMAND_ARGS(desktop::commands::SetProjectPrivacyTierCmdArgs,
                  required("projectId", &R::project_id), required("privacyTier", &R::privacy_tier));

ZORV_COMMAND_ARGS(desktop::commands::StartProjectScanCmdArgs, optional("roots", &R::roots));

ZORV_COMMAND_ARGS(desktop::commands::ToggleProjectMemorizeCmdArgs,
                  required("projectId", &R::project_id), required("enabled", &R::enabled));

}  // namespace zorv::record_kit

namespace zorv::desktop::commands {

namespace {

// A window that cannot take the event misses one update; the command still answers.
void send_progress(DesktopState& state, const projects::IndexingProgress& progress) {
  // Building the JSON sits inside the try as well, so a failure there is swallowed just like a
  // failed send.
  try {
    state.send_event(kIndexingProgressEvent, projects::indexing_progress_to_json(progress));
  } catch (...) {
  }
}

}  // namespace

CommandResult deduplicate_projects_now_cmd(DesktopState& state) {
  auto removed = projects::deduplicate_projects(state.home);
  if (!removed) return fail(removed.error());
  return json::Value(*removed);
}

CommandResult set_project_privacy_tier_cmd(DesktopState& state, SetProjectPrivacyTierCmdArgs args) {
  auto set = projects::set_project_privacy_tier(state.home, args.project_id, args.privacy_tier);
  if (!set) return fail(set.error());
  return json::Value(*set);
}

CommandResult toggle_project_memorize_cmd(DesktopState& state, ToggleProjectMemorizeCmdArgs args) {
  auto set = projects::set_project_memorize(state.home, args.project_id, args.enabled);
  if (!set) return fail(set.error());
  return json::Value(*set);
}

// There is no failure branch because the loader returns a configuration directly, not a result
// that could hold an error.
CommandResult get_memory_scope_config_cmd(DesktopState& state) {
  return projects::memory_scope_config_to_json(projects::load_memory_scope_config(state.home));
}

CommandResult save_memory_scope_config_cmd(DesktopState& state, SaveMemoryScopeConfigCmdArgs args) {
  auto saved = projects::save_memory_scope_config(state.home, std::move(args.config));
  if (!saved) return fail(saved.error());
  // The answer is built from what the save returned, not from the arguments, whose config has
  // already been moved from.
  return projects::memory_scope_config_to_json(*saved);
}

CommandResult start_project_scan_cmd(DesktopState& state, StartProjectScanCmdArgs args) {
  // This check has to come before the call below, which dereferences the runtime.
  if (state.runtime == nullptr) return refuse("project scanning is not available");
  // The callback holds state by reference, so state must outlive whatever keeps the callback. The
  // value returned here is only the progress at the start; later news travels through the events.
  const auto progress =
      start_project_scan(state, *state.runtime, std::move(args.roots),
                         [&state](std::string_view event, const json::Value& payload) {
                           state.send_event(event, payload);
                         });
  return projects::indexing_progress_to_json(progress);
}

CommandResult pause_or_resume_project_scan_cmd(DesktopState& state,
                                               PauseOrResumeProjectScanCmdArgs args) {
  // The control is loaded afresh for each call and dereferenced at once, so scan_control must be
  // set before this command can run.
  const auto progress =
      projects::pause_or_resume_project_scan(*state.scan_control.load(), args.paused);
  send_progress(state, progress);
  return projects::indexing_progress_to_json(progress);
}

CommandResult cancel_project_scan_cmd(DesktopState& state) {
  const auto progress = projects::cancel_project_scan(*state.scan_control.load());
  // The event goes out before the answer, and since send_progress swallows exceptions, a window
  // that cannot receive it does not turn a completed cancel into a failure.
  send_progress(state, progress);
  return projects::indexing_progress_to_json(progress);
}

// The desktop state is not needed, as the progress is read through a function that takes no
// arguments.
CommandResult get_indexing_progress_cmd(DesktopState&) {
  return projects::indexing_progress_to_json(projects::indexing_progress());
}

// constinit demands constant initialisation, so the routes are ready before any dynamic
// initialiser runs. The commands:: prefix is needed because the plain name would find the route
// being defined, not the handler.
constinit const CommandRoute route::cancel_project_scan_cmd =
    without_args<commands::cancel_project_scan_cmd>;
constinit const CommandRoute route::deduplicate_projects_now_cmd =
    without_args<commands::deduplicate_projects_now_cmd>;
constinit const CommandRoute route::get_indexing_progress_cmd =
    without_args<commands::get_indexing_progress_cmd>;
constinit const CommandRoute route::get_memory_scope_config_cmd =
    without_args<commands::get_memory_scope_config_cmd>;
constinit const CommandRoute route::pause_or_resume_project_scan_cmd =
    with_args<PauseOrResumeProjectScanCmdArgs, commands::pause_or_resume_project_scan_cmd>;
constinit const CommandRoute route::save_memory_scope_config_cmd =
    with_args<SaveMemoryScopeConfigCmdArgs, commands::save_memory_scope_config_cmd>;
constinit const CommandRoute route::set_project_privacy_tier_cmd =
    with_args<SetProjectPrivacyTierCmdArgs, commands::set_project_privacy_tier_cmd>;
constinit const CommandRoute route::start_project_scan_cmd =
    with_args<StartProjectScanCmdArgs, commands::start_project_scan_cmd>;
constinit const CommandRoute route::toggle_project_memorize_cmd =
    with_args<ToggleProjectMemorizeCmdArgs, commands::toggle_project_memorize_cmd>;

}  // namespace zorv::desktop::commands
