#pragma once

#include <cstdint>
#include <string>

#include "compute/gpu_probe.hpp"
#include "core/home_layout.hpp"
#include "ui_prefs/ui_prefs.hpp"

namespace zorv::policy {

struct PowerStatus {
  bool on_battery = false;
  ui_prefs::EnergyProfile effective_profile = ui_prefs::EnergyProfile::Balanced;
  std::uint64_t model_idle_unload_secs = 0;
  std::uint64_t backfill_batch_size = 0;
  std::uint64_t backfill_pause_ms = 0;
  bool pause_backfill_now = false;
};

enum class SleepStage : std::uint8_t { Active, LightSleep, DeepSleep };

struct SleepStatus {
  SleepStage stage = SleepStage::Active;
  std::string reason;
  bool unload_gpu_models = false;
  bool pause_brain_webgl = false;
  bool allow_chat_heartbeat = true;
  bool workstation_locked = false;
  bool on_battery = false;
  bool manual_sleep_forced = false;
  bool window_visible = true;
  std::uint64_t idle_agent_secs = 0;
  std::uint64_t idle_ui_secs = 0;
  compute::VramStatus gpu;
};

// The window as the desktop program sees it. The desktop owns this state and hands a copy to
// each evaluation; the core keeps no window state of its own.
struct WindowState {
  bool visible = true;
  std::uint64_t hidden_since = 0;  // Unix seconds of the last hiding; read only while hidden
};

// What one evaluation looks at, gathered from the activity cells, the window and the platform.
struct SleepInputs {
  std::uint64_t idle_agent_secs = 0;
  std::uint64_t idle_ui_secs = 0;
  bool window_visible = true;
  bool window_hidden_long = false;
  bool manual_sleep = false;
  bool on_battery = false;
  bool workstation_locked = false;
  compute::VramStatus gpu;
};

// The platform answers, each forced by its environment variable when that is set
// (ZORV_SIMULATE_BATTERY, ZORV_SIMULATE_LOCK: "true", "yes" or "1" after trimming).
bool is_on_battery();
bool is_workstation_locked();

// The GPU reading the sleep policy and the tray show. A fresh one (not the probe's cached
// answer) also goes into the active-model status, which shows the latest reading.
compute::VramStatus probe_vram_status();

PowerStatus power_status(ui_prefs::EnergyProfile profile, std::uint64_t model_idle_unload_secs,
                         bool pause_backfill_on_battery);
// The power status under the preferences saved in the home (the defaults when they cannot be
// read): what paces a vector back-fill.
PowerStatus saved_power_status(const core::HomeLayout& home);
SleepStatus decide_sleep_state(const SleepInputs& in, std::uint64_t light_secs,
                               std::uint64_t deep_secs, bool battery_saver);
SleepStatus evaluate_sleep_state(std::uint64_t light_secs, std::uint64_t deep_secs,
                                 bool battery_saver, bool probe_gpu, const WindowState& window);

std::uint64_t record_ui_activity_now();
// Leaves manual sleep with both idle clocks starting again from now.
void wake_from_manual_sleep();

std::string_view sleep_stage_name(SleepStage stage) noexcept;
std::string power_status_json(const PowerStatus& p);
std::string sleep_status_json(const SleepStatus& s);

}  // namespace zorv::policy

namespace zorv::record_kit {

template <>
struct ValueTraits<policy::SleepStage> {
  static Json write(policy::SleepStage v) { return std::string(policy::sleep_stage_name(v)); }
};

ZORV_RECORD(policy::PowerStatus, "PowerStatus", required("on_battery", &R::on_battery),
            required("effective_profile", &R::effective_profile),
            required("model_idle_unload_secs", &R::model_idle_unload_secs),
            required("backfill_batch_size", &R::backfill_batch_size),
            required("backfill_pause_ms", &R::backfill_pause_ms),
            required("pause_backfill_now", &R::pause_backfill_now));

ZORV_RECORD(policy::SleepStatus, "SleepStatus", required("stage", &R::stage),
            required("reason", &R::reason), required("unload_gpu_models", &R::unload_gpu_models),
            required("pause_brain_webgl", &R::pause_brain_webgl),
            required("allow_chat_heartbeat", &R::allow_chat_heartbeat),
            required("workstation_locked", &R::workstation_locked),
            required("on_battery", &R::on_battery),
            required("manual_sleep_forced", &R::manual_sleep_forced),
            required("window_visible", &R::window_visible),
            required("idle_agent_secs", &R::idle_agent_secs),
            required("idle_ui_secs", &R::idle_ui_secs), required("gpu", &R::gpu));

}  // namespace zorv::record_kit
