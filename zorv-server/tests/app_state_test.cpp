#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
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

TEST(AppStateModelConfig, AConfigurationThatCannotBeLoadedStopsTheBuildBeforeAnyDatabase) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  std::ofstream(home / "models.json") << R"({"mode":"warp_drive"})";
  EXPECT_FALSE(build_mcp_state(home, std::nullopt));
  EXPECT_FALSE(fs::exists(home / "shared.db"));
  EXPECT_FALSE(fs::exists(home / "skills"));
}

}  // namespace
}  // namespace zorv::handler
