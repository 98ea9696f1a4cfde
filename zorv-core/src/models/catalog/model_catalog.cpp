/*
 * Decodes the built-in list of downloadable models from embedded JSON and ranks its entries for
 * one machine. parse_model_catalog turns the text into CatalogEntry values through decode_entry
 * and Reader, and gives up at the first bad entry. recommend_catalog_models reduces a machine
 * profile to whole gigabytes and a tier from 0 to 3, passes both to build_model_recommendation for
 * each entry, then sorts the results. The badge table is joined to the catalog by id text, so an
 * id changed in one place must be changed in the other. No state is kept between calls: the
 * document is parsed again each time.
 */
#include "models/catalog/model_catalog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

#include "models/inventory/folder_measures.hpp"

namespace zorv::models {

namespace {

// The built-in catalog; its order is the ranking's tie-break.
constexpr std::string_view kCatalogDocument = R"json([
 {
  "id": "onnx-community/Qwen3-Embedding-4B-ONNX",
  "display_name": "Qwen3-Embedding 4B",
  "category": "text_embed",
  "kind": "embed",
  "default_format": "gguf",
  "size_mb": 2560,
  "onnx_q4_size_mb": 2650,
  "min_ram_gb": 8,
  "min_vram_gb": 4,
  "dimensions": 2560,
  "download_url": "https://huggingface.co/Qwen/Qwen3-Embedding-4B-GGUF",
  "onnx_repo_id": "onnx-community/Qwen3-Embedding-4B-ONNX",
  "gguf_repo_id": "Qwen/Qwen3-Embedding-4B-GGUF",
  "pull_cmd": "ollama pull qwen3-embedding:4b",
  "target_subdir": "embed/qwen3-embedding-4b",
  "recommended_tier": "high_vram"
 },
 {
  "id": "onnx-community/Qwen3-Embedding-8B-ONNX",
  "display_name": "Qwen3-Embedding 8B",
  "category": "text_embed",
  "kind": "embed",
  "default_format": "gguf",
  "size_mb": 5120,
  "onnx_q4_size_mb": 5300,
  "min_ram_gb": 12,
  "min_vram_gb": 8,
  "dimensions": 4096,
  "download_url": "https://huggingface.co/Qwen/Qwen3-Embedding-8B-GGUF",
  "onnx_repo_id": "onnx-community/Qwen3-Embedding-8B-ONNX",
  "gguf_repo_id": "Qwen/Qwen3-Embedding-8B-GGUF",
  "pull_cmd": "ollama pull qwen3-embedding:8b",
  "target_subdir": "embed/qwen3-embedding-8b",
  "recommended_tier": "ultra_vram"
 },
 {
  "id": "google/embeddinggemma-300m",
  "display_name": "EmbeddingGemma 300M",
  "category": "text_embed",
  "kind": "embed",
  "default_format": "gguf",
  "size_mb": 300,
  "onnx_q4_size_mb": 320,
  "min_ram_gb": 4,
  "min_vram_gb": 0,
  "dimensions": 768,
  "download_url": "https://huggingface.co/google/embeddinggemma-300m",
  "onnx_repo_id": "onnx-community/embeddinggemma-300m-ONNX",
  "pull_cmd": "ollama pull embeddinggemma",
  "target_subdir": "embed/embeddinggemma-300m",
  "recommended_tier": "balanced"
 },
 {
  "id": "Qwen/Qwen3-Embedding-0.6B",
  "display_name": "Qwen3-Embedding 0.6B",
  "category": "text_embed",
  "kind": "embed",
  "default_format": "gguf",
  "size_mb": 460,
  "onnx_q4_size_mb": 600,
  "min_ram_gb": 4,
  "min_vram_gb": 2,
  "dimensions": 1024,
  "download_url": "https://huggingface.co/Qwen/Qwen3-Embedding-0.6B-GGUF",
  "onnx_repo_id": "onnx-community/Qwen3-Embedding-0.6B-ONNX",
  "gguf_repo_id": "Qwen/Qwen3-Embedding-0.6B-GGUF",
  "pull_cmd": "ollama pull qwen3-embedding:0.6b",
  "target_subdir": "embed/qwen3-embedding-0.6b",
  "recommended_tier": "low_vram"
 },
 {
  "id": "BAAI/bge-m3",
  "display_name": "BGE-M3 (568M Fast Hybrid ONNX)",
  "category": "text_embed",
  "kind": "embed",
  "default_format": "onnx",
  "size_mb": 1200,
  "onnx_q4_size_mb": 650,
  "min_ram_gb": 8,
  "min_vram_gb": 4,
  "dimensions": 1024,
  "download_url": "https://huggingface.co/BAAI/bge-m3",
  "pull_cmd": "ollama pull bge-m3",
  "target_subdir": "embed/bge-m3",
  "recommended_tier": "mid_vram"
 },
 {
  "id": "BAAI/bge-small-en-v1.5",
  "display_name": "BGE Small EN v1.5 (ONNX)",
  "category": "text_embed",
  "kind": "embed",
  "default_format": "onnx",
  "size_mb": 130,
  "onnx_q4_size_mb": 68,
  "min_ram_gb": 2,
  "min_vram_gb": 0,
  "dimensions": 384,
  "download_url": "https://huggingface.co/BAAI/bge-small-en-v1.5",
  "pull_cmd": "ollama pull bge-small",
  "target_subdir": "embed/bge-small-en-v1.5",
  "recommended_tier": "light"
 },
 {
  "id": "sentence-transformers/all-MiniLM-L6-v2",
  "display_name": "All-MiniLM-L6-v2 (ONNX)",
  "category": "text_embed",
  "kind": "embed",
  "default_format": "onnx",
  "size_mb": 90,
  "onnx_q4_size_mb": 46,
  "min_ram_gb": 2,
  "min_vram_gb": 0,
  "dimensions": 384,
  "download_url": "https://huggingface.co/sentence-transformers/all-MiniLM-L6-v2",
  "pull_cmd": "ollama pull all-minilm",
  "target_subdir": "embed/all-MiniLM-L6-v2",
  "recommended_tier": "light"
 },
 {
  "id": "unsloth/Qwen2.5-VL-7B-Instruct-GGUF",
  "display_name": "Qwen2.5-VL 7B Instruct",
  "category": "vision_media",
  "kind": "vision",
  "default_format": "gguf",
  "size_mb": 6144,
  "min_ram_gb": 16,
  "min_vram_gb": 8,
  "dimensions": 0,
  "download_url": "https://huggingface.co/unsloth/Qwen2.5-VL-7B-Instruct-GGUF",
  "gguf_repo_id": "unsloth/Qwen2.5-VL-7B-Instruct-GGUF",
  "pull_cmd": "ollama pull qwen2.5vl:7b",
  "target_subdir": "vision/qwen2.5-vl-7b",
  "recommended_tier": "high_vram"
 },
 {
  "id": "unsloth/Qwen2.5-VL-3B-Instruct-GGUF",
  "display_name": "Qwen2.5-VL 3B Instruct",
  "category": "vision_media",
  "kind": "vision",
  "default_format": "gguf",
  "size_mb": 2660,
  "min_ram_gb": 8,
  "min_vram_gb": 4,
  "dimensions": 0,
  "download_url": "https://huggingface.co/unsloth/Qwen2.5-VL-3B-Instruct-GGUF",
  "gguf_repo_id": "unsloth/Qwen2.5-VL-3B-Instruct-GGUF",
  "pull_cmd": "ollama pull qwen2.5vl:3b",
  "target_subdir": "vision/qwen2.5-vl-3b",
  "recommended_tier": "mid_vram"
 },
 {
  "id": "ggml-org/SmolVLM2-500M-Video-Instruct-GGUF",
  "display_name": "SmolVLM2 500M Video",
  "category": "vision_media",
  "kind": "vision",
  "default_format": "gguf",
  "size_mb": 490,
  "min_ram_gb": 4,
  "min_vram_gb": 0,
  "dimensions": 0,
  "download_url": "https://huggingface.co/ggml-org/SmolVLM2-500M-Video-Instruct-GGUF",
  "gguf_repo_id": "ggml-org/SmolVLM2-500M-Video-Instruct-GGUF",
  "pull_cmd": "zorv model download ggml-org/SmolVLM2-500M-Video-Instruct-GGUF",
  "target_subdir": "vision/smolvlm2-500m-video",
  "recommended_tier": "balanced"
 },
 {
  "id": "BAAI/bge-reranker-v2-m3",
  "display_name": "BGE Reranker v2 M3 (On-Demand)",
  "category": "rerank",
  "kind": "rerank",
  "default_format": "onnx",
  "size_mb": 580,
  "onnx_q4_size_mb": 580,
  "min_ram_gb": 8,
  "min_vram_gb": 4,
  "dimensions": 0,
  "download_url": "https://huggingface.co/BAAI/bge-reranker-v2-m3",
  "onnx_repo_id": "onnx-community/bge-reranker-v2-m3-ONNX",
  "pull_cmd": "zorv model download BAAI/bge-reranker-v2-m3",
  "target_subdir": "rerank/bge-reranker-v2-m3",
  "recommended_tier": "rerank"
 },
 {
  "id": "jinaai/jina-reranker-v2-base-multilingual",
  "display_name": "Jina Reranker v2 Base (On-Demand)",
  "category": "rerank",
  "kind": "rerank",
  "default_format": "onnx",
  "size_mb": 560,
  "onnx_q4_size_mb": 310,
  "min_ram_gb": 4,
  "min_vram_gb": 0,
  "dimensions": 0,
  "download_url": "https://huggingface.co/jinaai/jina-reranker-v2-base-multilingual",
  "pull_cmd": "zorv model download jinaai/jina-reranker-v2-base-multilingual",
  "target_subdir": "rerank/jina-reranker-v2-base-multilingual",
  "recommended_tier": "light"
 }
])json";

Status catalog_error(std::string text) {
  return fail(CoreError::json("model catalog: " + text));
}

// Typed access to the fields of one JSON object. It holds a reference, so the value must outlive
// the reader. Where a field may be absent, the method leaves `out` untouched, which is how the
// defaults in CatalogEntry survive decoding.
struct Reader {
  const json::Value& object;
  std::set<std::string, std::less<>> seen;

  // An entry without `category` keeps the default `text_embed`. A null is not a string and fails
  // even when the field is not required; opt_str is the method that accepts null as absent.
  Status str(std::string_view key, std::string& out, bool required) {
    const auto it = object.find(key);
    if (it == object.end()) {
      return required ? catalog_error(fmt::format("missing field `{}`", key)) : Status{};
    }
    if (!it->is_string()) return catalog_error(fmt::format("`{}` must be a string", key));
    out = it->get<std::string>();
    return {};
  }
  Status opt_str(std::string_view key, std::optional<std::string>& out) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    if (!it->is_string()) return catalog_error(fmt::format("`{}` must be a string", key));
    out = it->get<std::string>();
    return {};
  }
  Status num(std::string_view key, std::uint64_t& out) {
    const auto it = object.find(key);
    if (it == object.end()) return catalog_error(fmt::format("missing field `{}`", key));
    // The unsigned check lets 0 and 2560 through and turns away -1 and 2.5, so the read below
    // cannot wrap a negative number into a huge one.
    if (!it->is_number_unsigned()) {
      return catalog_error(fmt::format("`{}` must be a non-negative integer", key));
    }
    out = it->get<std::uint64_t>();
    return {};
  }
  // Absent and null both leave the optional empty, which keeps an unstated size distinct from a
  // size of 0.
  Status opt_num(std::string_view key, std::optional<std::uint64_t>& out) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    if (!it->is_number_unsigned()) {
      return catalog_error(fmt::format("`{}` must be a non-negative integer", key));
    }
    out = it->get<std::uint64_t>();
    return {};
  }
};

Result<CatalogEntry> decode_entry(const json::Value& v) {
  if (!v.is_object()) return fail(CoreError::json("model catalog: an entry must be an object"));
  CatalogEntry e;
  Reader r{v, {}};
  // The braced list is evaluated in full, left to right, before the loop starts. Fields after a
  // bad one are therefore still read, and the loop returns the earliest failure in list order. A
  // partly filled entry never leaves this function.
  for (Status s :
       {r.str("id", e.id, true), r.str("display_name", e.display_name, true),
        r.str("category", e.category, false), r.str("kind", e.kind, true),
        r.str("default_format", e.default_format, false), r.num("size_mb", e.size_mb),
        r.opt_num("onnx_q4_size_mb", e.onnx_q4_size_mb), r.num("min_ram_gb", e.min_ram_gb),
        r.num("min_vram_gb", e.min_vram_gb), r.num("dimensions", e.dimensions),
        r.str("download_url", e.download_url, true), r.opt_str("onnx_repo_id", e.onnx_repo_id),
        r.opt_str("gguf_repo_id", e.gguf_repo_id), r.str("pull_cmd", e.pull_cmd, true),
        r.str("target_subdir", e.target_subdir, true),
        r.str("recommended_tier", e.recommended_tier, true)}) {
    if (!s) return fail(s.error());
  }
  return e;
}

// What one model shows on one tier. A lower priority sorts earlier. `primary` only marks a
// candidate: build_model_recommendation drops the mark when the model does not fit the machine.
struct BadgeCell {
  const char* badge;  // nullptr: none
  std::uint32_t priority;
  bool primary;
};

struct BadgeRow {
  std::string_view id;
  // The index is the value of hardware_tier, from 0 for the weakest machine to 3 for the
  // strongest.
  std::array<BadgeCell, 4> tiers;
};

// Priority 50 places a model without a badge behind those with one, whose priorities run from 0 to
// 3.
constexpr BadgeCell kNone{nullptr, 50, false};
// The view covers a whole literal, so data() ends in a NUL and can serve as the `const char*` of a
// cell. A view of part of a longer string could not.
constexpr std::string_view kForYourPc = "Recommended for your PC";

// The ids must match the catalog's exactly. A catalog entry with no row here, such as
// jinaai/jina-reranker-v2-base-multilingual, gets kNone on every tier. A new row needs the 11
// raised as well, or the table does not compile.
const std::array<BadgeRow, 11> kBadges = {{
    {"onnx-community/Qwen3-Embedding-4B-ONNX",
     {kNone, kNone, BadgeCell{kForYourPc.data(), 0, true}, BadgeCell{kForYourPc.data(), 0, true}}},
    {"onnx-community/Qwen3-Embedding-8B-ONNX",
     {kNone, kNone, kNone, BadgeCell{"Maximum Quality", 2, false}}},
    {"google/embeddinggemma-300m", {kNone, BadgeCell{kForYourPc.data(), 0, true}, kNone, kNone}},
    {"Qwen/Qwen3-Embedding-0.6B", {kNone, BadgeCell{"High Accuracy 0.6B", 1, false}, kNone, kNone}},
    {"BAAI/bge-m3",
     {kNone, BadgeCell{"Heavier Hybrid ONNX", 2, false}, BadgeCell{"Fast Hybrid ONNX", 1, false},
      BadgeCell{"Fast Hybrid ONNX", 3, false}}},
    {"BAAI/bge-small-en-v1.5", {BadgeCell{kForYourPc.data(), 0, true}, kNone, kNone, kNone}},
    {"sentence-transformers/all-MiniLM-L6-v2",
     {BadgeCell{"Ultra-Light 90 MB", 1, false}, kNone, kNone, kNone}},
    {"unsloth/Qwen2.5-VL-7B-Instruct-GGUF",
     {kNone, kNone, kNone, BadgeCell{"Recommended Vision \u00b7 RTX GPU", 0, true}}},
    {"unsloth/Qwen2.5-VL-3B-Instruct-GGUF",
     {kNone, kNone, BadgeCell{"Recommended Vision \u00b7 Balanced", 0, true}, kNone}},
    {"ggml-org/SmolVLM2-500M-Video-Instruct-GGUF",
     {BadgeCell{"Recommended Vision \u00b7 Ultra-Light", 0, true},
      BadgeCell{"Recommended Vision \u00b7 Ultra-Light", 0, true}, kNone, kNone}},
    {"BAAI/bge-reranker-v2-m3",
     {kNone, BadgeCell{"Optional Reranker", 3, false}, BadgeCell{"Optional Reranker", 2, false},
      BadgeCell{"Optional Reranker", 1, false}}},
}};

BadgeCell badge_for(std::string_view id, std::uint8_t tier, std::uint64_t vram_gb) {
  for (const auto& row : kBadges) {
    if (row.id != id) continue;
    // The clamp keeps the index inside the four cells whatever tier a caller passes.
    BadgeCell cell = row.tiers[std::min<std::uint8_t>(tier, 3)];
    // On a card of 6 GB or more, the two smallest text models drop behind the other models without
    // a badge. With 16 GB, bge-small gets 85 and all-MiniLM 90 instead of 50. Left at 50 they
    // would win the size comparison that settles equal priorities.
    if (cell.badge == nullptr && vram_gb >= 6) {
      if (id == "BAAI/bge-small-en-v1.5") cell.priority = 85;
      if (id == "sentence-transformers/all-MiniLM-L6-v2") cell.priority = 90;
    }
    return cell;
  }
  return kNone;
}

// Takes the largest single card, not the sum: two cards of 8192 MB count as 8192. Without a GPU
// the result is 0.
std::uint64_t max_vram_mb(const compute::MachineProfile& profile) {
  std::uint64_t most = 0;
  for (const auto& gpu : profile.gpus) most = std::max(most, gpu.vram_mb);
  return most;
}

}  // namespace

// An empty array is valid and gives an empty vector. Ids are not compared with each other, so two
// entries with the same id would both be kept.
Result<std::vector<CatalogEntry>> parse_model_catalog(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail(doc.error());
  if (!doc->is_array()) return fail(CoreError::json("model catalog: expected an array"));
  std::vector<CatalogEntry> out;
  for (const auto& v : *doc) {
    auto e = decode_entry(v);
    if (!e) return fail(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

Result<std::vector<CatalogEntry>> model_catalog() {
  return parse_model_catalog(kCatalogDocument);
}

// Returns the first match, or nullptr for an unknown id. The pointer points into the caller's
// vector, so the vector must stay alive and unchanged while the pointer is in use; passing the
// temporary result of model_catalog() would leave it dangling.
const CatalogEntry* find_catalog_entry(const std::vector<CatalogEntry>& catalog,
                                       std::string_view id) {
  const auto it = std::ranges::find(catalog, id, &CatalogEntry::id);
  return it == catalog.end() ? nullptr : &*it;
}

// The ZORV_RECORD tables in the header decide which fields are written, here and for
// recommendations. A new struct member stays out of the JSON until it is listed there.
json::Value catalog_entry_json(const CatalogEntry& e) {
  return record_kit::write_record_ordered(e);
}

json::Value model_recommendation_json(const ModelRecommendation& r) {
  return record_kit::write_record_ordered(r);
}

// Video memory alone decides the upper tiers: 12288 MB gives 3, 6144 gives 2 and 6143 falls to 1,
// however much RAM there is. RAM counts only for tier 1, so a machine without a GPU gets 1 with
// 8192 MB of RAM and 0 with 8191.
std::uint8_t hardware_tier(const compute::MachineProfile& profile) {
  const std::uint64_t vram = max_vram_mb(profile);
  if (vram > 12287) return 3;
  if (vram > 6143) return 2;
  if (vram >= 2048 || profile.total_ram_mb >= 8192) return 1;
  return 0;
}

ModelRecommendation build_model_recommendation(const CatalogEntry& entry,
                                               const core::HomeLayout& home,
                                               const MachineFigures& m, std::uint8_t tier) {
  ModelRecommendation r;
  r.entry = entry;
  const std::filesystem::path target_dir = home.models_dir() / entry.target_subdir;
  r.target_dir = error::lossy_path(target_dir);
  const std::uint64_t installed = directory_size_bytes(target_dir);
  // Once the folder holds data, its measured size replaces the catalog's estimate in this copy of
  // the entry. The lower bound of 1 keeps a folder of 500 KB from showing as 0 MB.
  if (installed > 0) r.entry.size_mb = std::max<std::uint64_t>(installed / 1048576, 1);
  // Bound after the size change, so the disk check, the reason text and the later sort see the
  // measured size.
  const auto& e = r.entry;
  const bool on_cpu = e.min_vram_gb > 0 && m.vram_gb < e.min_vram_gb;
  // A model that wants more video memory than the machine has must run from RAM, and then needs
  // twice its usual amount. BAAI/bge-m3 asks for 8 GB of RAM and 4 GB of video memory, so without
  // a GPU it needs 16 GB of RAM. A model with `min_vram_gb` 0 never counts as falling back to the
  // CPU.
  const bool ram_fit = m.ram_gb >= (on_cpu ? 2 * e.min_ram_gb : e.min_ram_gb);
  // Data already in the folder passes the check, and so does an unknown amount of free space.
  // Otherwise 512 MB must remain beyond the model itself: an estimate of 2560 MB needs 3072 MB
  // free.
  const bool disk_fit = installed > 0 || m.free_disk_mb == 0 || m.free_disk_mb >= e.size_mb + 512;
  r.fits_hardware = ram_fit && disk_fit;
  const BadgeCell cell = badge_for(e.id, tier, m.vram_gb);
  if (cell.badge != nullptr) r.badge = cell.badge;
  r.priority = cell.priority;
  // The badge and priority stay even when the model does not fit; only the primary mark depends on
  // it.
  r.is_primary_recommendation = cell.primary && r.fits_hardware;
  r.hardware_tier = tier;
  // The order of the branches matters. The second takes machines without enough video memory, so
  // the later ones can speak of a GPU. An entry with `min_vram_gb` 0 gets the GPU/CPU text on a 4
  // GB card and the accelerated text on an 8 GB card.
  if (!r.fits_hardware) {
    r.reason = fmt::format("Requires >= {} GB RAM / {} GB VRAM ({} MB disk)", e.min_ram_gb,
                           e.min_vram_gb, e.size_mb);
  } else if (m.vram_gb == 0 || m.vram_gb < e.min_vram_gb) {
    r.reason = fmt::format("Fits {} GB RAM (CPU/ONNX compatible)", m.ram_gb);
  } else if (e.min_vram_gb == 0 && m.vram_gb < 6) {
    r.reason = fmt::format("Fits {} GB VRAM & {} GB RAM (GPU/CPU)", m.vram_gb, m.ram_gb);
  } else {
    r.reason = fmt::format("Fits {} GB VRAM (CUDA/GPU accelerated with CPU fallback)", m.vram_gb);
  }
  return r;
}

Result<std::vector<ModelRecommendation>> recommend_catalog_models(
    const compute::MachineProfile& profile, const core::HomeLayout& home) {
  auto catalog = model_catalog();
  if (!catalog) return fail(catalog.error());
  // The divisions round down, so 16000 MB of RAM counts as 15 GB and misses a 16 GB requirement.
  // The tier is taken from the unrounded megabytes instead.
  const MachineFigures machine{profile.total_ram_mb / 1024, max_vram_mb(profile) / 1024,
                               profile.free_disk_mb};
  const std::uint8_t tier = hardware_tier(profile);
  std::vector<ModelRecommendation> out;
  for (const auto& entry : *catalog) {
    out.push_back(build_model_recommendation(entry, home, machine, tier));
  }
  // Models that fit come first, then lower priority, then smaller size. The sort must be stable,
  // because entries equal in all three keep their catalog order.
  std::ranges::stable_sort(out, [](const ModelRecommendation& a, const ModelRecommendation& b) {
    if (a.fits_hardware != b.fits_hardware) return a.fits_hardware;
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.entry.size_mb < b.entry.size_mb;
  });
  return out;
}

}  // namespace zorv::models
