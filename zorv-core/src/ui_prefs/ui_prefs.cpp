#include "ui_prefs/ui_prefs.hpp"

#include <array>

#include "util/text.hpp"
#include "util/unicode_space.hpp"

namespace zorv::ui_prefs {

namespace {

constexpr std::string_view kRecordName = "struct UiPrefs";
constexpr std::size_t kMaxBranchNamespaceChars = 32;

// Accepted tags in the order errors list them, with the value each reads as.
constexpr std::array<std::string_view, 6> kThemeTags = {"system", "light",         "soft_light",
                                                        "dark",   "emerald_amber", "neon_dark"};
constexpr std::array<ThemeMode, 6> kThemeValues = {ThemeMode::System, ThemeMode::Light,
                                                   ThemeMode::Light,  ThemeMode::Dark,
                                                   ThemeMode::Dark,   ThemeMode::Dark};
constexpr std::array<std::string_view, 4> kPresetTags = {"off", "eco", "balanced", "full_neural"};
constexpr std::array<std::string_view, 3> kEnergyTags = {"eco", "balanced", "performance"};
constexpr std::array<std::string_view, 2> kBranchStyleTags = {"simple", "personal"};

// Decodes a tag to the enum whose values follow the tag list's order.
template <class E, std::size_t N>
Result<E> decode_in_order(const json::Value& value, const std::array<std::string_view, N>& tags) {
  auto index = json::decode_variant(value, tags);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

bool namespace_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '/';
}

// Present: decode with `fn` into `out`; absent: keep the default already in `out`.
template <class T, class Fn>
Status enum_field(const json::ObjectReader& reader, std::string_view key, T& out, Fn fn) {
  const json::Value* v = reader.find(key);
  if (v == nullptr) return {};
  auto decoded = fn(*v);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  out = *decoded;
  return {};
}

}  // namespace

std::string_view to_tag(ThemeMode v) noexcept {
  switch (v) {
    case ThemeMode::System:
      return "system";
    case ThemeMode::Light:
      return "light";
    case ThemeMode::Dark:
      return "dark";
  }
  return "system";
}

std::string_view to_tag(GraphicsPreset v) noexcept {
  return kPresetTags[static_cast<std::size_t>(v)];
}
std::string_view to_tag(EnergyProfile v) noexcept {
  return kEnergyTags[static_cast<std::size_t>(v)];
}
std::string_view to_tag(BranchStyle v) noexcept {
  return kBranchStyleTags[static_cast<std::size_t>(v)];
}

Result<ThemeMode> decode_theme_mode(const json::Value& value) {
  auto index = json::decode_variant(value, kThemeTags);
  if (!index) return std::unexpected(std::move(index.error()));
  return kThemeValues[*index];
}

Result<GraphicsPreset> decode_graphics_preset(const json::Value& value) {
  return decode_in_order<GraphicsPreset>(value, kPresetTags);
}

Result<EnergyProfile> decode_energy_profile(const json::Value& value) {
  return decode_in_order<EnergyProfile>(value, kEnergyTags);
}

Result<BranchStyle> decode_branch_style(const json::Value& value) {
  return decode_in_order<BranchStyle>(value, kBranchStyleTags);
}

std::string default_brain_filter() {
  return "all";
}
std::string default_push_freq() {
  return "manual";
}

UiPrefs default_ui_prefs() {
  UiPrefs p;
  p.brain_filter = default_brain_filter();
  p.memory_auto_push_freq = default_push_freq();
  p.skills_auto_push_freq = default_push_freq();
  return p;
}

std::string normalize_push_freq(std::string_view freq) {
  const std::string f = util::ascii_lower(util::trim_unicode_whitespace(freq));
  if (f == "15m" || f == "every_15m") return "every_15m";
  if (f == "1h" || f == "hourly") return "hourly";
  if (f == "6h" || f == "every_6h") return "every_6h";
  if (f == "24h" || f == "daily") return "daily";
  return "manual";
}

std::string filter_branch_namespace(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (out.size() == kMaxBranchNamespaceChars) break;
    if (namespace_char(c)) out += c;
  }
  return out;
}

json::Value to_json_value(const UiPrefs& p) {
  json::Value v = json::Value::object();
  v["theme"] = to_tag(p.theme);
  v["graphics_preset"] = to_tag(p.graphics_preset);
  v["draw_call_budget"] = p.draw_call_budget;
  v["particle_cap"] = p.particle_cap;
  v["active_fps_limit"] = p.active_fps_limit;
  v["idle_fps_limit"] = p.idle_fps_limit;
  v["active_pulse_ms"] = p.active_pulse_ms;
  v["online_timeout_secs"] = p.online_timeout_secs;
  v["show_offline_nodes"] = p.show_offline_nodes;
  v["enable_lobe_glow"] = p.enable_lobe_glow;
  v["enable_fibers"] = p.enable_fibers;
  v["enable_sparks"] = p.enable_sparks;
  v["show_perf_hud"] = p.show_perf_hud;
  v["code_safety_shield"] = p.code_safety_shield;
  v["branch_style"] = to_tag(p.branch_style);
  v["branch_namespace"] = p.branch_namespace;
  v["wizard_completed"] = p.wizard_completed;
  v["cpu_usage_pct"] = p.cpu_usage_pct;
  v["ram_cache_mb"] = p.ram_cache_mb;
  v["embed_batch_size"] = p.embed_batch_size;
  v["hf_mirror_url"] = p.hf_mirror_url ? json::Value(*p.hf_mirror_url) : json::Value(nullptr);
  v["energy_profile"] = to_tag(p.energy_profile);
  v["model_idle_unload_secs"] = p.model_idle_unload_secs;
  v["pause_backfill_on_battery"] = p.pause_backfill_on_battery;
  v["auto_hide_to_tray_on_idle_secs"] = p.auto_hide_to_tray_on_idle_secs;
  v["brain_filter"] = p.brain_filter;
  v["launch_at_startup"] = p.launch_at_startup;
  v["start_hidden_in_tray"] = p.start_hidden_in_tray;
  v["git_auto_sync_memory"] = p.git_auto_sync_memory;
  v["memory_auto_push_freq"] = p.memory_auto_push_freq;
  v["skills_auto_sync_push"] = p.skills_auto_sync_push;
  v["skills_auto_push_freq"] = p.skills_auto_push_freq;
  return v;
}

std::string encode_ui_prefs_compact(const UiPrefs& prefs) {
  return json::write_compact(to_json_value(prefs));
}

std::string encode_ui_prefs_pretty(const UiPrefs& prefs) {
  return json::write_pretty(to_json_value(prefs));
}

Result<UiPrefs> decode_ui_prefs(const json::Value& value) {
  auto reader = json::ObjectReader::open(value, kRecordName);
  if (!reader) return std::unexpected(std::move(reader.error()));
  const json::ObjectReader& r = *reader;
  UiPrefs p = default_ui_prefs();

#define ZORV_FIELD(K, name)                        \
  if (auto s = r.optional<K>(#name, p.name); !s) { \
    return std::unexpected(std::move(s.error()));  \
  }
#define ZORV_ENUM_FIELD(fn, name)                      \
  if (auto s = enum_field(r, #name, p.name, fn); !s) { \
    return std::unexpected(std::move(s.error()));      \
  }
  ZORV_ENUM_FIELD(decode_theme_mode, theme)
  ZORV_ENUM_FIELD(decode_graphics_preset, graphics_preset)
  ZORV_FIELD(std::uint8_t, draw_call_budget)
  ZORV_FIELD(std::uint16_t, particle_cap)
  ZORV_FIELD(std::uint16_t, active_fps_limit)
  ZORV_FIELD(std::uint16_t, idle_fps_limit)
  ZORV_FIELD(std::uint64_t, active_pulse_ms)
  ZORV_FIELD(std::uint64_t, online_timeout_secs)
  ZORV_FIELD(bool, show_offline_nodes)
  ZORV_FIELD(bool, enable_lobe_glow)
  ZORV_FIELD(bool, enable_fibers)
  ZORV_FIELD(bool, enable_sparks)
  ZORV_FIELD(bool, show_perf_hud)
  ZORV_FIELD(bool, code_safety_shield)
  ZORV_ENUM_FIELD(decode_branch_style, branch_style)
  ZORV_FIELD(std::string, branch_namespace)
  ZORV_FIELD(bool, wizard_completed)
  ZORV_FIELD(std::uint8_t, cpu_usage_pct)
  ZORV_FIELD(std::uint64_t, ram_cache_mb)
  ZORV_FIELD(json::Usize, embed_batch_size)
  ZORV_FIELD(std::optional<std::string>, hf_mirror_url)
  ZORV_ENUM_FIELD(decode_energy_profile, energy_profile)
  ZORV_FIELD(std::uint64_t, model_idle_unload_secs)
  ZORV_FIELD(bool, pause_backfill_on_battery)
  ZORV_FIELD(std::uint64_t, auto_hide_to_tray_on_idle_secs)
  ZORV_FIELD(std::string, brain_filter)
  ZORV_FIELD(bool, launch_at_startup)
  ZORV_FIELD(bool, start_hidden_in_tray)
  ZORV_FIELD(bool, git_auto_sync_memory)
  ZORV_FIELD(std::string, memory_auto_push_freq)
  ZORV_FIELD(bool, skills_auto_sync_push)
  ZORV_FIELD(std::string, skills_auto_push_freq)
#undef ZORV_ENUM_FIELD
#undef ZORV_FIELD
  return p;
}

Result<UiPrefs> decode_ui_prefs_text(std::string_view text) {
  auto value = json::parse(text, json::DuplicateKeys::Reject);
  if (!value) return std::unexpected(std::move(value.error()));
  return decode_ui_prefs(*value);
}

}  // namespace zorv::ui_prefs
