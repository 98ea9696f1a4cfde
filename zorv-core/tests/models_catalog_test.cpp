/*
 * Checks catalog parsing, hardware tiers, recommendation order and the JSON the window reads.
 * Machines are made-up profiles and each home folder lives in a temporary directory, so the
 * ranking depends on the figures passed in and the files written there, not on the host. Catalog
 * entries go through the recommender, which adds fit, reason, tier and badge, and the last tests
 * pin how those results are serialised.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/catalog/model_catalog.hpp"
#include "models/hub/hf_hub.hpp"
#include "models_test_support.hpp"

namespace zorv::models {
namespace {

using test::TempDir;
using test::write_text;

// With vram_mb at 0 the profile has no GPU entry at all, rather than a GPU with no memory. That is
// how the tests describe a CPU-only machine.
compute::MachineProfile machine(std::uint64_t ram_mb, std::uint64_t vram_mb,
                                std::uint64_t free_disk_mb) {
  compute::MachineProfile p;
  p.total_ram_mb = ram_mb;
  p.free_disk_mb = free_disk_mb;
  if (vram_mb > 0) {
    compute::GpuInfo gpu;
    gpu.vram_mb = vram_mb;
    p.gpus.push_back(gpu);
  }
  return p;
}

// Keeps the list order, so comparing the result checks ranking as well as membership.
std::vector<std::string> names(const std::vector<ModelRecommendation>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.entry.display_name);
  return out;
}

TEST(ModelCatalog, TwelveEntriesInDocumentOrderAndStrictDecoding) {
  const auto catalog = model_catalog().value();
  ASSERT_EQ(catalog.size(), 12U);
  EXPECT_EQ(catalog[0].id, "onnx-community/Qwen3-Embedding-4B-ONNX");
  EXPECT_EQ(catalog[11].target_subdir, "rerank/jina-reranker-v2-base-multilingual");
  EXPECT_FALSE(catalog[7].onnx_q4_size_mb);
  EXPECT_EQ(catalog[4].download_url, "https://huggingface.co/BAAI/bge-m3");
  const auto json = catalog_entry_json(catalog[7]);
  // All 16 keys are present even for an entry with unset optional fields; those are written as
  // null, not dropped.
  EXPECT_EQ(json.size(), 16U);
  EXPECT_TRUE(json["onnx_repo_id"].is_null());

  // The object is left open and has no size_mb, so each case below can append its own ending. It
  // also omits category and default_format to exercise their defaults, and carries an unknown key
  // that must be tolerated.
  const std::string base =
      R"("id":"a","display_name":"A","kind":"embed","min_ram_gb":1,"min_vram_gb":0,)"
      R"("dimensions":3,"download_url":"u","pull_cmd":"p","target_subdir":"embed/a",)"
      R"("recommended_tier":"light","extra":true)";
  const auto ok = parse_model_catalog("[{" + base + R"(,"size_mb":5}])").value();
  EXPECT_EQ(ok[0].category, "text_embed");
  EXPECT_EQ(ok[0].default_format, "gguf");
  // Rejected sizes are negative, fractional, quoted, absent and given twice. The empty string is
  // the absent case, which shows that size_mb is required.
  for (const std::string bad : {R"(,"size_mb":-1)", R"(,"size_mb":1.5)", R"(,"size_mb":"5")", "",
                                R"(,"size_mb":5,"size_mb":6)"}) {
    EXPECT_FALSE(parse_model_catalog("[{" + base + bad + "}]")) << bad;
  }
}

// Lower bounds are inclusive: 8192 MB of RAM gives tier 1 and 8191 gives 0. VRAM can raise the
// tier on its own, so 1024 MB of RAM with 6144 MB of VRAM is tier 2, while one MB less of VRAM
// falls back to 1.
TEST(ModelCatalog, TierBoundaries) {
  EXPECT_EQ(hardware_tier(machine(8192, 0, 0)), 1);
  EXPECT_EQ(hardware_tier(machine(8191, 0, 0)), 0);
  EXPECT_EQ(hardware_tier(machine(1024, 2048, 0)), 1);
  EXPECT_EQ(hardware_tier(machine(1024, 6144, 0)), 2);
  EXPECT_EQ(hardware_tier(machine(1024, 6143, 0)), 1);
  EXPECT_EQ(hardware_tier(machine(1024, 12288, 0)), 3);
}

TEST(ModelCatalog, BigGpuMachineOrder) {
  TempDir dir;
  const auto list =
      recommend_catalog_models(machine(32768, 16384, 100000), core::HomeLayout(dir.path())).value();
  EXPECT_EQ(names(list),
            (std::vector<std::string>{
                "Qwen3-Embedding 4B", "Qwen2.5-VL 7B Instruct", "BGE Reranker v2 M3 (On-Demand)",
                "Qwen3-Embedding 8B", "BGE-M3 (568M Fast Hybrid ONNX)", "EmbeddingGemma 300M",
                "Qwen3-Embedding 0.6B", "SmolVLM2 500M Video", "Jina Reranker v2 Base (On-Demand)",
                "Qwen2.5-VL 3B Instruct", "BGE Small EN v1.5 (ONNX)", "All-MiniLM-L6-v2 (ONNX)"}));
  // With 16384 MB of VRAM the same wording applies to every model, and the figure is shown in
  // whole GB: 16384 / 1024 = 16.
  for (const auto& r : list) {
    EXPECT_TRUE(r.fits_hardware);
    EXPECT_EQ(r.hardware_tier, 3);
    EXPECT_EQ(r.reason, "Fits 16 GB VRAM (CUDA/GPU accelerated with CPU fallback)");
  }
  EXPECT_TRUE(list[0].is_primary_recommendation);
  EXPECT_TRUE(list[1].is_primary_recommendation);
  EXPECT_EQ(list[1].badge, "Recommended Vision \u00b7 RTX GPU");
  EXPECT_FALSE(list[9].badge) << "Jina never has a badge";
}

TEST(ModelCatalog, CpuOnlyMachineDoublesRamForGpuModels) {
  TempDir dir;
  // Free disk is 0 here, yet ten models fit, so a zero disk figure does not count as a full disk.
  const auto list =
      recommend_catalog_models(machine(16384, 0, 0), core::HomeLayout(dir.path())).value();
  EXPECT_EQ(list[0].entry.display_name, "EmbeddingGemma 300M");
  EXPECT_EQ(list[1].entry.display_name, "SmolVLM2 500M Video");
  EXPECT_TRUE(list[0].is_primary_recommendation && list[1].is_primary_recommendation);
  // This model asks for 12 GB of RAM and the machine has 16, but without a GPU the need doubles to
  // 24, so it does not fit. The message still quotes the undoubled figure. Models that do not fit
  // come last.
  EXPECT_EQ(list[10].reason, "Requires >= 12 GB RAM / 8 GB VRAM (5120 MB disk)");
  EXPECT_EQ(list[11].reason, "Requires >= 16 GB RAM / 8 GB VRAM (6144 MB disk)");
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(list[i].reason, "Fits 16 GB RAM (CPU/ONNX compatible)") << i;
  }
}

TEST(ModelCatalog, DiskAndInstalledSize) {
  TempDir dir;
  const core::HomeLayout home(dir.path());
  const auto list = recommend_catalog_models(machine(8192, 4096, 3000), home).value();
  // The name must exist in the list, because the iterator is dereferenced without comparing it to
  // the end.
  const auto find = [&](std::string_view name) {
    return *std::ranges::find(list, name, [](const auto& r) { return r.entry.display_name; });
  };
  EXPECT_FALSE(find("Qwen3-Embedding 4B").fits_hardware);
  EXPECT_EQ(find("EmbeddingGemma 300M").reason, "Fits 4 GB VRAM & 8 GB RAM (GPU/CPU)");
  EXPECT_EQ(find("Qwen3-Embedding 0.6B").reason,
            "Fits 4 GB VRAM (CUDA/GPU accelerated with CPU fallback)");

  // 102400 bytes is 100 KiB, less than one MiB, yet the entry must report 1 and not 0. The size of
  // the installed file replaces the catalog figure.
  write_text(home.models_dir() / "embed/qwen3-embedding-4b/model.gguf", std::string(102400, 'x'));
  // Only 10 MB of disk is free now, but the model is already in place, so it fits where it did not
  // above.
  const auto again = recommend_catalog_models(machine(8192, 4096, 10), home).value();
  const auto& q = *std::ranges::find(again, "Qwen3-Embedding 4B",
                                     [](const auto& r) { return r.entry.display_name; });
  EXPECT_EQ(q.entry.size_mb, 1U);
  EXPECT_TRUE(q.fits_hardware);
}

// The window reads these forms by key and in this order.
TEST(ModelCatalog, EntryAndSizeProbeJsonForms) {
  const auto catalog = model_catalog().value();
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(json::write_compact(catalog_entry_json(catalog[7]))
                .rfind(R"({"id":")" + catalog[7].id + R"(","display_name":")", 0),
            0U);
  const auto entry = json::write_compact(catalog_entry_json(catalog[7]));
  EXPECT_NE(entry.find(R"("size_mb":)" + std::to_string(catalog[7].size_mb) +
                       R"(,"onnx_q4_size_mb":null,"min_ram_gb":)"),
            std::string::npos)
      << entry;
  CatalogSizeProbe probe{"org/m", ModelDownloadFormat::Onnx, 12, 3, "model.onnx"};
  EXPECT_EQ(json::write_compact(catalog_size_probe_json(probe)),
            R"({"model_id":"org/m","format":"onnx","size_mb":12,"files_count":3,)"
            R"("primary_file":"model.onnx"})");
}

// The window reads a suggestion in this form, byte for byte; a folder that is not UTF-8 is
// shown with the replacement character rather than refused.
TEST(ModelCatalog, RecommendationJsonForm) {
  TempDir dir;
  // The byte 0xFF never occurs in UTF-8. The expected text has EF BF BD in its place, the encoding
  // of U+FFFD.
  const core::HomeLayout home(dir.path() /
                              "h\xff"
                              "ome");
  CatalogEntry entry;
  entry.id = "org/a";
  entry.display_name = "A";
  entry.kind = "embed";
  entry.size_mb = 5;
  entry.target_subdir = "embed/a";
  auto r = build_model_recommendation(entry, home, MachineFigures{16, 0, 0}, 1);
  const std::string head = R"({"entry":)" + json::write_compact(catalog_entry_json(entry)) +
                           R"(,"target_dir":")" + dir.path().string() +
                           "/h\xef\xbf\xbd"
                           "ome/models/embed/a\",";
  // The x delimiter is needed because the reason ends in a parenthesis followed by a quote, which
  // would close a plain raw string early.
  EXPECT_EQ(json::write_compact(model_recommendation_json(r)),
            head + R"x("fits_hardware":true,"reason":"Fits 16 GB RAM (CPU/ONNX compatible)",)x"
                   R"("badge":null,"hardware_tier":1,"is_primary_recommendation":false})");
  // The builder leaves the badge empty and the primary flag false; setting them by hand covers the
  // other form of both fields.
  r.badge = "Best";
  r.is_primary_recommendation = true;
  EXPECT_EQ(json::write_compact(model_recommendation_json(r)),
            head + R"x("fits_hardware":true,"reason":"Fits 16 GB RAM (CPU/ONNX compatible)",)x"
                   R"("badge":"Best","hardware_tier":1,"is_primary_recommendation":true})");
}

}  // namespace
}  // namespace zorv::models
