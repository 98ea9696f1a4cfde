// The runtime budget taken from the preferences, and the first-run defaults sized to the
// machine. Kept apart from storage so that it needs neither the settings store nor files.
#include <algorithm>

#include "compute/runtime_budget.hpp"
#include "ui_prefs/persistence.hpp"

namespace zorv::ui_prefs {

namespace {

constexpr std::uint64_t kFullNeuralVramMb = 4096;
constexpr std::uint32_t kFullNeuralCores = 8;
constexpr std::uint64_t kFullNeuralRamMb = 16384;
constexpr std::uint32_t kBalancedCores = 4;
constexpr std::uint64_t kBalancedRamMb = 8192;

}  // namespace

GraphicsPreset recommended_graphics_preset(const compute::MachineProfile& m) {
  std::uint64_t vram_sum = 0;
  for (const auto& gpu : m.gpus) vram_sum += gpu.vram_mb;
  // Both limits are inclusive and either route is enough: two GPUs of 2048 MB sum to 4096 and
  // qualify whatever the cores, while 8 cores with 12000 MB of RAM and no GPU fall through to the
  // balanced test.
  if (vram_sum >= kFullNeuralVramMb ||
      (m.physical_cores >= kFullNeuralCores && m.total_ram_mb >= kFullNeuralRamMb)) {
    return GraphicsPreset::FullNeural;
  }
  if (m.physical_cores >= kBalancedCores && m.total_ram_mb >= kBalancedRamMb) {
    return GraphicsPreset::Balanced;
  }
  return GraphicsPreset::Eco;
}

UiPrefs apply_default_runtime_budget(const compute::MachineProfile& profile) {
  UiPrefs p = default_ui_prefs();
  p.graphics_preset = recommended_graphics_preset(profile);
  switch (p.graphics_preset) {
    case GraphicsPreset::FullNeural:
    case GraphicsPreset::Balanced:
      // The two upper tiers share every setting but this one.
      p.particle_cap = p.graphics_preset == GraphicsPreset::FullNeural ? 240 : 120;
      p.active_fps_limit = 120;
      p.idle_fps_limit = 120;
      p.draw_call_budget = 4;
      p.enable_lobe_glow = p.enable_fibers = p.enable_sparks = true;
      break;
    // Takes Eco; Off is never recommended, so it does not arrive here.
    default:
      p.particle_cap = 0;
      p.active_fps_limit = 12;
      p.idle_fps_limit = 12;
      p.draw_call_budget = 2;
      p.enable_lobe_glow = p.enable_fibers = p.enable_sparks = false;
      break;
  }
  apply_runtime_budget(p, profile);
  return p;
}

void apply_runtime_budget(UiPrefs& prefs, const compute::MachineProfile& profile) {
  // Zero stands for automatic and is replaced in the caller's record; other values are kept. On
  // the first run init_ui_prefs stores the record after this step, so the file then holds the
  // filled-in numbers. On later starts the fill happens after loading and is not written back.
  if (prefs.ram_cache_mb == 0) {
    prefs.ram_cache_mb = compute::machine_memory_budget().default_ram_cache_mb;
  }
  if (prefs.embed_batch_size == 0)
    prefs.embed_batch_size = compute::recommended_embed_batch_size(profile);
  // The publishers clamp and cap themselves.
  compute::publish_cpu_share(prefs.cpu_usage_pct);
  compute::publish_ram_cache_mb(prefs.ram_cache_mb);
  compute::publish_embed_batch_size(prefs.embed_batch_size);
}

}  // namespace zorv::ui_prefs
