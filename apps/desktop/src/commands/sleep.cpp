#include "commands/bodies.hpp"
#include "core_wiring.hpp"
#include "desktop_state.hpp"
#include "models/runtime_state/model_switch.hpp"
#include "policy/power_policy.hpp"
#include "scheduler.hpp"

namespace zorv::desktop::commands {

// The arguments of the commands below, in the order they are checked.
struct SetSleepModeCmdArgs {
  bool sleeping;
};

}  // namespace zorv::desktop::commands

namespace zorv::record_kit {

ZORV_COMMAND_ARGS(desktop::commands::SetSleepModeCmdArgs, required("sleeping", &R::sleeping));

}  // namespace zorv::record_kit

namespace zorv::desktop::commands {

namespace {

// What the page is told when the user sends the program to sleep or wakes it: the stage the
// manual switch decides, without waiting for the next evaluation.
SleepStatus manual_sleep_state(bool sleeping, bool window_visible) {
  SleepStatus s;
  s.stage = sleeping ? SleepStage::DeepSleep : SleepStage::Active;
  s.reason = sleeping ? "Manual sleep mode" : "Woken by user";
  s.pause_brain_webgl = sleeping;
  s.unload_gpu_models = sleeping;
  s.allow_chat_heartbeat = !sleeping;
  s.manual_sleep_forced = sleeping;
  s.window_visible = window_visible;
  return s;
}

}  // namespace

CommandResult record_ui_activity_cmd(DesktopState& state) {
  (void)state.sync_window_visibility();
  (void)policy::record_ui_activity_now();
  return json::Value(nullptr);
}

CommandResult set_sleep_mode_cmd(DesktopState& state, SetSleepModeCmdArgs args) {
  const bool sleeping = args.sleeping;
  desktop::set_manual_sleep(sleeping);
  bool visible = false;
  if (sleeping) {
    (void)models::unload_idle_models(0, /*force=*/true);
    visible = state.recorded_window_visibility();
  } else {
    visible = state.sync_window_visibility();
  }
  state.send_event("zorv://sleep-state", to_json(manual_sleep_state(sleeping, visible)));
  return json::Value(nullptr);
}

CommandResult get_sleep_status_cmd(DesktopState& state) {
  (void)state.sync_window_visibility();
  const ui_prefs::UiPrefs prefs = state.ui_prefs->read();
  const PowerStatus power = power_status_under(prefs);
  const std::uint64_t idle = idle_threshold_secs(power.model_idle_unload_secs);
  const std::uint64_t deep = deep_threshold_secs(idle);
  return to_json(evaluate_sleep(*state.core, idle, deep, prefs.pause_backfill_on_battery,
                                /*probe_gpu=*/true));
}

constinit const CommandRoute route::get_sleep_status_cmd =
    without_args<commands::get_sleep_status_cmd>;
constinit const CommandRoute route::record_ui_activity_cmd =
    without_args<commands::record_ui_activity_cmd>;
constinit const CommandRoute route::set_sleep_mode_cmd =
    with_args<SetSleepModeCmdArgs, commands::set_sleep_mode_cmd>;

}  // namespace zorv::desktop::commands
