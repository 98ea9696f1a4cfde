/*
 * Converts the preferences record to and from JSON and supplies its defaults and text filters. One
 * field table, RecordInfo<UiPrefs>, drives both directions, so a key is written and read by the
 * same entry. Enums pass through the tag lists, where a tag's position carries its meaning.
 * Decoding checks form but not the graphics, timing or batch limits; normalize_ui_prefs applies
 * those, and the persistence code calls it after decoding and before saving.
 */
#include "ui_prefs/ui_prefs.hpp"

#include <array>
#include <tuple>

#include "util/text.hpp"
#include "util/unicode_space.hpp"

namespace zorv::ui_prefs {

namespace {

// Counted in bytes, which equals characters here because only ASCII passes the filter.
constexpr std::size_t kMaxBranchNamespaceChars = 32;

// Accepted tags in the order errors list them, with the value each reads as.
constexpr std::array<std::string_view, 6> kThemeTags = {"system", "light",         "soft_light",
                                                        "dark",   "emerald_amber", "neon_dark"};
// Matched to kThemeTags by index, so both lists must change together. "soft_light" at index 2
// reads as Light and "neon_dark" at index 5 as Dark; they are written back as "light" and "dark".
constexpr std::array<ThemeMode, 6> kThemeValues = {ThemeMode::System, ThemeMode::Light,
                                                   ThemeMode::Light,  ThemeMode::Dark,
                                                   ThemeMode::Dark,   ThemeMode::Dark};
// In this list and the two below, a tag's position is the numeric value of its enumerator, for
// reading and writing alike. Inserting or reordering a tag without the same change to the enum
// would give stored records another meaning.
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

// The ranges are spelled out so that the result does not depend on the locale, and each byte of a
// multi-byte UTF-8 character is refused whether char is signed or not.
bool namespace_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '/';
}

}  // namespace

// A switch instead of a list lookup, because six tags are accepted for three modes and the enum
// value is therefore no index into kThemeTags.
std::string_view to_tag(ThemeMode v) noexcept {
  switch (v) {
    case ThemeMode::System:
      return "system";
    case ThemeMode::Light:
      return "light";
    case ThemeMode::Dark:
      return "dark";
  }
  // Reached only by a value that no case names.
  return "system";
}

std::string_view to_tag(GraphicsPreset v) noexcept {
  // The index is not checked, so v must be a declared enumerator; the same holds for the two
  // overloads below.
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
  // The index counts tags, not modes: "dark" is tag 3, so it has to be looked up here instead of
  // being cast to ThemeMode.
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

// Sets only the strings whose defaults come from functions; the other fields keep the values
// UiPrefs is constructed with. The field table below takes its fallback for a missing key from
// this record.
UiPrefs default_ui_prefs() {
  UiPrefs p;
  p.brain_filter = default_brain_filter();
  p.memory_auto_push_freq = default_push_freq();
  p.skills_auto_push_freq = default_push_freq();
  return p;
}

// Maps short and long spellings to one stored form, so " 1H " gives "hourly". Each result maps to
// itself, which lets a record be normalised on load and again on save without changing. Empty or
// unknown text turns automatic pushing off by becoming "manual".
std::string normalize_push_freq(std::string_view freq) {
  const std::string f = util::ascii_lower(util::trim_unicode_whitespace(freq));
  if (f == "15m" || f == "every_15m") return "every_15m";
  if (f == "1h" || f == "hourly") return "hourly";
  if (f == "6h" || f == "every_6h") return "every_6h";
  if (f == "24h" || f == "daily") return "daily";
  return "manual";
}

// Drops refused characters instead of rejecting the text: "my team/x!" gives "myteam/x". Text with
// nothing acceptable gives an empty string.
std::string filter_branch_namespace(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Tested against the kept characters, not the input read, so refused ones do not use up the
    // limit; testing before the append keeps the result at 32 or fewer.
    if (out.size() == kMaxBranchNamespaceChars) break;
    if (namespace_char(c)) out += c;
  }
  return out;
}

}  // namespace zorv::ui_prefs

namespace zorv::record_kit {

// Every preference once, in declaration order: the order of the written keys and of decoding.
// A missing key keeps the default of a fresh record; a file is only ever an object. Sizes and
// durations name "u64" in their failures; the embedding batch is a count ("usize").
template <>
struct RecordInfo<ui_prefs::UiPrefs> : NamedRecord<"UiPrefs"> {
  static constexpr bool objects_only = true;
  static constexpr bool each_field_in_order = true;

  static const auto& fields() {
    using P = ui_prefs::UiPrefs;
    // Built once, on first use, and read for each key's fallback, so the defaults for missing keys
    // cannot drift from those of a first load.
    static const P d = ui_prefs::default_ui_prefs();
    // Generic over the member's type, so the key, the member and its default are tied together in
    // one call.
    const auto keep = []<class M>(std::string_view key, M P::*member) {
      return defaulted(key, member, d.*member);
    };
    // Accepts only std::uint64_t members and swaps in decode_u64, which is what gives these keys
    // their own type name in failures.
    const auto keep_u64 = [keep](std::string_view key, std::uint64_t P::*member) {
      return decoded_by(keep(key, member), &decode_u64);
    };
    // A preference missing from this tuple is neither written nor read back, so a new field of
    // UiPrefs needs an entry here. Moving an entry changes the key order of the file.
    static const auto f =
        std::tuple{keep("theme", &P::theme),
                   keep("graphics_preset", &P::graphics_preset),
                   keep("draw_call_budget", &P::draw_call_budget),
                   keep("particle_cap", &P::particle_cap),
                   keep("active_fps_limit", &P::active_fps_limit),
                   keep("idle_fps_limit", &P::idle_fps_limit),
                   keep_u64("active_pulse_ms", &P::active_pulse_ms),
                   keep_u64("online_timeout_secs", &P::online_timeout_secs),
                   keep("show_offline_nodes", &P::show_offline_nodes),
                   keep("enable_lobe_glow", &P::enable_lobe_glow),
                   keep("enable_fibers", &P::enable_fibers),
                   keep("enable_sparks", &P::enable_sparks),
                   keep("show_perf_hud", &P::show_perf_hud),
                   keep("code_safety_shield", &P::code_safety_shield),
                   keep("branch_style", &P::branch_style),
                   keep("branch_namespace", &P::branch_namespace),
                   keep("wizard_completed", &P::wizard_completed),
                   keep("cpu_usage_pct", &P::cpu_usage_pct),
                   keep_u64("ram_cache_mb", &P::ram_cache_mb),
                   keep("embed_batch_size", &P::embed_batch_size),
                   keep("hf_mirror_url", &P::hf_mirror_url),
                   keep("energy_profile", &P::energy_profile),
                   keep_u64("model_idle_unload_secs", &P::model_idle_unload_secs),
                   keep("pause_backfill_on_battery", &P::pause_backfill_on_battery),
                   keep_u64("auto_hide_to_tray_on_idle_secs", &P::auto_hide_to_tray_on_idle_secs),
                   keep("brain_filter", &P::brain_filter),
                   keep("launch_at_startup", &P::launch_at_startup),
                   keep("start_hidden_in_tray", &P::start_hidden_in_tray),
                   keep("git_auto_sync_memory", &P::git_auto_sync_memory),
                   keep("memory_auto_push_freq", &P::memory_auto_push_freq),
                   keep("skills_auto_sync_push", &P::skills_auto_sync_push),
                   keep("skills_auto_push_freq", &P::skills_auto_push_freq)};
    return f;
  }
};

}  // namespace zorv::record_kit

namespace zorv::ui_prefs {

json::Value to_json_value(const UiPrefs& p) {
  return record_kit::write_record_ordered(p);
}

std::string encode_ui_prefs_compact(const UiPrefs& prefs) {
  return json::write_compact(to_json_value(prefs));
}

// The text persist_ui_prefs stores, after adding a line feed itself.
std::string encode_ui_prefs_pretty(const UiPrefs& prefs) {
  return json::write_pretty(to_json_value(prefs));
}

// Values come back as stored: an active_fps_limit of 200 stays 200 until normalize_ui_prefs lowers
// it to 144.
Result<UiPrefs> decode_ui_prefs(const json::Value& value) {
  return record_kit::decode_value<UiPrefs>(value);
}

Result<UiPrefs> decode_ui_prefs_text(std::string_view text) {
  // A repeated key fails the whole text instead of letting one of its values win silently. In
  // load_from such a failure in the setting leads on to the file, while one in the file is
  // returned to the caller.
  auto value = json::parse(text, json::DuplicateKeys::Reject);
  if (!value) return std::unexpected(std::move(value.error()));
  return decode_ui_prefs(*value);
}

}  // namespace zorv::ui_prefs
