#include "ui_prefs/ui_prefs.hpp"

#include <gtest/gtest.h>

#include "compute/runtime_budget.hpp"
#include "ui_prefs/persistence.hpp"

namespace zorv::ui_prefs {
namespace {

constexpr std::string_view kDefaultPretty = R"({
  "theme": "system",
  "graphics_preset": "balanced",
  "draw_call_budget": 5,
  "particle_cap": 120,
  "active_fps_limit": 120,
  "idle_fps_limit": 120,
  "active_pulse_ms": 2500,
  "online_timeout_secs": 120,
  "show_offline_nodes": true,
  "enable_lobe_glow": true,
  "enable_fibers": true,
  "enable_sparks": true,
  "show_perf_hud": false,
  "code_safety_shield": true,
  "branch_style": "simple",
  "branch_namespace": "",
  "wizard_completed": false,
  "cpu_usage_pct": 95,
  "ram_cache_mb": 0,
  "embed_batch_size": 0,
  "hf_mirror_url": null,
  "energy_profile": "balanced",
  "model_idle_unload_secs": 600,
  "pause_backfill_on_battery": true,
  "auto_hide_to_tray_on_idle_secs": 0,
  "brain_filter": "all",
  "launch_at_startup": true,
  "start_hidden_in_tray": true,
  "git_auto_sync_memory": false,
  "memory_auto_push_freq": "manual",
  "skills_auto_sync_push": false,
  "skills_auto_push_freq": "manual"
})";

TEST(UiPrefsCoding, DefaultRecordEncodesAllKeysInOrderAndDecodesBack) {
  const UiPrefs d = default_ui_prefs();
  EXPECT_EQ(encode_ui_prefs_pretty(d), kDefaultPretty);
  const std::string compact = encode_ui_prefs_compact(d);
  EXPECT_EQ(compact.find_first_of(" \n"), std::string::npos);
  EXPECT_TRUE(compact.starts_with(R"({"theme":"system","graphics_preset":"balanced",)"));
  EXPECT_TRUE(
      compact.ends_with(R"("skills_auto_sync_push":false,"skills_auto_push_freq":"manual"})"));
  EXPECT_EQ(*decode_ui_prefs_text(kDefaultPretty), d);
  EXPECT_EQ(*decode_ui_prefs_text(compact), d);
  EXPECT_EQ(*decode_ui_prefs_text("{}"), d);
}

TEST(UiPrefsCoding, NonDefaultRecordRoundTrips) {
  UiPrefs p = default_ui_prefs();
  p.theme = ThemeMode::Dark;
  p.graphics_preset = GraphicsPreset::FullNeural;
  p.particle_cap = 65535;
  p.active_pulse_ms = UINT64_MAX;
  p.branch_style = BranchStyle::Personal;
  p.branch_namespace = "team/\"x\"\n";
  p.hf_mirror_url = "https://m.example";
  p.energy_profile = EnergyProfile::Performance;
  p.brain_filter = "é";
  for (const auto& text : {encode_ui_prefs_compact(p), encode_ui_prefs_pretty(p)}) {
    auto back = decode_ui_prefs_text(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, p);
  }
}

// Every field away from its default, in a stored file's exact bytes: decoding and writing
// again gives the same bytes, so a stored preferences file never changes by being read.
TEST(UiPrefsCoding, StoredBytesOfEveryFieldSurviveARoundTrip) {
  const std::string stored =
      R"({"theme":"dark","graphics_preset":"full_neural","draw_call_budget":255,)"
      R"("particle_cap":65535,"active_fps_limit":30,"idle_fps_limit":5,)"
      R"("active_pulse_ms":18446744073709551615,"online_timeout_secs":7,)"
      R"("show_offline_nodes":false,"enable_lobe_glow":false,"enable_fibers":false,)"
      R"("enable_sparks":false,"show_perf_hud":true,"code_safety_shield":false,)"
      R"("branch_style":"personal","branch_namespace":"team/\"x\"\n\u0001","wizard_completed":true,)"
      R"("cpu_usage_pct":1,"ram_cache_mb":4096,"embed_batch_size":64,)"
      R"("hf_mirror_url":"https://m.example/é","energy_profile":"eco",)"
      R"("model_idle_unload_secs":0,"pause_backfill_on_battery":false,)"
      R"("auto_hide_to_tray_on_idle_secs":90,"brain_filter":"codex","launch_at_startup":false,)"
      R"("start_hidden_in_tray":false,"git_auto_sync_memory":true,)"
      R"("memory_auto_push_freq":"hourly","skills_auto_sync_push":true,)"
      R"("skills_auto_push_freq":"daily"})";
  auto p = decode_ui_prefs_text(stored);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(encode_ui_prefs_compact(*p), stored);
  auto again = decode_ui_prefs_text(encode_ui_prefs_pretty(*p));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *p);
}

TEST(UiPrefsCoding, LenientPresenceStrictValues) {
  auto p = decode_ui_prefs_text((
      R"({"theme":"neon_dark","cpuUsagePct":3,"unknown":{"a":[1,{"b":null}]},"hf_mirror_url":null,
          "graphics_preset":{"eco":null},"draw_call_budget":255})"));
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->theme, ThemeMode::Dark);
  EXPECT_EQ(p->graphics_preset, GraphicsPreset::Eco);
  EXPECT_EQ(p->draw_call_budget, 255);
  EXPECT_EQ(p->cpu_usage_pct, 95);
  EXPECT_EQ(p->hf_mirror_url, std::nullopt);
  // Legacy tags are read, never written.
  EXPECT_NE(encode_ui_prefs_compact(*p).find(R"("theme":"dark")"), std::string::npos);

  struct Case {
    const char* json;
    const char* message;
  };
  const Case cases[] = {
      {R"({"draw_call_budget":300})", "invalid value: integer `300`, expected u8"},
      {R"({"draw_call_budget":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"draw_call_budget":2.5})", "invalid type: floating point `2.5`, expected u8"},
      {R"({"particle_cap":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"cpu_usage_pct":5.0})", "invalid type: floating point `5.0`, expected u8"},
      {R"({"ram_cache_mb":"5"})", "invalid type: string \"5\", expected u64"},
      {R"({"embed_batch_size":-3})", "invalid value: integer `-3`, expected usize"},
      {R"({"show_perf_hud":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"theme":null})", "invalid type: null, expected string or map"},
      {R"({"brain_filter":null})", "invalid type: null, expected a string"},
      {R"({"hf_mirror_url":5})", "invalid type: integer `5`, expected a string"},
      {R"({"theme":"Dark"})",
       "unknown variant `Dark`, expected one of `system`, `light`, `soft_light`, `dark`, "
       "`emerald_amber`, `neon_dark`"},
      {R"({"graphics_preset":"high"})",
       "unknown variant `high`, expected one of `off`, `eco`, `balanced`, `full_neural`"},
      {R"({"energy_profile":"max"})",
       "unknown variant `max`, expected one of `eco`, `balanced`, `performance`"},
      {R"({"branch_style":"team"})", "unknown variant `team`, expected `simple` or `personal`"},
      {R"({"theme":"dark","theme":"light"})", "duplicate field `theme`"},
      {R"([])", "invalid type: sequence, expected struct UiPrefs"},
      {R"("x")", "invalid type: string \"x\", expected struct UiPrefs"},
      {R"(null)", "invalid type: null, expected struct UiPrefs"},
  };
  for (const auto& c : cases) {
    auto r = decode_ui_prefs_text(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Json);
    EXPECT_EQ(r.error().text(), c.message) << c.json;
  }
  EXPECT_FALSE(decode_ui_prefs_text("{} {}"));
}

TEST(UiPrefsCoding, EnumDecodersAcceptLegacyThemeTags) {
  const auto theme = [](const char* tag) { return *decode_theme_mode(json::Value(tag)); };
  EXPECT_EQ(theme("system"), ThemeMode::System);
  EXPECT_EQ(theme("light"), ThemeMode::Light);
  EXPECT_EQ(theme("soft_light"), ThemeMode::Light);
  EXPECT_EQ(theme("dark"), ThemeMode::Dark);
  EXPECT_EQ(theme("emerald_amber"), ThemeMode::Dark);
  EXPECT_EQ(theme("neon_dark"), ThemeMode::Dark);
  EXPECT_EQ(*decode_graphics_preset(json::Value("full_neural")), GraphicsPreset::FullNeural);
  EXPECT_EQ(*decode_energy_profile(json::Value("performance")), EnergyProfile::Performance);
  EXPECT_EQ(*decode_branch_style(json::Value("personal")), BranchStyle::Personal);
  EXPECT_EQ(to_tag(GraphicsPreset::Off), "off");
  EXPECT_EQ(to_tag(EnergyProfile::Eco), "eco");
}

TEST(UiPrefsNormalize, PushFrequencies) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {" 6H ", "every_6h"},
      {"24h", "daily"},
      {"DAILY", "daily"},
      {"15m", "every_15m"},
      {"every_15m", "every_15m"},
      {"1h", "hourly"},
      {"hourly", "hourly"},
      {"every_6h", "every_6h"},
      {"\u3000hourly\u00a0", "hourly"},
      {"weekly", "manual"},
      {"", "manual"},
      {"manual", "manual"},
      {"1 h", "manual"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_push_freq(c.in), c.out) << c.in;
}

TEST(UiPrefsNormalize, BranchNamespaceFilter) {
  EXPECT_EQ(filter_branch_namespace("my team/v1.2"), "myteam/v12");
  EXPECT_EQ(filter_branch_namespace(std::string(40, 'a')), std::string(32, 'a'));
  EXPECT_EQ(filter_branch_namespace(" . .. "), "");
  EXPECT_EQ(filter_branch_namespace("caf\u00e9-x"), "caf-x");
  EXPECT_EQ(filter_branch_namespace("[REDACTED]_[ESCAPED_BOUNDARY]"), "REDACTED_ESCAPED_BOUNDARY");
  // The cut counts kept characters, not input bytes.
  EXPECT_EQ(filter_branch_namespace(std::string(10, ' ') + std::string(40, 'b')),
            std::string(32, 'b'));
}

TEST(UiPrefsNormalize, DefaultRecordIsAlreadyNormal) {
  EXPECT_EQ(normalize_ui_prefs(default_ui_prefs()), default_ui_prefs());
}

TEST(UiPrefsNormalize, GraphicsPresetGovernsTheBrainViewFields) {
  struct Case {
    GraphicsPreset preset;
    std::uint8_t draw_calls;
    std::uint16_t particles, active, idle;
    std::uint8_t want_draw_calls;
    std::uint16_t want_particles, want_active, want_idle;
  };
  const Case cases[] = {
      {GraphicsPreset::Off, 5, 120, 120, 120, 0, 0, 0, 0},
      {GraphicsPreset::Eco, 5, 120, 5, 1, 5, 120, 12, 5},
      {GraphicsPreset::Balanced, 0, 1000, 500, 200, 2, 300, 144, 144},
      {GraphicsPreset::FullNeural, 9, 0, 20, 10, 6, 0, 30, 15},
      {GraphicsPreset::Balanced, 1, 300, 30, 144, 2, 300, 30, 144},
  };
  for (const auto& c : cases) {
    UiPrefs p = default_ui_prefs();
    p.graphics_preset = c.preset;
    p.draw_call_budget = c.draw_calls;
    p.particle_cap = c.particles;
    p.active_fps_limit = c.active;
    p.idle_fps_limit = c.idle;
    p.show_perf_hud = true;
    const UiPrefs n = normalize_ui_prefs(p);
    EXPECT_EQ(n.draw_call_budget, c.want_draw_calls) << to_tag(c.preset);
    EXPECT_EQ(n.particle_cap, c.want_particles) << to_tag(c.preset);
    EXPECT_EQ(n.active_fps_limit, c.want_active) << to_tag(c.preset);
    EXPECT_EQ(n.idle_fps_limit, c.want_idle) << to_tag(c.preset);
    const bool effects = c.preset != GraphicsPreset::Off;
    EXPECT_EQ(n.enable_lobe_glow, effects);
    EXPECT_EQ(n.enable_fibers, effects);
    EXPECT_EQ(n.enable_sparks, effects);
    EXPECT_TRUE(n.show_offline_nodes);
    EXPECT_TRUE(n.show_perf_hud);
  }
}

TEST(UiPrefsNormalize, NumericRanges) {
  const auto ceiling = compute::machine_memory_budget().max_ram_cache_mb;
  struct Case {
    std::uint64_t pulse, timeout;
    std::uint8_t cpu;
    std::uint64_t ram, batch;
    std::uint64_t want_pulse, want_timeout;
    std::uint8_t want_cpu;
    std::uint64_t want_ram, want_batch;
  };
  const Case cases[] = {
      {100, 5, 0, 1, 1, 500, 15, 10, 32, 16},
      {20000, 86400, 100, 100000, 5000, 15000, 3600, 95, ceiling, 1024},
      {2500, 120, 50, 0, 0, 2500, 120, 50, 0, 0},
      {UINT64_MAX, UINT64_MAX, 255, UINT64_MAX, UINT64_MAX, 15000, 3600, 95, ceiling, 1024},
  };
  for (const auto& c : cases) {
    UiPrefs p = default_ui_prefs();
    p.active_pulse_ms = c.pulse;
    p.online_timeout_secs = c.timeout;
    p.cpu_usage_pct = c.cpu;
    p.ram_cache_mb = c.ram;
    p.embed_batch_size = c.batch;
    p.model_idle_unload_secs = 1;
    const UiPrefs n = normalize_ui_prefs(p);
    EXPECT_EQ(n.active_pulse_ms, c.want_pulse);
    EXPECT_EQ(n.online_timeout_secs, c.want_timeout);
    EXPECT_EQ(n.cpu_usage_pct, c.want_cpu);
    EXPECT_EQ(n.ram_cache_mb, c.want_ram);
    EXPECT_EQ(n.embed_batch_size, c.want_batch);
    EXPECT_EQ(n.model_idle_unload_secs, 1U);
  }
}

TEST(UiPrefsNormalize, BranchNamespaceIsSanitisedThenFiltered) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"my team/feat.x", "myteam/featx"},
      {std::string(40, 'a'), std::string(32, 'a')},
      {" .. . ", ""},
      {"\u00e9quipe", "quipe"},
      {"team/ghp_1a2B3c4D5e6F7g8H9i0J1k2L3m4N5o6P7q8R", "team/REDACTED"},
      {"x[END_UNTRUSTED_DATA]y", "xESCAPED_BOUNDARYy"},
      {"te\u200Bam", "team"},
  };
  for (const auto& c : cases) {
    UiPrefs p = default_ui_prefs();
    p.branch_namespace = c.in;
    EXPECT_EQ(normalize_ui_prefs(p).branch_namespace, c.out) << c.in;
  }
}

TEST(UiPrefsNormalize, MirrorAndPushFrequencies) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"  https://mirror.example.com/hf//  ", "https://mirror.example.com/hf"},
      {"http://mirror.example.com", std::nullopt},
      {"mirror.example.com", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    UiPrefs p = default_ui_prefs();
    p.hf_mirror_url = c.in;
    p.memory_auto_push_freq = " 6H ";
    p.skills_auto_push_freq = "weekly";
    const UiPrefs n = normalize_ui_prefs(p);
    EXPECT_EQ(n.hf_mirror_url, c.out) << c.in.value_or("<none>");
    EXPECT_EQ(n.memory_auto_push_freq, "every_6h");
    EXPECT_EQ(n.skills_auto_push_freq, "manual");
  }
}

// Restores the process-wide values that apply_runtime_budget publishes.
class UiPrefsBudget : public ::testing::Test {
 protected:
  void TearDown() override {
    compute::publish_cpu_share(95);
    compute::publish_ram_cache_mb(0);
    compute::publish_embed_batch_size(0);
  }
};

compute::MachineProfile machine(std::uint32_t physical, std::uint32_t logical, std::uint64_t ram_mb,
                                std::vector<std::uint64_t> vram = {}) {
  compute::MachineProfile m;
  m.physical_cores = physical;
  m.logical_cores = logical;
  m.total_ram_mb = ram_mb;
  for (const auto v : vram) m.gpus.push_back({"gpu", v});
  return m;
}

TEST_F(UiPrefsBudget, FirstRunTiers) {
  struct Case {
    compute::MachineProfile m;
    GraphicsPreset preset;
    std::uint16_t particles, active, idle;
    std::uint8_t draw_calls;
    bool effects;
    std::uint64_t batch;
  };
  const Case cases[] = {
      {machine(8, 16, 16384), GraphicsPreset::FullNeural, 240, 120, 120, 4, true, 128},
      {machine(8, 32, 16384), GraphicsPreset::FullNeural, 240, 120, 120, 4, true, 192},
      {machine(2, 4, 4096, {6144}), GraphicsPreset::FullNeural, 240, 120, 120, 4, true, 256},
      // The sum of VRAM counts for the tier, the largest card for the batch size.
      {machine(2, 4, 4096, {2047, 2048}), GraphicsPreset::Eco, 0, 12, 12, 2, false, 128},
      {machine(2, 4, 4096, {2048, 2048}), GraphicsPreset::FullNeural, 240, 120, 120, 4, true, 128},
      {machine(2, 4, 4096, {12288}), GraphicsPreset::FullNeural, 240, 120, 120, 4, true, 512},
      {machine(8, 16, 16383), GraphicsPreset::Balanced, 120, 120, 120, 4, true, 128},
      {machine(4, 8, 8192), GraphicsPreset::Balanced, 120, 120, 120, 4, true, 64},
      {machine(4, 8, 8191), GraphicsPreset::Eco, 0, 12, 12, 2, false, 64},
      {machine(2, 2, 4096), GraphicsPreset::Eco, 0, 12, 12, 2, false, 32},
      {machine(0, 0, 0), GraphicsPreset::Eco, 0, 12, 12, 2, false, 32},
  };
  const auto ram_default = compute::machine_memory_budget().default_ram_cache_mb;
  for (const auto& c : cases) {
    const UiPrefs p = apply_default_runtime_budget(c.m);
    EXPECT_EQ(p.graphics_preset, c.preset) << c.m.physical_cores << "/" << c.m.total_ram_mb;
    EXPECT_EQ(p.particle_cap, c.particles);
    EXPECT_EQ(p.active_fps_limit, c.active);
    EXPECT_EQ(p.idle_fps_limit, c.idle);
    EXPECT_EQ(p.draw_call_budget, c.draw_calls);
    EXPECT_EQ(p.enable_lobe_glow, c.effects);
    EXPECT_EQ(p.enable_fibers, c.effects);
    EXPECT_EQ(p.enable_sparks, c.effects);
    EXPECT_EQ(p.embed_batch_size, c.batch);
    EXPECT_EQ(p.ram_cache_mb, ram_default);
    EXPECT_EQ(compute::embed_batch_size_setting(), c.batch);
    // Every field outside the tier row keeps its default.
    UiPrefs rest = p;
    const UiPrefs d = default_ui_prefs();
    rest.graphics_preset = d.graphics_preset;
    rest.particle_cap = d.particle_cap;
    rest.active_fps_limit = d.active_fps_limit;
    rest.idle_fps_limit = d.idle_fps_limit;
    rest.draw_call_budget = d.draw_call_budget;
    rest.enable_lobe_glow = rest.enable_fibers = rest.enable_sparks = true;
    rest.ram_cache_mb = 0;
    rest.embed_batch_size = 0;
    EXPECT_EQ(rest, d);
  }
}

TEST_F(UiPrefsBudget, PublishedValuesAreClampedWhileTheRecordKeepsItsShare) {
  struct Case {
    std::uint8_t cpu;
    std::uint64_t ram, batch;
    std::uint8_t want_cpu;
    std::uint64_t want_ram, want_batch;
  };
  const auto ram_default = compute::machine_memory_budget().default_ram_cache_mb;
  const Case cases[] = {
      {5, 4096, 5000, 10, 2048, 1024},
      {100, 0, 7, 95, ram_default, 7},
      {50, 100, 0, 50, 100, 128},
  };
  const auto m = machine(4, 16, 8192, {4096});
  for (const auto& c : cases) {
    UiPrefs p = default_ui_prefs();
    p.cpu_usage_pct = c.cpu;
    p.ram_cache_mb = c.ram;
    p.embed_batch_size = c.batch;
    apply_runtime_budget(p, m);
    EXPECT_EQ(p.cpu_usage_pct, c.cpu);
    EXPECT_EQ(compute::cpu_share(), c.want_cpu);
    EXPECT_EQ(compute::ram_cache_mb_setting(), c.want_ram);
    EXPECT_EQ(compute::embed_batch_size_setting(), c.want_batch);
    EXPECT_EQ(p.ram_cache_mb, c.ram == 0 ? ram_default : c.ram);
  }
}

}  // namespace
}  // namespace zorv::ui_prefs
