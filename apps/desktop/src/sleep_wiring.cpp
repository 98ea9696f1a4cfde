#include <cstdint>

#include "core/activity.hpp"
#include "core_wiring.hpp"
#include "policy/power_policy.hpp"
#include "util/time.hpp"
#include "window_visibility.hpp"

namespace zorv::desktop {

// The activity cells are process-wide: the MCP tools record agent activity into the same
// ones, so the sleep policy sees both. The window's visibility is this program's own and
// goes to the policy with each evaluation.
PowerStatus power_status_under(const ui_prefs::UiPrefs& prefs) {
  return policy::power_status(prefs.energy_profile, prefs.model_idle_unload_secs,
                              prefs.pause_backfill_on_battery);
}

SleepStatus evaluate_sleep(const CoreHandles& handles, std::uint64_t idle_secs,
                           std::uint64_t deep_secs, bool battery_saver, bool probe_gpu) {
  return policy::evaluate_sleep_state(idle_secs, deep_secs, battery_saver, probe_gpu,
                                      handles.window_visibility.state());
}

void set_manual_sleep(bool on) {
  if (on) {
    core::set_manual_sleep(true);
  } else {
    policy::wake_from_manual_sleep();
  }
}

void set_window_visible(CoreHandles& handles, bool visible) {
  // Showing the window counts as use of the program, on the same clock as the hiding.
  const std::uint64_t now = visible ? policy::record_ui_activity_now() : util::unix_seconds_now();
  handles.window_visibility.set(visible, now);
}

}  // namespace zorv::desktop
