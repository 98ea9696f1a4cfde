#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "compute/machine_profile.hpp"
#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "record_kit/record.hpp"
#include "util/json.hpp"

namespace zorv::models {

// One downloadable model of the built-in catalog.
struct CatalogEntry {
  std::string id;
  std::string display_name;
  std::string category = "text_embed";
  std::string kind;
  std::string default_format = "gguf";
  std::uint64_t size_mb = 0;
  std::optional<std::uint64_t> onnx_q4_size_mb;
  std::uint64_t min_ram_gb = 0;
  std::uint64_t min_vram_gb = 0;
  std::uint64_t dimensions = 0;
  std::string download_url;
  std::optional<std::string> onnx_repo_id;
  std::optional<std::string> gguf_repo_id;
  std::string pull_cmd;
  std::string target_subdir;
  std::string recommended_tier;

  friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};

struct ModelRecommendation {
  CatalogEntry entry;
  // The entry's folder under the home's models folder, as text: bytes that are not UTF-8 are
  // replaced (`error::lossy_path`), so a folder of any name can be shown.
  std::string target_dir;
  bool fits_hardware = false;
  std::string reason;
  std::optional<std::string> badge;
  std::uint8_t hardware_tier = 0;
  bool is_primary_recommendation = false;
  // Orders the list only; never written.
  std::uint32_t priority = 50;
};

struct MachineFigures {
  std::uint64_t ram_gb = 0;
  std::uint64_t vram_gb = 0;
  std::uint64_t free_disk_mb = 0;  // 0: unknown
};

// Decodes a catalog document: unknown keys ignored; a repeated key, a missing required key, a
// negative or fractional number or a wrong type fails the whole document.
Result<std::vector<CatalogEntry>> parse_model_catalog(std::string_view text);
// The built-in catalog in document order.
Result<std::vector<CatalogEntry>> model_catalog();
const CatalogEntry* find_catalog_entry(const std::vector<CatalogEntry>& catalog,
                                       std::string_view id);
json::Value catalog_entry_json(const CatalogEntry& entry);
json::Value model_recommendation_json(const ModelRecommendation& r);

std::uint8_t hardware_tier(const compute::MachineProfile& profile);
ModelRecommendation build_model_recommendation(const CatalogEntry& entry,
                                               const core::HomeLayout& home,
                                               const MachineFigures& machine, std::uint8_t tier);
// Every catalog entry judged for this machine, best first.
Result<std::vector<ModelRecommendation>> recommend_catalog_models(
    const compute::MachineProfile& profile, const core::HomeLayout& home);

}  // namespace zorv::models

namespace zorv::record_kit {

// A catalog entry as the window and the tools show it; absent sizes and repositories are null.
ZORV_RECORD(models::CatalogEntry, "CatalogEntry", required("id", &R::id),
            required("display_name", &R::display_name), required("category", &R::category),
            required("kind", &R::kind), required("default_format", &R::default_format),
            required("size_mb", &R::size_mb), optional("onnx_q4_size_mb", &R::onnx_q4_size_mb),
            required("min_ram_gb", &R::min_ram_gb), required("min_vram_gb", &R::min_vram_gb),
            required("dimensions", &R::dimensions), required("download_url", &R::download_url),
            optional("onnx_repo_id", &R::onnx_repo_id), optional("gguf_repo_id", &R::gguf_repo_id),
            required("pull_cmd", &R::pull_cmd), required("target_subdir", &R::target_subdir),
            required("recommended_tier", &R::recommended_tier));

// A catalog entry judged for this machine, as the window shows it; the priority is not written.
ZORV_RECORD(models::ModelRecommendation, "ModelRecommendation", required("entry", &R::entry),
            required("target_dir", &R::target_dir), required("fits_hardware", &R::fits_hardware),
            required("reason", &R::reason), optional("badge", &R::badge),
            required("hardware_tier", &R::hardware_tier),
            required("is_primary_recommendation", &R::is_primary_recommendation));

}  // namespace zorv::record_kit
