/*
 * Reads and changes the interface preferences held in `state.ui_prefs`, answering with the
 * resulting record as JSON. Simple changes go through `change_live_prefs`, which edits,
 * normalises, stores and publishes the record within one update. `set_resource_limits` and
 * `save_ui_prefs` spell out their own update because they also publish a runtime budget inside it.
 * Both probe the machine before that update and retune the open databases after it succeeds.
 */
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

// Adapts the preferences decoder to the argument reader, which takes a failure as plain text.
// `out` is written only when the whole record decodes, so a failed decode leaves it as it was.
record_kit::DecodeStatus decode_prefs_arg(const util::Json& v, ui_prefs::UiPrefs& out) {
  auto prefs = ui_prefs::decode_ui_prefs(json::Value(v));
  if (!prefs) return std::unexpected(prefs.error().text());
  out = std::move(*prefs);
  return {};
}

}  // namespace

// The arguments of the commands below, in the order they are checked.
struct ApplyGraphicsPresetArgs {
  ui_prefs::GraphicsPreset preset;
};

struct SaveUiPrefsArgs {
  ui_prefs::UiPrefs prefs;
};

// Both durations are in seconds and arrive uncapped; `set_energy_profile` limits them to
// `kMaxEnergySecs`.
struct SetEnergyProfileArgs {
  ui_prefs::EnergyProfile energy_profile;
  std::uint64_t model_idle_unload_secs;
  bool pause_backfill_on_battery;
  std::uint64_t auto_hide_to_tray_on_idle_secs;
};

// When `reset_auto` is true the other values are ignored, yet all but the mirror address must
// still be sent, since they are declared as required.
struct SetResourceLimitsArgs {
  std::uint8_t cpu_usage_pct;
  std::uint64_t ram_cache_mb;
  std::uint64_t embed_batch_size;
  std::optional<std::string> hf_mirror_url;
  bool reset_auto;
};

struct SetThemeArgs {
  ui_prefs::ThemeMode theme;
};

struct UpdateBranchAndShieldSettingsArgs {
  bool code_safety_shield;
  ui_prefs::BranchStyle branch_style;
  std::string branch_namespace;
};

}  // namespace zorv::desktop::commands

namespace zorv::record_kit {

ZORV_COMMAND_ARGS(desktop::commands::ApplyGraphicsPresetArgs, required("preset", &R::preset));

// The record goes through `decode_prefs_arg` rather than a plain field read, so a decoding error
// reaches the caller with the decoder's own text.
ZORV_COMMAND_ARGS(desktop::commands::SaveUiPrefsArgs,
                  decoded_by(required("prefs", &R::prefs), &desktop::commands::decode_prefs_arg));

ZORV_COMMAND_ARGS(desktop::commands::SetEnergyProfileArgs,
                  required("energyProfile", &R::energy_profile),
                  u64_field(required("modelIdleUnloadSecs", &R::model_idle_unload_secs)),
                  required("pauseBackfillOnBattery", &R::pause_backfill_on_battery),
                  u64_field(required("autoHideToTrayOnIdleSecs",
                                     &R::auto_hide_to_tray_on_idle_secs)));

ZORV_COMMAND_ARGS(desktop::commands::SetResourceLimitsArgs,
                  required("cpuUsagePct", &R::cpu_usage_pct),
                  u64_field(required("ramCacheMb", &R::ram_cache_mb)),
                  u64_field(required("embedBatchSize", &R::embed_batch_size)),
                  optional("hfMirrorUrl", &R::hf_mirror_url),
                  required("resetAuto", &R::reset_auto));

ZORV_COMMAND_ARGS(desktop::commands::SetThemeArgs, required("theme", &R::theme));

ZORV_COMMAND_ARGS(desktop::commands::UpdateBranchAndShieldSettingsArgs,
                  required("codeSafetyShield", &R::code_safety_shield),
                  required("branchStyle", &R::branch_style),
                  required("branchNamespace", &R::branch_namespace));

}  // namespace zorv::record_kit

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

// Balanced and FullNeural differ only in the particle cap, 120 against 240. Eco keeps 2 draw calls
// at 12 frames per second, with no particles and no effects.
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
  // Reached only by a value outside the named presets, which gets the Balanced figures; without it
  // the function could end without returning a value.
  return {4, 120, 120, 120, true};
}

// Every open database takes its cache sizes from the budget just published; a database that
// cannot be retuned keeps its old sizes, which is no reason to fail the change.
void retune_open_databases(const DesktopState& state) {
  (void)storage::retune_all_db_caches(router_of(state));
}

}  // namespace

// Runs `change` on the live record inside the update, so the edit, the store and the publication
// belong to one step. `change` should set only the fields its command owns; the rest keep their
// current values. The callback's result is also the command's answer. Commands that affect the
// runtime budget do not use this helper, as it neither publishes a budget nor retunes databases.
CommandResult change_live_prefs(DesktopState& state,
                                const std::function<void(ui_prefs::UiPrefs&)>& change) {
  return state.ui_prefs->update([&](UiPrefs& live) -> CommandResult {
    change(live);
    // Normalising comes before storing, so the stored record, the live one and the answer hold the
    // same values, even where normalisation altered what the caller asked for.
    UiPrefs stored = ui_prefs::normalize_ui_prefs(live);
    if (auto saved = ui_prefs::persist_ui_prefs(stored, state.home); !saved) {
      return fail(saved.error());
    }
    live = stored;
    return ui_prefs::to_json_value(stored);
  });
}

CommandResult get_ui_prefs(DesktopState& state) {
  return ui_prefs::to_json_value(state.ui_prefs->read());
}

CommandResult set_theme(DesktopState& state, SetThemeArgs args) {
  const auto* theme = &args.theme;
  return change_live_prefs(state, [&](UiPrefs& p) { p.theme = *theme; });
}

// Writes the preset's name together with the figures it stands for, replacing any view settings
// chosen one by one before. Normalisation still runs afterwards and has the last word on the
// figures.
CommandResult apply_graphics_preset(DesktopState& state, ApplyGraphicsPresetArgs args) {
  const auto* preset = &args.preset;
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

CommandResult set_energy_profile(DesktopState& state, SetEnergyProfileArgs args) {
  const auto* profile = &args.energy_profile;
  const auto idle_unload = args.model_idle_unload_secs;
  const bool pause_on_battery = args.pause_backfill_on_battery;
  const auto auto_hide = args.auto_hide_to_tray_on_idle_secs;
  return change_live_prefs(state, [&](UiPrefs& p) {
    p.energy_profile = *profile;
    // A request for 100000 seconds becomes 86400, while 3600 stays as it is; 0 also passes this
    // cap unchanged.
    p.model_idle_unload_secs = std::min(idle_unload, kMaxEnergySecs);
    p.pause_backfill_on_battery = pause_on_battery;
    p.auto_hide_to_tray_on_idle_secs = std::min(auto_hide, kMaxEnergySecs);
  });
}

// Changes the preferences only. `add_project_folder` reads the branch style and namespace when it
// writes a new project's policy, so projects that already have a policy file are not touched here.
CommandResult update_branch_and_shield_settings(DesktopState& state,
                                                UpdateBranchAndShieldSettingsArgs args) {
  const auto* style = &args.branch_style;
  const bool shield = args.code_safety_shield;
  const auto ns = args.branch_namespace;
  return change_live_prefs(state, [&](UiPrefs& p) {
    p.code_safety_shield = shield;
    p.branch_style = *style;
    p.branch_namespace = ns;
  });
}

// Sets the limits the user gave or, on a reset, puts the automatic values back. Either way the
// record is normalised first, and the budget is derived from that normalised record and the probed
// machine, not from the raw arguments.
CommandResult set_resource_limits(DesktopState& state, SetResourceLimitsArgs args) {
  // Probed before the lock: the probe may run a GPU query program.
  const compute::MachineProfile machine = compute::probe_machine_profile(state.home);
  const bool reset = args.reset_auto;
  const auto cpu = args.cpu_usage_pct;
  const auto ram = args.ram_cache_mb;
  const auto batch = args.embed_batch_size;
  std::optional<std::string> mirror;
  // An absent mirror address clears the stored one instead of keeping it, because `mirror` then
  // stays empty and is assigned below.
  if (!reset && args.hf_mirror_url.has_value()) mirror = *args.hf_mirror_url;

  auto answer = state.ui_prefs->update([&](UiPrefs& live) -> CommandResult {
    if (reset) {
      // The reset covers just these four fields: CPU use returns to 95 percent, both sizes to 0
      // and the mirror address to none. Theme, graphics and energy settings are left alone.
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
      return fail(saved.error());
    }
    live = stored;
    return ui_prefs::to_json_value(stored);
  });
  // The caches are sized from the published budget, so this has to follow the update; it is
  // skipped when the update failed.
  if (answer) retune_open_databases(state);
  return answer;
}

// Replaces the whole record instead of merging it: a caller that sends an outdated copy overwrites
// changes made by the other commands since it was read. Normalising needs nothing from the live
// record, so it is done before the update begins.
CommandResult save_ui_prefs(DesktopState& state, SaveUiPrefsArgs args) {
  UiPrefs prefs = ui_prefs::normalize_ui_prefs(std::move(args.prefs));
  const compute::MachineProfile machine = compute::probe_machine_profile(state.home);
  // The store and the swap happen under one write lock, so a preference command running
  // beside this one cannot leave the live record and the stored one different.
  auto answer = state.ui_prefs->update([&](UiPrefs& live) -> CommandResult {
    ui_prefs::apply_runtime_budget(prefs, machine);
    if (auto saved = ui_prefs::persist_ui_prefs(prefs, state.home); !saved) {
      return fail(saved.error());
    }
    live = prefs;
    return ui_prefs::to_json_value(prefs);
  });
  if (answer) retune_open_databases(state);
  return answer;
}

// Each route ties an argument record to the body that takes it, and both must change together.
// `constinit` makes the compiler reject a route that would need initialising at run time, so the
// routes are ready before any dynamic initialisation starts.
constinit const CommandRoute route::apply_graphics_preset =
    with_args<ApplyGraphicsPresetArgs, commands::apply_graphics_preset>;
constinit const CommandRoute route::get_ui_prefs = without_args<commands::get_ui_prefs>;
constinit const CommandRoute route::save_ui_prefs =
    with_args<SaveUiPrefsArgs, commands::save_ui_prefs>;
constinit const CommandRoute route::set_energy_profile =
    with_args<SetEnergyProfileArgs, commands::set_energy_profile>;
constinit const CommandRoute route::set_resource_limits =
    with_args<SetResourceLimitsArgs, commands::set_resource_limits>;
constinit const CommandRoute route::set_theme = with_args<SetThemeArgs, commands::set_theme>;
constinit const CommandRoute route::update_branch_and_shield_settings =
    with_args<UpdateBranchAndShieldSettingsArgs, commands::update_branch_and_shield_settings>;

}  // namespace zorv::desktop::commands
