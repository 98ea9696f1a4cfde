/*
 * Checks how the model configuration is kept in two copies, the file models.json and an
 * application setting, with the API key in a separate credential file. A load prefers the setting,
 * falls back to the file when the setting is absent or unreadable, and then repairs the setting
 * from it. The last test activates and deactivates models and follows the effect on both the saved
 * configuration and the process-wide status.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "models/model_config.hpp"
#include "models/runtime_state/active_model_status.hpp"
#include "models/runtime_state/model_switch.hpp"
#include "models_test_support.hpp"
#include "storage/settings_store.hpp"
#include "util/files.hpp"

namespace zorv::models {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_text;

// A separate home for each test or case, with direct access to both stored copies so that they can
// be compared without going through the loader. The member layout is built from dir and must stay
// below it.
struct Home {
  TempDir dir;
  core::HomeLayout layout{dir.path()};
  [[nodiscard]] fs::path file() const { return dir.path() / "models.json"; }
  // Folds a failed read and a setting that was never written into the same empty result.
  [[nodiscard]] std::optional<std::string> setting() const {
    auto s = storage::get_app_setting(layout, kModelsConfigSetting);
    return s ? *s : std::nullopt;
  }
};

compute::MachineProfile profile(const char* mode) {
  compute::MachineProfile p;
  p.recommended_compute_mode = mode;
  return p;
}

TEST(ModelConfigStore, EmptyHomeFallsBackAndWritesNothing) {
  Home h;
  // A plain load returns the defaults without storing them; only load_or_init_model_config, used
  // in the next test, writes a first configuration.
  EXPECT_EQ(load_model_config(h.layout).value(), ModelConfig{});
  EXPECT_FALSE(fs::exists(h.file()));
  EXPECT_FALSE(h.setting());
}

TEST(ModelConfigStore, FirstRunPicksLocalModelsByProfile) {
  // The last row is a near miss: "direct_ml" is not the known spelling "directml", and the outcome
  // CudaFirst shows what unrecognised text falls back to.
  const std::pair<const char*, ComputeMode> cases[] = {{"cpu", ComputeMode::CpuOnly},
                                                       {"directml", ComputeMode::DirectMl},
                                                       {"cuda_first", ComputeMode::CudaFirst},
                                                       {"direct_ml", ComputeMode::CudaFirst}};
  for (const auto& [text, mode] : cases) {
    // The home must be new for each row, because the first call saves its choice and a later one
    // would load that instead of consulting the profile.
    Home h;
    write_text(h.dir.path() / "models" / "embed" / "bge" / "tokenizer.json", "{}");
    write_text(h.dir.path() / "models" / "embed" / "bge" / "model.onnx", "x");
    const auto cfg = load_or_init_model_config(h.layout, profile(text)).value();
    const auto& local = std::get<LocalModelConfig>(cfg.mode);
    // The configuration points at the embed folder as a whole, not at the bge folder in which the
    // model files lie.
    EXPECT_EQ(local.embed_path, h.dir.path() / "models" / "embed");
    EXPECT_FALSE(local.rerank_path);
    EXPECT_EQ(local.compute_mode, mode) << text;
    EXPECT_FALSE(cfg.rerank_enabled);
    // Both copies hold the same JSON; the file merely adds a final newline.
    EXPECT_EQ(util::read_file(h.file()).value(), *h.setting() + "\n");
  }
}

TEST(ModelConfigStore, FileIsMigratedIntoTheSetting) {
  Home h;
  // The vision path and the rerank flag differ from the defaults, so a load that quietly fell back
  // to a default configuration would be noticed.
  const std::string text =
      model_config_to_json(ModelConfig{InstantLight{}, fs::path("/v"), true}).value();
  write_text(h.file(), text + "\n");
  EXPECT_EQ(load_model_config(h.layout)->vision_path, fs::path("/v"));
  EXPECT_EQ(h.setting(), text);
  EXPECT_EQ(util::read_file(h.file()).value(), text + "\n");

  // A setting that cannot be parsed counts as missing: the file supplies the values, and its text
  // replaces the broken setting.
  ASSERT_TRUE(storage::set_app_setting(h.layout, kModelsConfigSetting, "{broken"));
  EXPECT_TRUE(load_model_config(h.layout)->rerank_enabled);
  EXPECT_EQ(h.setting(), text);

  // Two copies that disagree: the setting is the source, and a load leaves the file alone.
  const std::string other = model_config_to_json(ModelConfig{}).value();
  ASSERT_TRUE(storage::set_app_setting(h.layout, kModelsConfigSetting, other));
  EXPECT_EQ(*load_model_config(h.layout), ModelConfig{});
  EXPECT_EQ(util::read_file(h.file()).value(), text + "\n");
}

TEST(ModelConfigStore, DuplicateKeysAreRewrittenNormalised) {
  Home h;
  // The later of two equal keys wins, so the mode is instant_light. Loading also rewrites the
  // file, which afterwards contains the key once and in the usual form.
  write_text(h.file(), R"({"mode":"api","mode":"instant_light"})");
  EXPECT_TRUE(std::holds_alternative<InstantLight>(load_model_config(h.layout)->mode));
  EXPECT_EQ(util::read_file(h.file()).value(), model_config_to_json(ModelConfig{}).value() + "\n");
}

TEST(ModelConfigStore, ApiKeyLivesOnlyInTheCredentialStore) {
  Home h;
  ModelConfig cfg{ApiModelConfig{"http://h", "sk-123", std::nullopt, "m", std::nullopt,
                                 std::nullopt, ApiProviderHint::Auto},
                  std::nullopt, false};
  ASSERT_TRUE(save_model_config(cfg, h.layout));
  // Neither stored copy may contain the key. It goes to its own file, readable and writable by the
  // owner alone, and a load joins it in again, which is why the loaded configuration equals the
  // saved one.
  EXPECT_EQ(util::read_file(h.file())->find("sk-123"), std::string::npos);
  EXPECT_EQ(h.setting()->find("sk-123"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(api_key_store_path(h.layout).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(load_model_config(h.layout).value(), cfg);

  // An older file that still holds the key loads with it and is rewritten without it.
  Home old;
  write_text(old.file(),
             R"({"mode":"api","endpoint_url":"http://h","embed_model":"m","api_key":"sk-9"})");
  // The load has to come first, since it is what moves the key: only afterwards is the old file
  // free of it and the credential store filled.
  EXPECT_EQ(std::get<ApiModelConfig>(load_model_config(old.layout)->mode).api_key, "sk-9");
  EXPECT_EQ(util::read_file(old.file())->find("sk-9"), std::string::npos);
  EXPECT_EQ(read_stored_api_key(old.layout).value(), "sk-9");

  // Saving a configuration without an API key removes the credential file, so no key outlives the
  // mode that used it.
  ASSERT_TRUE(save_model_config(ModelConfig{}, h.layout));
  EXPECT_FALSE(fs::exists(api_key_store_path(h.layout)));
}

TEST(ModelConfigStore, ActivationAndDeactivation) {
  Home h;
  ApiModelConfig api{"http://h",   std::nullopt, std::nullopt,         "m",
                     std::nullopt, std::nullopt, ApiProviderHint::Auto};
  // Starts from API mode with a vision path and rerank switched on, so the test can tell what
  // activation replaces (the mode) from what it must carry over.
  ASSERT_TRUE(save_model_config(ModelConfig{api, fs::path("/vision"), true}, h.layout));
  EXPECT_EQ(activate_installed_model(h.layout, h.dir.path() / "missing").error().message(),
            "Model error: Model directory does not exist: " + (h.dir.path() / "missing").string());
  fs::create_directories(h.dir.path() / "bge-small");
  const auto cfg = activate_installed_model(h.layout, h.dir.path() / "bge-small").value();
  const auto& local = std::get<LocalModelConfig>(cfg.mode);
  EXPECT_EQ(local.compute_mode, ComputeMode::CudaFirst);
  EXPECT_FALSE(local.rerank_path);
  EXPECT_EQ(cfg.vision_path, fs::path("/vision"));
  EXPECT_EQ(load_model_config(h.layout).value(), cfg);
  const auto s = active_model_status();
  EXPECT_EQ(s.model_name, "bge-small");
  EXPECT_EQ(s.device, "GPU first, CPU fallback");
  // Activation only names the model in the status; nothing has been loaded into memory at this
  // point.
  EXPECT_FALSE(s.loaded_in_memory);

  fs::create_directories(h.dir.path() / "a" / "b");
  // The path exists, but its last component is "..", which is no usable name, so the status shows
  // the generic "local-model".
  ASSERT_TRUE(activate_installed_model(h.layout, h.dir.path() / "a" / "b" / ".."));
  EXPECT_EQ(active_model_status().model_name, "local-model");

  const auto off = deactivate_active_model(h.layout).value();
  EXPECT_TRUE(std::holds_alternative<InstantLight>(off.mode));
  EXPECT_TRUE(off.rerank_enabled);
  EXPECT_TRUE(active_model_status().idle_unloaded);
}

}  // namespace
}  // namespace zorv::models
