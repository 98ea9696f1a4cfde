#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <variant>

#include "models/live_model_config.hpp"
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

}  // namespace
}  // namespace zorv::models
