/*
 * Condenses the machine profile, the memory budget and the models folder into one record of
 * recommended settings, then writes that record as JSON. The builder applies nothing itself: it
 * copies measured figures, derives a few values and words them in a summary line. Values used in
 * that line must be filled in before it is formatted.
 */
#include "policy/auto_tune.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "models/inventory/folder_measures.hpp"
#include "ui_prefs/persistence.hpp"

namespace zorv::policy {

// The policy reads the machine base throughout.
using namespace zorv::compute;

namespace {

std::string_view preset_label(ui_prefs::GraphicsPreset preset) {
  switch (preset) {
    case ui_prefs::GraphicsPreset::FullNeural:
      return "Full Neural";
    case ui_prefs::GraphicsPreset::Balanced:
      return "Balanced";
    default:
      return "Eco";
  }
}

}  // namespace

AutoTuneProfile build_auto_tune_profile(const core::HomeLayout& home, const MachineProfile& profile,
                                        const MachineMemoryBudget& memory, bool software_renderer) {
  AutoTuneProfile p;
  p.logical_cores = profile.logical_cores;
  // Whole-number division rounds down: 16 logical cores give 15 threads, and a single core gives
  // 0, which is raised to 1.
  p.worker_threads = std::max<std::uint64_t>(p.logical_cores * 95 / 100, 1);
  p.total_ram_mb = profile.total_ram_mb;
  p.available_ram_mb = profile.available_ram_mb;
  p.has_gpu = !profile.gpus.empty();
  for (const auto& g : profile.gpus) p.total_vram_mb += g.vram_mb;
  p.sqlite_cache_mb = memory.default_ram_cache_mb;
  p.max_ram_cache_mb = memory.max_ram_cache_mb;
  const ui_prefs::GraphicsPreset preset = software_renderer
                                              ? ui_prefs::GraphicsPreset::Eco
                                              : ui_prefs::recommended_graphics_preset(profile);
  p.recommended_graphics_preset = ui_prefs::to_tag(preset);
  p.recommended_compute_mode = profile.recommended_compute_mode;
  // The folder is looked at on each call, so a model added later changes the result of the next
  // build.
  p.recommended_model_mode =
      models::has_local_embed_model(home.models_dir() / "embed") ? "local_path" : "instant_light";
  p.recommended_embed_batch_size = recommended_embed_batch_size(profile);
  // Whole gigabytes, rounded as the window's hardware line rounds them: one memory, one figure.
  const auto gigabytes = [](std::uint64_t mb) { return (mb + 512) / 1024; };
  // The name is the first GPU's while the memory is the sum over the GPUs: two 8192 MB cards read
  // as the first one's name with 16 GB.
  const std::string gpu_text = p.has_gpu ? fmt::format("{} ({} GB VRAM)", profile.gpus.front().name,
                                                       gigabytes(p.total_vram_mb))
                                         : "CPU mode";
  // Cores here are physical, but the threads were derived from logical ones, so 8 cores with 16
  // logical read as 15 threads.
  p.summary_reason = fmt::format(
      "Auto-tuned for {} cores / {} GB RAM / {}: {} parallel threads (95%), {} 3D Brain{}, {} MB "
      "DB cache",
      profile.physical_cores, gigabytes(profile.total_ram_mb), gpu_text, p.worker_threads,
      preset_label(preset), software_renderer ? " (software renderer)" : "", p.sqlite_cache_mb);
  return p;
}

std::string auto_tune_profile_json(const AutoTuneProfile& p) {
  // The summary carries a GPU name from the system; invalid UTF-8 in it is replaced, where the
  // default handler would throw.
  return record_kit::write_record_ordered(p).dump(-1, ' ', false,
                                                  nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace zorv::policy
