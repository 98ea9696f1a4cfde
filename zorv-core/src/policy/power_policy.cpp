/*
 * Decides how hard the program may work, from battery, lock, GPU load, idle times and the user's
 * preferences. power_status picks the batch size and pause for background work, with Balanced
 * lowered to Eco on battery. evaluate_sleep_state gathers the live inputs and passes them to
 * decide_sleep_state, which depends on its arguments alone and so can be run with made-up inputs.
 * UI activity is a process-wide atomic time stamp in this unit; agent activity and manual sleep
 * live in core.
 */
#include "policy/power_policy.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <utility>

#include "core/activity.hpp"
#include "models/runtime_state/active_model_status.hpp"
#include "platform/power_supply.hpp"
#include "ui_prefs/persistence.hpp"
#include "util/time.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::policy {

// The policy reads the machine base throughout.
using namespace zorv::compute;

using ui_prefs::EnergyProfile;

namespace {

// Unix seconds of the last UI activity; 0 means none noted yet.
std::atomic<std::uint64_t> g_last_ui_activity{0};

constexpr std::uint64_t kHiddenLongSecs = 60;
// Floor for the caller's light sleep limit, so a tiny setting cannot put the program to sleep at
// once.
constexpr std::uint64_t kMinLightSecs = 60;

// Unset or invalid UTF-8 gives nullopt, which lets the real probe answer. Other text forces a
// result: " yes " is true, while "0" and "TRUE" are false, since the match is case-sensitive.
std::optional<bool> env_override(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string_view v(raw);
  if (!util::is_valid_utf8(v)) return std::nullopt;
  v = util::trim_unicode_whitespace(v);
  return v == "true" || v == "yes" || v == "1";
}

struct Row {
  std::uint64_t batch;
  std::uint64_t pause_ms;
};

Row row_of(EnergyProfile p) {
  switch (p) {
    case EnergyProfile::Eco:
      return {16, 150};
    case EnergyProfile::Balanced:
      return {48, 40};
    case EnergyProfile::Performance:
      return {128, 0};
  }
  // Reached only by a value outside the enum, which is treated as Balanced.
  return {48, 40};
}

// The first call starts the count instead of reporting the whole time since 1970 as idle. A clock
// set back gives 0, where the unsigned subtraction would wrap to a huge number.
std::uint64_t idle_since(std::atomic<std::uint64_t>& cell, std::uint64_t now) {
  std::uint64_t last = cell.load();
  if (last == 0) {
    cell.store(now);
    return 0;
  }
  return now > last ? now - last : 0;
}

}  // namespace

bool is_on_battery() {
  if (auto forced = env_override("ZORV_SIMULATE_BATTERY")) return *forced;
  return platform::system_on_battery();
}

bool is_workstation_locked() {
  if (auto forced = env_override("ZORV_SIMULATE_LOCK")) return *forced;
  return platform::session_locked();
}

PowerStatus power_status(EnergyProfile profile, std::uint64_t model_idle_unload_secs,
                         bool pause_backfill_on_battery) {
  PowerStatus s;
  s.on_battery = is_on_battery();
  // An explicit Performance choice is kept on battery; only Balanced gives way.
  s.effective_profile =
      profile == EnergyProfile::Balanced && s.on_battery ? EnergyProfile::Eco : profile;
  const Row row = row_of(s.effective_profile);
  s.backfill_batch_size = row.batch;
  s.backfill_pause_ms = row.pause_ms;
  s.model_idle_unload_secs = model_idle_unload_secs;
  s.pause_backfill_now = pause_backfill_on_battery && s.on_battery;
  return s;
}

PowerStatus saved_power_status(const core::HomeLayout& home) {
  // Preferences that cannot be loaded fall back to the defaults, so a status is still returned.
  const ui_prefs::UiPrefs prefs =
      ui_prefs::load_ui_prefs(home).value_or(ui_prefs::default_ui_prefs());
  return power_status(prefs.energy_profile, prefs.model_idle_unload_secs,
                      prefs.pause_backfill_on_battery);
}

SleepStatus decide_sleep_state(const SleepInputs& in, std::uint64_t light_secs,
                               std::uint64_t deep_secs, bool battery_saver) {
  const std::uint64_t light = std::max(light_secs, kMinLightSecs);
  // Deep sleep starts at least 60 s after light sleep: limits of 300 and 300 become 300 and 360,
  // and 10 and 20 become 60 and 120.
  const std::uint64_t deep = std::max(deep_secs, light + 60);
  SleepStatus s;
  // The first matching case wins, so the order also settles which reason is shown when several
  // hold. Manual sleep and a locked session come before the idle times and apply however recent
  // the activity is.
  if (in.manual_sleep) {
    s.stage = SleepStage::DeepSleep;
    s.reason = "Manual sleep active";
  } else if (in.workstation_locked) {
    s.stage = SleepStage::DeepSleep;
    s.reason = "Windows workstation locked (0% GPU/CPU)";
  } else if (in.gpu.heavy_gpu_app_active) {
    s.stage = SleepStage::DeepSleep;
    s.reason = fmt::format("Yielding GPU to {}", in.gpu.heavy_gpu_app_name.value_or(""));
  } else if (in.on_battery && battery_saver) {
    s.stage = SleepStage::DeepSleep;
    s.reason = "On battery saver (0% GPU)";
  } else if (in.idle_agent_secs >= deep && (!in.window_visible || in.idle_ui_secs >= deep)) {
    // A hidden window needs only the agent to be idle this long; a visible one needs the user to
    // be idle as well.
    s.stage = SleepStage::DeepSleep;
    s.reason = fmt::format("Deep sleep after {}m idle", in.idle_agent_secs / 60);
  } else if (std::min(in.idle_agent_secs, in.idle_ui_secs) >= light || in.window_hidden_long) {
    // The smaller idle time counts, so recent activity on either side holds this off: with a limit
    // of 60, an agent idle for 500 s and a UI idle for 20 s stay active. A window hidden for long
    // skips that test.
    s.stage = SleepStage::LightSleep;
    s.reason = "Light sleep: 0% GPU \u00b7 3m chat sync heartbeat";
  } else {
    s.stage = SleepStage::Active;
    s.reason = "Active workspace telemetry";
  }
  // Light sleep already unloads the models, but it keeps the chat heartbeat, which stops only in
  // deep sleep.
  s.unload_gpu_models = s.stage != SleepStage::Active;
  // A hidden window pauses the drawing even while the stage is Active.
  s.pause_brain_webgl = s.stage == SleepStage::DeepSleep || !in.window_visible;
  s.allow_chat_heartbeat = s.stage != SleepStage::DeepSleep;
  s.workstation_locked = in.workstation_locked;
  s.on_battery = in.on_battery;
  s.manual_sleep_forced = in.manual_sleep;
  s.window_visible = in.window_visible;
  s.idle_agent_secs = in.idle_agent_secs;
  s.idle_ui_secs = in.idle_ui_secs;
  s.gpu = in.gpu;
  return s;
}

VramStatus probe_vram_status() {
  VramReading r = read_vram_status();
  if (r.fresh)
    models::record_vram_usage(r.status.total_vram_mb, r.status.used_vram_mb, r.status.zorv_vram_mb);
  // Moved explicitly, because returning a member of a local would otherwise copy it.
  return std::move(r.status);
}

SleepStatus evaluate_sleep_state(std::uint64_t light_secs, std::uint64_t deep_secs,
                                 bool battery_saver, bool probe_gpu, const WindowState& window) {
  const std::uint64_t now = util::unix_seconds_now();
  SleepInputs in;
  const std::uint64_t last_agent = core::last_agent_activity();
  if (last_agent == 0) {
    // record_activity also ends manual sleep, which a first evaluation must not do.
    const bool manual = core::manual_sleep();
    (void)core::record_activity();
    // Put back the state read before the activity was recorded; idle_agent_secs keeps its initial
    // value for this round.
    if (manual) core::set_manual_sleep(true);
  } else {
    in.idle_agent_secs = now > last_agent ? now - last_agent : 0;
  }
  in.idle_ui_secs = idle_since(g_last_ui_activity, now);
  in.window_visible = window.visible;
  if (!in.window_visible) {
    const std::uint64_t hidden = window.hidden_since;
    // Hidden for 70 s counts as long, 59 s does not. A hidden_since later than now counts as 0 s.
    in.window_hidden_long = (now > hidden ? now - hidden : 0) >= kHiddenLongSecs;
  }
  // Read after the first-evaluation branch, so it sees the restored flag.
  in.manual_sleep = core::manual_sleep();
  in.on_battery = is_on_battery();
  in.workstation_locked = is_workstation_locked();
  if (probe_gpu) in.gpu = probe_vram_status();
  return decide_sleep_state(in, light_secs, deep_secs, battery_saver);
}

std::uint64_t record_ui_activity_now() {
  const std::uint64_t now = util::unix_seconds_now();
  g_last_ui_activity.store(now);
  return now;
}

void wake_from_manual_sleep() {
  // Clearing the flag is not enough: with old time stamps the next evaluation could go straight
  // back to sleep on idle time, so both are renewed.
  core::set_manual_sleep(false);
  (void)core::record_activity();
  (void)record_ui_activity_now();
}

std::string_view sleep_stage_name(SleepStage stage) noexcept {
  switch (stage) {
    case SleepStage::Active:
      return "active";
    case SleepStage::LightSleep:
      return "light_sleep";
    case SleepStage::DeepSleep:
      return "deep_sleep";
  }
  return "active";
}

std::string power_status_json(const PowerStatus& p) {
  return record_kit::write_record_ordered(p).dump();
}

std::string sleep_status_json(const SleepStatus& s) {
  // The reason may hold another program's name, so invalid UTF-8 is replaced instead of making
  // dump throw.
  return record_kit::write_record_ordered(s).dump(-1, ' ', false,
                                                  nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace zorv::policy
