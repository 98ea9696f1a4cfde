#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <variant>

#include "models/live_model_config.hpp"
#include "models/runtime_state/active_model_status.hpp"
#include "models_test_support.hpp"

namespace zorv::models {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A switch whose change of models.json fails leaves the live configuration as it was; one that
// holds leaves the live configuration equal to what the file now says.
TEST(LiveModelConfig, OnlyASavedConfigurationBecomesLive) {
  TempDir dir;
  const core::HomeLayout home(dir.path());
  const fs::path model = dir.path() / "models" / "embed" / "tiny";
  test::write_text(model / "model.gguf", "x");
  ModelConfig light;
  light.rerank_enabled = true;
  ModelConfigLock live(light);

  ASSERT_TRUE(switch_to_installed_model(home, live, model));
  ASSERT_TRUE(std::holds_alternative<LocalModelConfig>(live.read().mode));
  EXPECT_EQ(live.read(), *load_model_config(home));
  const ModelConfig local = live.read();

  // models.json turned into a folder: no save can succeed.
  fs::remove(dir.path() / "models.json");
  fs::create_directories(dir.path() / "models.json" / "x");
  const std::function<Result<ModelConfig>()> failing[] = {
      [&] { return switch_to_installed_model(home, live, dir.path() / "missing"); },
      [&] { return switch_to_light_mode(home, live); },
      [&] { return save_live_config(home, live, ModelConfig{}); },
      [&] { return make_live(live, fail(CoreError::model("refused"))); },
  };
  for (std::size_t i = 0; i < std::size(failing); ++i) {
    EXPECT_FALSE(failing[i]()) << i;
    EXPECT_EQ(live.read(), local) << i;
  }

  fs::remove_all(dir.path() / "models.json");
  auto saved = save_live_config(home, live, light);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(live.read(), light);
  EXPECT_EQ(*load_model_config(home), light);
  // A reload makes the stored configuration live again after a change made behind its back.
  live.replace(local);
  ASSERT_TRUE(reload_live_config(home, live));
  EXPECT_EQ(live.read(), light);
}

// The status the window shows names the set-up just saved, before any text was embedded with
// it; a status that already describes that set-up keeps what its use recorded.
TEST(LiveModelConfig, TheStatusNamesTheSetUpInForce) {
  TempDir dir;
  const core::HomeLayout home(dir.path());
  ModelConfigLock live;
  reset_active_model_status_for_tests();

  ModelConfig api;
  api.mode = ApiModelConfig{.endpoint_url = "http://127.0.0.1:9/v1", .embed_model = "embed-small"};
  ASSERT_TRUE(save_live_config(home, live, api));
  auto s = active_model_status();
  EXPECT_EQ(s.mode, "api");
  EXPECT_EQ(s.model_name, "embed-small");
  EXPECT_EQ(s.device, "API");
  EXPECT_FALSE(s.loaded_in_memory);

  record_status_api_loaded("embed-small", 768);
  EXPECT_EQ(status_for_config(active_model_status(), api), active_model_status());

  ModelConfig local;
  local.mode =
      LocalModelConfig{.embed_path = dir.path() / "tiny", .compute_mode = ComputeMode::CpuOnly};
  ASSERT_TRUE(save_live_config(home, live, local));
  s = active_model_status();
  EXPECT_EQ(s.mode, "local_path");
  EXPECT_EQ(s.model_name, "tiny");
  EXPECT_EQ(s.device, "CPU");

  ASSERT_TRUE(switch_to_light_mode(home, live));
  EXPECT_EQ(active_model_status().mode, "instant_light");
  // A status left behind by another set-up is read as the live one's.
  record_status_api_loaded("old-model", 384);
  s = status_for_config(active_model_status(), live.read());
  EXPECT_EQ(s.mode, "instant_light");
  EXPECT_EQ(s.model_name, "SQLite FTS5 BM25");
  reset_active_model_status_for_tests();
}

}  // namespace
}  // namespace zorv::models
