#include <algorithm>
#include <cstdint>
#include <string>

#include "commands/bodies.hpp"
#include "compute/gpu_probe.hpp"
#include "desktop_state.hpp"
#include "storage/maintenance.hpp"
#include "ui_prefs/persistence.hpp"
#include "ui_prefs/ui_prefs.hpp"

namespace zorv::desktop::commands {

namespace {

using ui_prefs::GraphicsPreset;
using ui_prefs::UiPrefs;

// The energy durations are capped at one day: longer ones would keep a model loaded, or the
// window shown, for good.
constexpr std::uint64_t kMaxEnergySecs = 86400;

// The view settings each graphics preset writes before normalisation: draw calls, particles,
// the two frame-rate limits and whether the three effects are on.
struct PresetValues {
  std::uint8_t draw_call_budget;
  std::uint16_t particle_cap;
  std::uint16_t active_fps_limit;
  std::uint16_t idle_fps_limit;
  bool effects;
};

PresetValues preset_values(GraphicsPreset preset) {
  switch (preset) {
    case GraphicsPreset::Off:
      return {0, 0, 0, 0, false};
    case GraphicsPreset::Eco:
      return {2, 0, 12, 12, false};
    case GraphicsPreset::Balanced:
      return {4, 120, 120, 120, true};
    case GraphicsPreset::FullNeural:
      return {4, 240, 120, 120, true};
  }
  return {4, 120, 120, 120, true};
}

// Every open database takes its cache sizes from the budget just published; a database that
// cannot be retuned keeps its old sizes, which is no reason to fail the change.
void retune_open_databases(const DesktopState& state) {
  if (state.core && state.core->app_state && state.core->app_state->db) {
    (void)storage::retune_all_db_caches(*state.core->app_state->db);
  }
}

}  // namespace

CommandResult change_live_prefs(DesktopState& state,
                                const std::function<void(ui_prefs::UiPrefs&)>& change) {
  return state.ui_prefs->update([&](UiPrefs& live) -> CommandResult {
    change(live);
    UiPrefs stored = ui_prefs::normalize_ui_prefs(live);
    if (auto saved = ui_prefs::persist_ui_prefs(stored, state.home); !saved) {
      return std::unexpected(saved.error().message());
    }
    live = stored;
    return ui_prefs::to_json_value(stored);
  });
}

CommandResult get_ui_prefs(DesktopState& state, const json::Value&) {
  return ui_prefs::to_json_value(state.ui_prefs->read());
}

CommandResult set_theme(DesktopState& state, const json::Value& args) {
  auto theme = ui_prefs::decode_theme_mode(args["theme"]);
  if (!theme) return std::unexpected(theme.error().message());
  return change_live_prefs(state, [&](UiPrefs& p) { p.theme = *theme; });
}

CommandResult apply_graphics_preset(DesktopState& state, const json::Value& args) {
  auto preset = ui_prefs::decode_graphics_preset(args["preset"]);
  if (!preset) return std::unexpected(preset.error().message());
  const PresetValues v = preset_values(*preset);
  return change_live_prefs(state, [&](UiPrefs& p) {
    p.graphics_preset = *preset;
    p.draw_call_budget = v.draw_call_budget;
    p.particle_cap = v.particle_cap;
    p.active_fps_limit = v.active_fps_limit;
    p.idle_fps_limit = v.idle_fps_limit;
    p.enable_lobe_glow = p.enable_fibers = p.enable_sparks = v.effects;
  });
}

CommandResult set_energy_profile(DesktopState& state, const json::Value& args) {
  auto profile = ui_prefs::decode_energy_profile(args["energyProfile"]);
  if (!profile) return std::unexpected(profile.error().message());
  const auto idle_unload = args["modelIdleUnloadSecs"].get<std::uint64_t>();
  const bool pause_on_battery = args["pauseBackfillOnBattery"].get<bool>();
  const auto auto_hide = args["autoHideToTrayOnIdleSecs"].get<std::uint64_t>();
  return change_live_prefs(state, [&](UiPrefs& p) {
    p.energy_profile = *profile;
    p.model_idle_unload_secs = std::min(idle_unload, kMaxEnergySecs);
    p.pause_backfill_on_battery = pause_on_battery;
    p.auto_hide_to_tray_on_idle_secs = std::min(auto_hide, kMaxEnergySecs);
  });
}

CommandResult update_branch_and_shield_settings(DesktopState& state, const json::Value& args) {
  auto style = ui_prefs::decode_branch_style(args["branchStyle"]);
  if (!style) return std::unexpected(style.error().message());
  const bool shield = args["codeSafetyShield"].get<bool>();
  const auto ns = args["branchNamespace"].get<std::string>();
  return change_live_prefs(state, [&](UiPrefs& p) {
    p.code_safety_shield = shield;
    p.branch_style = *style;
    p.branch_namespace = ns;
  });
}

CommandResult set_resource_limits(DesktopState& state, const json::Value& args) {
  // Probed before the lock: the probe may run a GPU query program.
  const compute::MachineProfile machine = compute::probe_machine_profile(state.home);
  const bool reset = args["resetAuto"].get<bool>();
  const auto cpu = args["cpuUsagePct"].get<std::uint8_t>();
  const auto ram = args["ramCacheMb"].get<std::uint64_t>();
  const auto batch = args["embedBatchSize"].get<std::uint64_t>();
  std::optional<std::string> mirror;
  if (!reset && args.contains("hfMirrorUrl")) mirror = args["hfMirrorUrl"].get<std::string>();

  auto answer = state.ui_prefs->update([&](UiPrefs& live) -> CommandResult {
    if (reset) {
      live.cpu_usage_pct = 95;
      live.ram_cache_mb = 0;
      live.embed_batch_size = 0;
      live.hf_mirror_url.reset();
    } else {
      live.cpu_usage_pct = cpu;
      live.ram_cache_mb = ram;
      live.embed_batch_size = batch;
      live.hf_mirror_url = mirror;
    }
    UiPrefs stored = ui_prefs::normalize_ui_prefs(live);
    // The budget takes effect even when the store below fails: the limits were asked for.
    ui_prefs::apply_runtime_budget(stored, machine);
    if (auto saved = ui_prefs::persist_ui_prefs(stored, state.home); !saved) {
      return std::unexpected(saved.error().message());
    }
    live = stored;
    return ui_prefs::to_json_value(stored);
  });
  if (answer) retune_open_databases(state);
  return answer;
}

CommandResult save_ui_prefs(DesktopState& state, const json::Value& args) {
  auto decoded = ui_prefs::decode_ui_prefs(args["prefs"]);
  if (!decoded) return std::unexpected(decoded.error().message());
  UiPrefs prefs = ui_prefs::normalize_ui_prefs(std::move(*decoded));
  const compute::MachineProfile machine = compute::probe_machine_profile(state.home);
  // The store and the swap happen under one write lock, so a preference command running
  // beside this one cannot leave the live record and the stored one different.
  auto answer = state.ui_prefs->update([&](UiPrefs& live) -> CommandResult {
    ui_prefs::apply_runtime_budget(prefs, machine);
    if (auto saved = ui_prefs::persist_ui_prefs(prefs, state.home); !saved) {
      return std::unexpected(saved.error().message());
    }
    live = prefs;
    return ui_prefs::to_json_value(prefs);
  });
  if (answer) retune_open_databases(state);
  return answer;
}

}  // namespace zorv::desktop::commands
