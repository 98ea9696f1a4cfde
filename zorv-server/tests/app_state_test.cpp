#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <variant>
#include <vector>

#include "handler/mcp_state.hpp"
#include "mcp_test_support.hpp"

namespace zorv::handler {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(AppStateModelConfig, LoadedAtBuildAndReplacedWholeForEveryReader) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  std::ofstream(home / "models.json")
      << R"({"mode":"api","endpoint_url":"http://127.0.0.1:9/v1","embed_model":"e5"})";
  auto state = build_mcp_state(home, std::nullopt);
  ASSERT_TRUE(state) << state.error().message();
  const models::ModelConfig loaded = (*state)->context->model_config->read();
  const auto* api = std::get_if<models::ApiModelConfig>(&loaded.mode);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->embed_model, "e5");

  // Readers on other threads see either the old or the new configuration, never a mix.
  std::vector<std::thread> readers;
  std::atomic<bool> torn{false};
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      for (int n = 0; n < 2000; ++n) {
        const models::ModelConfig c = (*state)->context->model_config->read();
        if (const auto* a = std::get_if<models::ApiModelConfig>(&c.mode);
            a && a->embed_model != "e5") {
          torn = true;
        }
      }
    });
  }
  (*state)->context->model_config->replace(models::ModelConfig{});
  for (auto& t : readers) t.join();
  EXPECT_FALSE(torn);
  EXPECT_TRUE(
      std::holds_alternative<models::InstantLight>((*state)->context->model_config->read().mode));
}

// A model configuration that cannot be read stops no server: it is built without models
// (instant_light), says which file and why, and leaves the file as it is.
TEST(AppStateModelConfig, AConfigurationThatCannotBeLoadedGivesInstantLightAndIsSaid) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  const std::string text = R"({"mode":"warp_drive"})";
  std::ofstream(home / "models.json") << text;
  ::testing::internal::CaptureStderr();
  auto state = build_mcp_state(home, std::nullopt);
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_TRUE(
      std::holds_alternative<models::InstantLight>((*state)->context->model_config->read().mode));
  EXPECT_NE(said.find((home / "models.json").string()), std::string::npos) << said;
  EXPECT_NE(said.find("the file is left as it is; using the default model configuration (mode "
                      "instant_light) instead"),
            std::string::npos)
      << said;
  std::ifstream in(home / "models.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
}

}  // namespace
}  // namespace zorv::handler
