#pragma once

#include "compute/machine_profile.hpp"
#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "ui_prefs/ui_prefs.hpp"

namespace zorv::ui_prefs {

// The app setting that holds the record, and its mirror file in the home directory.
inline constexpr std::string_view kUiPrefsSettingKey = "ui_prefs";
// What the program uses in place of a ui_prefs.json that does not read, in the words the
// terminal and the doctor both use.
inline constexpr std::string_view kUiPrefsStoredInstead =
    "the preferences stored in the settings database";
inline constexpr std::string_view kUiPrefsDefaultsInstead = "the default preferences";
inline constexpr std::string_view kUiPrefsFileName = "ui_prefs.json";

// The stored record, normalised. A missing or undecodable setting falls back to ui_prefs.json
// (whose record then migrates into the setting), and to the defaults when there is no file.
Result<UiPrefs> load_ui_prefs(const core::HomeLayout& home);
// Whether the home holds a preferences record yet (in the setting or its file): not before the
// first run's init_ui_prefs.
bool has_stored_ui_prefs(const core::HomeLayout& home);
// Start-up: on the first run stores the machine-sized defaults; otherwise loads the record.
// Either way publishes the runtime budget and returns the record with its automatic values
// filled in.
Result<UiPrefs> init_ui_prefs(const core::HomeLayout& home, const compute::MachineProfile& profile);
// The graphics tier the machine can carry: full_neural above 4 GiB of summed VRAM or with
// 8 cores and 16 GiB, balanced with 4 cores and 8 GiB, eco below that.
GraphicsPreset recommended_graphics_preset(const compute::MachineProfile& profile);
// The first-run record for this machine; publishes the runtime budget.
UiPrefs apply_default_runtime_budget(const compute::MachineProfile& profile);
// Fills the automatic RAM cache and batch size into `prefs` and publishes the runtime budget.
void apply_runtime_budget(UiPrefs& prefs, const compute::MachineProfile& profile);
// Normalises a copy and writes it to ui_prefs.json, then to the setting.
Status persist_ui_prefs(const UiPrefs& prefs, const core::HomeLayout& home);

}  // namespace zorv::ui_prefs
