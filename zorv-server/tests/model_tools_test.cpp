/*
 * Drives the model tools through a connected client and compares each JSON reply with the
 * configuration held in the service state and with the files on disk. The fixture clears the
 * active model status before and after a test, so no model carries over. The first test is one
 * long sequence in which a model directory is activated, unloaded, deleted, written again and
 * deactivated, so its steps depend on their order. The second saves a configuration directly to
 * disk and expects the status tool to bring it into the state.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "handler/mcp_state.hpp"
#include "handler/model_tools.hpp"
#include "mcp_test_support.hpp"
#include "models/model_config.hpp"
#include "models/runtime_state/active_model_status.hpp"

namespace zorv::handler {
namespace {

namespace fs = std::filesystem;
using testing::Client;

class ModelTools : public testing::RoutedServiceTest {
 protected:
  void SetUp() override {
    // The reset comes before the base set-up, so whatever that starts already sees a cleared
    // status.
    models::reset_active_model_status_for_tests();
    RoutedServiceTest::SetUp();
  }
  void TearDown() override { models::reset_active_model_status_for_tests(); }
  fs::path models_dir() const { return home_ / "models"; }
  // An ofstream does not create directories, hence the parents first. The stream is a temporary,
  // so the file is flushed and closed before the next tool call looks at it.
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
};

// at() throws when the reply has no error, so a call that succeeds by mistake ends the test here.
Json error_of(const Json& reply) {
  return reply.at("error");
}

TEST_F(ModelTools, SwitchActionsAndTheirRefusals) {
  auto c = connected();
  const auto call = [&](Json args) { return c.call_tool("tool_switch_model", std::move(args)); };
  struct Refusal {
    Json args;
    int code;
    std::string message;
  };
  const std::string outside =
      "Invalid configuration: Can only delete models inside ~/.zorv/models/";
  // Actions match exactly, with no trimming or case folding. Deleting the models directory itself
  // or its `embed` child gets the same refusal as a path outside it.
  const std::vector<Refusal> refusals = {
      {{{"action", "Activate"}, {"path", "/x"}},
       -32602,
       "Unknown model switch action 'Activate'; expected activate|deactivate|unload|delete"},
      {{{"action", " unload"}},
       -32602,
       "Unknown model switch action ' unload'; expected activate|deactivate|unload|delete"},
      {{{"action", "activate"}}, -32602, "`path` is required for action='activate'"},
      {{{"action", "delete"}}, -32602, "`path` is required for action='delete'"},
      {{{"action", "activate"}, {"path", (home_ / "nope").string()}},
       -32603,
       "Model error: Model directory does not exist: " + (home_ / "nope").string()},
      {{{"action", "delete"}, {"path", (dir_.path() / "x").string()}}, -32602, outside},
      {{{"action", "delete"}, {"path", models_dir().string()}}, -32602, outside},
      {{{"action", "delete"}, {"path", (models_dir() / "embed").string()}}, -32602, outside},
  };
  for (const auto& r : refusals) {
    const Json e = error_of(call(r.args));
    EXPECT_EQ(e["code"], r.code) << r.args;
    EXPECT_EQ(e["message"], r.message) << r.args;
  }
  // The path starts with the models directory as text, but models/embed/../../x resolves to x
  // beside it. This refusal carries -32603, unlike the -32602 of the plain outside paths.
  EXPECT_EQ(error_of(call({{"action", "delete"},
                           {"path", (models_dir() / "embed/../../x").string()}}))["code"],
            -32603);

  const fs::path model = models_dir() / "embed" / "tiny";
  write(model / "model.gguf", std::string(100, 'x'));
  Json report =
      call({{"action", "activate"}, {"path", model.string()}})["result"]["structuredContent"];
  EXPECT_EQ(report["active_mode"], "local_path");
  // The id joins the last two directories: embed/tiny gives embed:tiny.
  EXPECT_EQ(report["models"][0]["id"], "embed:tiny");
  EXPECT_TRUE(report["models"][0]["is_active"]);
  EXPECT_TRUE(
      std::holds_alternative<models::LocalModelConfig>(state_->context->model_config->read().mode));

  report = call({{"action", "unload"}, {"path", 7}});
  EXPECT_EQ(error_of(report)["code"], -32602) << "a path of the wrong type is a decode error";
  // Without a path the unload succeeds, and the 100 bytes written above are still counted, so
  // unloading leaves the files alone.
  report = call({{"action", "unload"}})["result"]["structuredContent"];
  EXPECT_EQ(report["total_disk_bytes"], 100);

  report = call({{"action", "delete"}, {"path", model.string()}})["result"]["structuredContent"];
  EXPECT_TRUE(report["models"].empty());
  EXPECT_FALSE(fs::exists(model));
  EXPECT_TRUE(
      std::holds_alternative<models::InstantLight>(state_->context->model_config->read().mode))
      << "deleting the active model reloads the light mode";

  write(model / "model.gguf", "x");
  (void)call({{"action", "activate"}, {"path", model.string()}});
  (void)call({{"action", "deactivate"}, {"path", "ignored"}});
  // The two replies before this are discarded; this listing proves their effect. The model is
  // still listed but inactive, so deactivating keeps its directory.
  report = c.call_tool("tool_list_installed_models", std::nullopt)["result"]["structuredContent"];
  EXPECT_EQ(report["active_mode"], "instant_light");
  EXPECT_EQ(report["active_model_name"], "SQLite FTS5 BM25 (0 MB RAM)");
  EXPECT_FALSE(report["models"][0]["is_active"]);
}

TEST_F(ModelTools, StatusReloadsTheConfigurationAndCountsTwoDatabases) {
  auto c = connected();
  // A change saved behind the state's back is picked up by the status call.
  const fs::path model = models_dir() / "embed" / "m";
  write(model / "model.gguf", "x");
  // This writes to the home directory only and does not go through the state object.
  ASSERT_TRUE(models::save_model_config(
      models::ModelConfig{
          models::LocalModelConfig{model, std::nullopt, models::ComputeMode::CpuOnly}, std::nullopt,
          false},
      state_->context->home));
  const Json status =
      c.call_tool("tool_get_model_status", Json::object())["result"]["structuredContent"];
  EXPECT_TRUE(
      std::holds_alternative<models::LocalModelConfig>(state_->context->model_config->read().mode));
  // The status names the set-up now in force, not the light mode of the start.
  EXPECT_EQ(status["model"]["mode"], "local_path");
  // The name is the last component of the model directory, and CpuOnly is reported as CPU.
  EXPECT_EQ(status["model"]["model_name"], "m");
  EXPECT_EQ(status["model"]["device"], "CPU");
  EXPECT_EQ(status["total_chunks"], 0);
  EXPECT_EQ(status["total_vectors"], 0);
  EXPECT_TRUE(status["vec_dim"].is_number_unsigned());
  // Adding or dropping a member of the model object breaks this count, so a change to the reply
  // has to be made here too.
  EXPECT_EQ(status["model"].size(), 14U);
  EXPECT_TRUE(status["model"]["last_error"].is_null());
}

}  // namespace
}  // namespace zorv::handler
