#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/core_error.hpp"
#include "record_kit/record.hpp"
#include "util/json.hpp"

namespace zorv::ui_prefs {

enum class ThemeMode : std::uint8_t { System, Light, Dark };
enum class GraphicsPreset : std::uint8_t { Off, Eco, Balanced, FullNeural };
enum class EnergyProfile : std::uint8_t { Eco, Balanced, Performance };
enum class BranchStyle : std::uint8_t { Simple, Personal };

// The written tag of each value.
std::string_view to_tag(ThemeMode v) noexcept;
std::string_view to_tag(GraphicsPreset v) noexcept;
std::string_view to_tag(EnergyProfile v) noexcept;
std::string_view to_tag(BranchStyle v) noexcept;

// Exact tags; the theme also reads its legacy tags ("soft_light", "emerald_amber", "neon_dark").
// An unknown tag fails with the list of accepted tags.
Result<ThemeMode> decode_theme_mode(const json::Value& value);
Result<GraphicsPreset> decode_graphics_preset(const json::Value& value);
Result<EnergyProfile> decode_energy_profile(const json::Value& value);
Result<BranchStyle> decode_branch_style(const json::Value& value);

// The user's preferences edited by the desktop window. Field order is the JSON key order.
struct UiPrefs {
  ThemeMode theme = ThemeMode::System;
  GraphicsPreset graphics_preset = GraphicsPreset::Balanced;
  std::uint8_t draw_call_budget = 5;
  std::uint16_t particle_cap = 120;
  std::uint16_t active_fps_limit = 120;
  std::uint16_t idle_fps_limit = 120;
  std::uint64_t active_pulse_ms = 2500;
  std::uint64_t online_timeout_secs = 120;
  bool show_offline_nodes = true;
  bool enable_lobe_glow = true;
  bool enable_fibers = true;
  bool enable_sparks = true;
  bool show_perf_hud = false;
  bool code_safety_shield = true;
  BranchStyle branch_style = BranchStyle::Simple;
  std::string branch_namespace;
  bool wizard_completed = false;
  std::uint8_t cpu_usage_pct = 95;
  std::uint64_t ram_cache_mb = 0;      // 0: chosen automatically
  std::uint64_t embed_batch_size = 0;  // 0: chosen automatically
  std::optional<std::string> hf_mirror_url;
  EnergyProfile energy_profile = EnergyProfile::Balanced;
  std::uint64_t model_idle_unload_secs = 600;
  bool pause_backfill_on_battery = true;
  std::uint64_t auto_hide_to_tray_on_idle_secs = 0;
  std::string brain_filter = "all";
  bool launch_at_startup = true;
  bool start_hidden_in_tray = true;
  bool git_auto_sync_memory = false;
  std::string memory_auto_push_freq = "manual";
  bool skills_auto_sync_push = false;
  std::string skills_auto_push_freq = "manual";

  friend bool operator==(const UiPrefs&, const UiPrefs&) = default;
};

std::string default_brain_filter();
std::string default_push_freq();
UiPrefs default_ui_prefs();

// Brings every field into its allowed range; never fails.
UiPrefs normalize_ui_prefs(UiPrefs prefs);
// One of "manual", "every_15m", "hourly", "every_6h", "daily".
std::string normalize_push_freq(std::string_view freq);
// The characters a branch namespace keeps (A-Z a-z 0-9 - _ /), at most 32 of them. Applied by
// normalize_ui_prefs after redaction and boundary escaping.
std::string filter_branch_namespace(std::string_view text);

// All 32 keys in declaration order; hf_mirror_url is null when absent.
json::Value to_json_value(const UiPrefs& prefs);
std::string encode_ui_prefs_compact(const UiPrefs& prefs);
std::string encode_ui_prefs_pretty(const UiPrefs& prefs);

// Missing keys take their defaults and unknown keys are skipped; a wrong type, a value beyond a
// field's width, an unknown tag or a repeated key fails the whole record. Not normalised.
Result<UiPrefs> decode_ui_prefs(const json::Value& value);
Result<UiPrefs> decode_ui_prefs_text(std::string_view text);

}  // namespace zorv::ui_prefs

namespace zorv::record_kit {

// The preferences' enumerations in records: read by their decoders (legacy theme tags
// included), written as their tags.
template <class E, Result<E> (*Decode)(const json::Value&)>
struct PrefsTagTraits {
  static DecodeStatus decode(const Json& v, E& out) {
    auto decoded = Decode(json::Value(v));
    if (!decoded) return std::unexpected(decoded.error().text());
    out = *decoded;
    return {};
  }
  static Json write(E v) { return std::string(ui_prefs::to_tag(v)); }
};

template <>
struct ValueTraits<ui_prefs::ThemeMode>
    : PrefsTagTraits<ui_prefs::ThemeMode, ui_prefs::decode_theme_mode> {};
template <>
struct ValueTraits<ui_prefs::GraphicsPreset>
    : PrefsTagTraits<ui_prefs::GraphicsPreset, ui_prefs::decode_graphics_preset> {};
template <>
struct ValueTraits<ui_prefs::EnergyProfile>
    : PrefsTagTraits<ui_prefs::EnergyProfile, ui_prefs::decode_energy_profile> {};
template <>
struct ValueTraits<ui_prefs::BranchStyle>
    : PrefsTagTraits<ui_prefs::BranchStyle, ui_prefs::decode_branch_style> {};

}  // namespace zorv::record_kit
