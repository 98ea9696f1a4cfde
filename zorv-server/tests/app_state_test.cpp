/*
 * Tests how the server's shared state is built and how parts of it are exchanged afterwards. The
 * first two tests write a models.json before calling build_mcp_state, because the configuration is
 * taken in during the build, and then look at it through the context's model_config. The last one
 * builds a service context directly and derives variants from it, comparing each with the base it
 * came from.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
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
  // This is a local copy, so the pointer taken from its variant below stays valid whatever happens
  // to the shared configuration later.
  const models::ModelConfig loaded = (*state)->context->model_config->read();
  const auto* api = std::get_if<models::ApiModelConfig>(&loaded.mode);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->embed_model, "e5");

  // Readers on other threads see either the old or the new configuration, never a mix.
  std::vector<std::thread> readers;
  // Written by four threads, hence atomic. It is set on a mismatch and not cleared, so one bad
  // read among the 8000 is enough to fail the test.
  std::atomic<bool> torn{false};
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      for (int n = 0; n < 2000; ++n) {
        const models::ModelConfig c = (*state)->context->model_config->read();
        // After the replacement the variant holds InstantLight, get_if gives null and the read
        // counts as good. An API configuration with another model name would be a mixture.
        if (const auto* a = std::get_if<models::ApiModelConfig>(&c.mode);
            a && a->embed_model != "e5") {
          torn = true;
        }
      }
    });
  }
  (*state)->context->model_config->replace(models::ModelConfig{});
  // The replacement above may run while readers are still looping. Joining first makes the final
  // value of torn known, and ends the threads before the locals they refer to go away.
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
  // Fetching the text also ends the capture, so it comes before the assertion that could leave the
  // test early.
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

// A variant of a built context replaces the one part it names and shares every other service;
// a service that is not there is refused, so no context ever lacks one.
TEST(AppStateContext, AVariantReplacesOnePartAndKeepsTheRest) {
  TempDir dir;
  auto built = app::build_service_context(dir.path() / "home", dir.path() / "proj");
  ASSERT_TRUE(built) << built.error().message();
  const app::ServiceContext& base = **built;
  // Data services are compared for equality with the base. The callables are tested for being set,
  // and the sanitizer by giving the same output for the same input.
  const auto keeps_services = [&](const app::ServiceContext& v) {
    EXPECT_EQ(v.home.root(), base.home.root());
    EXPECT_EQ(v.db, base.db);
    EXPECT_EQ(v.model_config, base.model_config);
    EXPECT_EQ(v.skill_catalog, base.skill_catalog);
    EXPECT_EQ(v.sanitize_untrusted_text("a"), base.sanitize_untrusted_text("a"));
    EXPECT_TRUE(v.record_telemetry && v.record_activity);
    EXPECT_TRUE(v.learning_outward.push_memory_remote);
  };
  // Passing nullopt clears the root in the variant; the base must still hold its own afterwards.
  const auto rooted = base.with_default_project_root(std::nullopt);
  keeps_services(*rooted);
  EXPECT_EQ(rooted->retrieval, base.retrieval);
  EXPECT_EQ(base.default_project_root, dir.path() / "proj");
  EXPECT_FALSE(rooted->default_project_root);

  // Captured by reference, so the counter is declared before the variant that increments it.
  int recorded = 0;
  const auto counting = base.with_record_activity([&recorded] { ++recorded; });
  keeps_services(*counting);
  EXPECT_EQ(counting->default_project_root, base.default_project_root);
  counting->record_activity();
  EXPECT_EQ(recorded, 1);

  EXPECT_THROW((void)base.with_retrieval(nullptr), std::invalid_argument);
  EXPECT_THROW((void)base.with_record_activity({}), std::invalid_argument);
  EXPECT_THROW((void)base.with_record_telemetry({}), std::invalid_argument);
  EXPECT_THROW((void)base.with_sanitizer({}), std::invalid_argument);
}

}  // namespace
}  // namespace zorv::handler
