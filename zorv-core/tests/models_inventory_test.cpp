/*
 * Exercises the model inventory against real folder trees built in a temporary directory. Folder
 * inspection yields a format, size and completeness; the scan gathers those entries from the home
 * and marks the ones the configuration names; the report condenses them together with the recorded
 * runtime status. The later tests delete models and flip switches, then load the configuration
 * again to see what was really stored. The runtime status is shared by the whole process, so the
 * fixture resets it around each test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "models/inventory/installed_models.hpp"
#include "models/model_config.hpp"
#include "models/runtime_state/active_model_status.hpp"
#include "models_test_support.hpp"

namespace zorv::models {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_text;

// The status is cleared both before and after a test, because a model recorded as loaded by one
// test would otherwise show up in the next one's report. The member dir must stay declared before
// home, whose initializer reads its path.
class Inventory : public ::testing::Test {
 protected:
  void SetUp() override { reset_active_model_status_for_tests(); }
  void TearDown() override { reset_active_model_status_for_tests(); }
  fs::path models() const { return home.models_dir(); }
  TempDir dir;
  core::HomeLayout home{dir.path() / "home"};
};

// One folder to build and what inspecting it must give. The first string of a pair is a path
// relative to the case folder, the second is the file's content; an empty dimensions means that no
// value may be reported.
struct FormatCase {
  std::vector<std::pair<std::string, std::string>> files;
  std::string format;
  std::optional<std::uint64_t> dimensions;
};

TEST_F(Inventory, FormatsAndDimensionsFollowTheFirstMatchingRule) {
  // Two rows pin down precedence. ONNX wins when a GGUF file lies beside it. In config.json a
  // hidden_size of the wrong type ends the search: the string "768" gives no dimension, and the
  // valid d_model of 512 is not used in its place.
  const std::vector<FormatCase> cases = {
      {{{"model.onnx", "w"}, {"model.onnx_data", "d"}}, "ONNX+ExtData", std::nullopt},
      {{{"onnx/model_q4.onnx", "w"}}, "ONNX", std::nullopt},
      {{{"model.gguf", "w"}, {"model.onnx", "w"}}, "ONNX", std::nullopt},
      {{{"model.safetensors", "w"}, {"config.json", R"({"hidden_size":768})"}}, "SafeTensors", 768},
      {{{"model.safetensors", "w"}, {"config.json", R"({"hidden_size":"768","d_model":512})"}},
       "SafeTensors",
       std::nullopt},
      {{{"model.onnx.part", "12345"}}, "Incomplete", std::nullopt},
      // Three levels are walked, a fourth is not.
      {{{"a/b/model.gguf", "w"}}, "GGUF", std::nullopt},
      {{{"a/b/c/model.gguf", "w"}}, "Incomplete", std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each case gets a folder of its own, so files of an earlier row cannot influence the detected
    // format. The folder name also supplies the second half of the expected id, for example
    // "embed:case3".
    const fs::path folder = dir.path() / ("case" + std::to_string(i));
    std::uint64_t bytes = 0;
    for (const auto& [name, text] : cases[i].files) {
      write_text(folder / name, text);
      // The size covers all files written, whether or not they helped to determine the format. The
      // partial download counts its 5 bytes although it is incomplete, and the file in a/b/c
      // counts 1 byte although the format search does not reach it.
      bytes += text.size();
    }
    const auto info = inspect_model_dir(folder, "embed", std::nullopt, std::nullopt, true, false);
    EXPECT_EQ(info.format, cases[i].format) << i;
    EXPECT_EQ(info.complete, cases[i].format != "Incomplete") << i;
    EXPECT_EQ(info.dimensions, cases[i].dimensions) << i;
    EXPECT_EQ(info.actual_bytes, bytes) << i;
    EXPECT_FALSE(info.loaded_in_memory) << "only the active model is loaded";
    EXPECT_EQ(info.id, "embed:case" + std::to_string(i));
  }
}

TEST_F(Inventory, ScanListsOnceSortsActiveFirstAndAddsOutsideFolders) {
  // The contents are chosen for their lengths, since size decides the order among otherwise equal
  // entries. The active ones hold 4 bytes (local), 2 (eyes) and 1 (small). Of the others, partial
  // has 10 bytes against 6 for big, yet comes last because completeness is compared before size.
  write_text(models() / "embed" / "small" / "model.gguf", "1");
  write_text(models() / "embed" / "big" / "model.gguf", "123456");
  write_text(models() / "embed" / "partial" / "model.onnx.part", "1234567890");
  write_text(models() / "vision" / "eyes" / "model.gguf", "12");
  const fs::path outside = dir.path() / "elsewhere" / "local";
  write_text(outside / "model.onnx", "12");
  write_text(outside / "tokenizer.json", "{}");

  ModelConfig config;
  config.mode = LocalModelConfig{models() / "embed" / "small", outside, ComputeMode::CpuOnly};
  config.vision_path = models() / "vision" / "eyes";
  auto list = scan_installed_models(home, config);
  std::vector<std::string> ids;
  // The star folds the active flag into the id, so a single comparison checks order and activity
  // together.
  for (const auto& m : list) ids.push_back(m.id + (m.is_active ? "*" : ""));
  // Active first, then complete, then larger; the outside folder counts as a rerank model.
  EXPECT_EQ(ids, (std::vector<std::string>{"rerank:local*", "vision:eyes*", "embed:small*",
                                           "embed:big", "embed:partial"}));

  // Without local mode only the vision folder stays active.
  config.mode = InstantLight{};
  list = scan_installed_models(home, config);
  // The size is asserted fatally because the lines below index into the list. Active entries sort
  // first, so an inactive second entry means that the remaining ones are inactive too.
  ASSERT_EQ(list.size(), 4U) << "the outside folder is listed only when configured";
  EXPECT_EQ(list[0].id, "vision:eyes");
  EXPECT_TRUE(list[0].is_active);
  EXPECT_FALSE(list[1].is_active);
}

TEST_F(Inventory, ReportNamesTheModeOrTheLoadedModel) {
  auto report = installed_models_report(home, ModelConfig{});
  EXPECT_EQ(report.active_mode, "instant_light");
  EXPECT_EQ(report.active_model_name, "SQLite FTS5 BM25 (0 MB RAM)");
  EXPECT_EQ(report.total_disk_display, "0 B");
  write_text(models() / "embed" / "m" / "model.gguf", std::string(2048, 'x'));
  ModelConfig local;
  local.mode = LocalModelConfig{models() / "embed" / "m", std::nullopt, ComputeMode::CpuOnly};
  report = installed_models_report(home, local);
  EXPECT_EQ(report.active_mode, "local_path");
  EXPECT_EQ(report.active_model_name, "m");
  EXPECT_EQ(report.total_disk_bytes, 2048U);
  // A recorded load takes precedence over the configuration: the report is asked about a default
  // ModelConfig, which gave "instant_light" above, and still answers with the loaded model and its
  // mode.
  record_status_local_loaded("bge-small", "CPU", 384);
  report = installed_models_report(home, ModelConfig{});
  EXPECT_EQ(report.active_mode, "local_path");
  EXPECT_EQ(report.active_model_name, "bge-small");
  EXPECT_TRUE(report.loaded_in_memory);
}

TEST_F(Inventory, CheckModelFolderKeepsSpellingAndLooksOneLevelDown) {
  EXPECT_EQ(check_model_folder(dir.path() / "none").message,
            "Folder '" + (dir.path() / "none").string() + "' does not exist");
  // File names are matched without regard to case, and the tokenizer may sit one folder below the
  // model. Both files count as detected, hence 2.
  write_text(dir.path() / "a" / "Model.ONNX", "w");
  write_text(dir.path() / "a" / "sub" / "Tokenizer.JSON", "{}");
  auto v = check_model_folder(dir.path() / "a");
  EXPECT_TRUE(v.valid);
  EXPECT_EQ(v.detected_files.size(), 2U);
  // This GGUF file lies three folders below b and must stay unseen; if it were found, b would be
  // reported as a GGUF model instead of an ONNX model lacking its tokenizer. Seen from b/x it is
  // still two folders down, which is also out of reach.
  write_text(dir.path() / "b" / "x" / "y" / "z" / "model.gguf", "w");
  write_text(dir.path() / "b" / "model.onnx", "w");
  v = check_model_folder(dir.path() / "b");
  EXPECT_FALSE(v.valid);
  EXPECT_EQ(v.message, "ONNX file found, but tokenizer.json is missing in this folder");
  write_text(dir.path() / "c" / "m.gguf", "w");
  EXPECT_EQ(check_model_folder(dir.path() / "c").message,
            "GGUF model detected (ready for LM Studio / Ollama / local GGUF runner)");
  EXPECT_EQ(check_model_folder(dir.path() / "b" / "x").message,
            "No .onnx + tokenizer.json or .gguf model files found yet in this folder");
}

TEST_F(Inventory, DeleteStaysStrictlyBelowAKindFolder) {
  write_text(models() / "embed" / "m" / "model.gguf", "abc");
  // The folder outside the home really exists and has content, so its refusal cannot be explained
  // by a missing path, and the file can be checked for survival afterwards.
  write_text(dir.path() / "x" / "keep", "k");
  // The last three spellings all name the kind folder itself. A trailing slash or a "." must not
  // make it pass for a model inside that folder.
  for (const fs::path& bad : {dir.path() / "x", models(), models() / "embed", models() / "embed/",
                              models() / "embed" / "."}) {
    auto r = delete_installed_model(home, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Config) << bad;
    EXPECT_EQ(r.error().message(),
              "Invalid configuration: Can only delete models inside ~/.zorv/models/");
  }
  // The text begins with the models folder, but the first ".." returns to it and the second leaves
  // it. Such an escape is reported as PathContainment, while a path plainly elsewhere gets the
  // Config error checked in the loop.
  auto escape = delete_installed_model(home, models() / "embed/../../x");
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error().kind(), CoreError::Kind::PathContainment);
  // "embed/.." names the models folder itself once resolved.
  auto up = delete_installed_model(home, models() / "embed" / "..");
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().kind(), CoreError::Kind::Config);
  EXPECT_TRUE(fs::exists(dir.path() / "x" / "keep"));
  // A model folder that does not exist is no error: the result is the number of bytes removed,
  // here 0. The real deletion further down returns 3, the length of "abc".
  EXPECT_EQ(delete_installed_model(home, models() / "embed" / "missing").value(), 0U);

  // Deleting the active model switches to the light mode first.
  ASSERT_TRUE(save_model_config(
      ModelConfig{LocalModelConfig{models() / "embed" / "m", std::nullopt, ComputeMode::CpuOnly},
                  std::nullopt, true},
      home));
  EXPECT_EQ(delete_installed_model(home, models() / "embed" / "m").value(), 3U);
  EXPECT_FALSE(fs::exists(models() / "embed" / "m"));
  // Read back from storage to show that the switch was saved. Only the mode changes; the rerank
  // flag set beforehand survives.
  const auto after = load_model_config(home).value();
  EXPECT_TRUE(std::holds_alternative<InstantLight>(after.mode));
  EXPECT_TRUE(after.rerank_enabled);
}

TEST_F(Inventory, SwitchesSaveTheirChange) {
  EXPECT_TRUE(set_rerank_enabled(home, true).value().rerank_enabled);
  auto missing = activate_vision_model(home, dir.path() / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Model error: Vision model directory does not exist: " +
                                           (dir.path() / "nope").string());
  write_text(dir.path() / "v" / "m.gguf", "w");
  EXPECT_EQ(activate_vision_model(home, dir.path() / "v").value().vision_path, dir.path() / "v");
  // The configuration is loaded afresh rather than taken from a return value. It also shows that
  // activating a vision model keeps the rerank flag saved by the first call, and that the refused
  // activation in between left no trace.
  const auto loaded = load_model_config(home).value();
  EXPECT_EQ(loaded.vision_path, dir.path() / "v");
  EXPECT_TRUE(loaded.rerank_enabled);
  EXPECT_FALSE(deactivate_vision_model(home).value().vision_path);
}

}  // namespace
}  // namespace zorv::models
