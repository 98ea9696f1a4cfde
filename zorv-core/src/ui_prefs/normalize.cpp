// Kept apart from the record's coding so that decoding and encoding do not pull in the
// redaction rules.
#include <algorithm>

#include "compute/runtime_budget.hpp"
#include "models/hf_mirror.hpp"
#include "redact/sanitize.hpp"
#include "ui_prefs/ui_prefs.hpp"
#include "util/unicode_space.hpp"

namespace zorv::ui_prefs {

namespace {

// The limits need the same types as the fields they bound, because std::clamp and std::min deduce
// a single type from all their arguments.
constexpr std::uint8_t kMinDrawCalls = 2;
constexpr std::uint8_t kMaxDrawCalls = 6;
constexpr std::uint16_t kMaxParticles = 300;
constexpr std::uint16_t kMaxFps = 144;
constexpr std::uint64_t kMinPulseMs = 500;
constexpr std::uint64_t kMaxPulseMs = 15000;
constexpr std::uint64_t kMinOnlineTimeoutSecs = 15;
constexpr std::uint64_t kMaxOnlineTimeoutSecs = 3600;
constexpr std::uint64_t kMinEmbedBatch = 16;
constexpr std::uint64_t kMaxEmbedBatch = 1024;

void normalize_graphics(UiPrefs& p) {
  // Off has to return before the clamps below, which would raise its zeros to 2 draw calls and 30
  // frames per second.
  if (p.graphics_preset == GraphicsPreset::Off) {
    p.draw_call_budget = 0;
    p.particle_cap = 0;
    p.active_fps_limit = 0;
    p.idle_fps_limit = 0;
    p.enable_lobe_glow = false;
    p.enable_fibers = false;
    p.enable_sparks = false;
    return;
  }
  const bool eco = p.graphics_preset == GraphicsPreset::Eco;
  // Eco has lower floors, so its default of 12 frames per second survives; the same 12 under
  // Balanced becomes 30. The active and idle limits are clamped independently, so idle may end up
  // above active.
  const std::uint16_t active_floor = eco ? 12 : 30;
  const std::uint16_t idle_floor = eco ? 5 : 15;
  p.draw_call_budget = std::clamp(p.draw_call_budget, kMinDrawCalls, kMaxDrawCalls);
  p.particle_cap = std::min(p.particle_cap, kMaxParticles);
  p.active_fps_limit = std::clamp(p.active_fps_limit, active_floor, kMaxFps);
  p.idle_fps_limit = std::clamp(p.idle_fps_limit, idle_floor, kMaxFps);
}

// An absent, blank or refused address all end as nullopt, so a bad mirror is dropped without an
// error and the rest of the record stays usable.
std::optional<std::string> normalize_mirror(const std::optional<std::string>& mirror) {
  if (!mirror) return std::nullopt;
  const std::string_view trimmed = util::trim_unicode_whitespace(*mirror);
  if (trimmed.empty()) return std::nullopt;
  auto url = models::normalize_hf_mirror_url(trimmed);
  if (!url) return std::nullopt;
  return std::move(*url);
}

}  // namespace

UiPrefs normalize_ui_prefs(UiPrefs p) {
  normalize_graphics(p);
  p.active_pulse_ms = std::clamp(p.active_pulse_ms, kMinPulseMs, kMaxPulseMs);
  p.online_timeout_secs =
      std::clamp(p.online_timeout_secs, kMinOnlineTimeoutSecs, kMaxOnlineTimeoutSecs);
  // Redaction must see the whole text first: the filter removes characters and cuts at 32, which
  // could leave part of a secret in a form the redactor no longer recognises.
  p.branch_namespace = filter_branch_namespace(
      redact::escape_untrusted_boundaries(redact::redact_secrets(p.branch_namespace)));
  p.cpu_usage_pct = compute::clamp_cpu_share(p.cpu_usage_pct);
  if (p.ram_cache_mb != 0) p.ram_cache_mb = compute::clamp_ram_cache_mb(p.ram_cache_mb);
  // Zero must skip the clamp, or automatic would turn into a fixed 16 before apply_runtime_budget
  // could fill it in. Otherwise 8 becomes 16 and 5000 becomes 1024.
  if (p.embed_batch_size != 0) {
    p.embed_batch_size = std::clamp(p.embed_batch_size, kMinEmbedBatch, kMaxEmbedBatch);
  }
  p.hf_mirror_url = normalize_mirror(p.hf_mirror_url);
  p.memory_auto_push_freq = normalize_push_freq(p.memory_auto_push_freq);
  p.skills_auto_push_freq = normalize_push_freq(p.skills_auto_push_freq);
  return p;
}

}  // namespace zorv::ui_prefs
