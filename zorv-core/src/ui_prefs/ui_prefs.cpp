#include "ui_prefs/ui_prefs.hpp"

#include <array>
#include <tuple>
#include <type_traits>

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

namespace {

// A field read by json::Decoder<K> and written as the value itself (null for an absent text).
template <class K, class M>
struct PlainField {
  std::string_view key;
  M UiPrefs::*member;

  Status read(const json::ObjectReader& r, UiPrefs& p) const {
    return r.optional<K>(key, p.*member);
  }
  void write(const UiPrefs& p, json::Value& v) const {
    const M& value = p.*member;
    if constexpr (std::is_same_v<M, std::optional<std::string>>) {
      v[std::string(key)] = value ? json::Value(*value) : json::Value(nullptr);
    } else {
      v[std::string(key)] = value;
    }
  }
};

// An enumeration read by its decoder and written as its tag.
template <class E>
struct TagField {
  std::string_view key;
  E UiPrefs::*member;
  Result<E> (*decode)(const json::Value&);

  Status read(const json::ObjectReader& r, UiPrefs& p) const {
    return enum_field(r, key, p.*member, decode);
  }
  void write(const UiPrefs& p, json::Value& v) const { v[std::string(key)] = to_tag(p.*member); }
};

template <class K, class M>
PlainField<K, M> plain(std::string_view key, M UiPrefs::*member) {
  return {key, member};
}

template <class E>
TagField<E> tagged(std::string_view key, E UiPrefs::*member,
                   Result<E> (*decode)(const json::Value&)) {
  return {key, member, decode};
}

// Every preference once, in declaration order: the order of the written keys and of decoding.
const auto& prefs_fields() {
  using P = UiPrefs;
  static const auto fields = std::tuple{
      tagged("theme", &P::theme, decode_theme_mode),
      tagged("graphics_preset", &P::graphics_preset, decode_graphics_preset),
      plain<std::uint8_t>("draw_call_budget", &P::draw_call_budget),
      plain<std::uint16_t>("particle_cap", &P::particle_cap),
      plain<std::uint16_t>("active_fps_limit", &P::active_fps_limit),
      plain<std::uint16_t>("idle_fps_limit", &P::idle_fps_limit),
      plain<std::uint64_t>("active_pulse_ms", &P::active_pulse_ms),
      plain<std::uint64_t>("online_timeout_secs", &P::online_timeout_secs),
      plain<bool>("show_offline_nodes", &P::show_offline_nodes),
      plain<bool>("enable_lobe_glow", &P::enable_lobe_glow),
      plain<bool>("enable_fibers", &P::enable_fibers),
      plain<bool>("enable_sparks", &P::enable_sparks),
      plain<bool>("show_perf_hud", &P::show_perf_hud),
      plain<bool>("code_safety_shield", &P::code_safety_shield),
      tagged("branch_style", &P::branch_style, decode_branch_style),
      plain<std::string>("branch_namespace", &P::branch_namespace),
      plain<bool>("wizard_completed", &P::wizard_completed),
      plain<std::uint8_t>("cpu_usage_pct", &P::cpu_usage_pct),
      plain<std::uint64_t>("ram_cache_mb", &P::ram_cache_mb),
      plain<json::Usize>("embed_batch_size", &P::embed_batch_size),
      plain<std::optional<std::string>>("hf_mirror_url", &P::hf_mirror_url),
      tagged("energy_profile", &P::energy_profile, decode_energy_profile),
      plain<std::uint64_t>("model_idle_unload_secs", &P::model_idle_unload_secs),
      plain<bool>("pause_backfill_on_battery", &P::pause_backfill_on_battery),
      plain<std::uint64_t>("auto_hide_to_tray_on_idle_secs", &P::auto_hide_to_tray_on_idle_secs),
      plain<std::string>("brain_filter", &P::brain_filter),
      plain<bool>("launch_at_startup", &P::launch_at_startup),
      plain<bool>("start_hidden_in_tray", &P::start_hidden_in_tray),
      plain<bool>("git_auto_sync_memory", &P::git_auto_sync_memory),
      plain<std::string>("memory_auto_push_freq", &P::memory_auto_push_freq),
      plain<bool>("skills_auto_sync_push", &P::skills_auto_sync_push),
      plain<std::string>("skills_auto_push_freq", &P::skills_auto_push_freq)};
  return fields;
}

}  // namespace

json::Value to_json_value(const UiPrefs& p) {
  json::Value v = json::Value::object();
  std::apply([&](const auto&... field) { (field.write(p, v), ...); }, prefs_fields());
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
  UiPrefs p = default_ui_prefs();
  // Fields in declaration order; the first failure is the record's.
  Status status;
  std::apply([&](const auto&... field) { (void)((status = field.read(*reader, p)) && ...); },
             prefs_fields());
  if (!status) return std::unexpected(std::move(status.error()));
  return p;
}

Result<UiPrefs> decode_ui_prefs_text(std::string_view text) {
  auto value = json::parse(text, json::DuplicateKeys::Reject);
  if (!value) return std::unexpected(std::move(value.error()));
  return decode_ui_prefs(*value);
}

}  // namespace zorv::ui_prefs
