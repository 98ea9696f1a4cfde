#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/service_context.hpp"
#include "commands/frame.hpp"
#include "desktop_state.hpp"
#include "models/catalog/model_catalog.hpp"
#include "models/model_config.hpp"
#include "policy/power_policy.hpp"
#include "temp_dir.hpp"
#include "test_files.hpp"
#include "ui_prefs/ui_prefs.hpp"
#include "util/text.hpp"

namespace zorv::desktop {
namespace {

namespace fs = std::filesystem;
using zorv::testing::read_file;
using zorv::testing::write_file;
using namespace std::chrono_literals;

// A temporary home with the core start-up builds, the model commands called
// through the real dispatcher, and the page's events recorded.
class ModelCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto app = app::build_service_context(root_, std::nullopt);
    ASSERT_TRUE(app.has_value()) << app.error().message();
    app_ = *app;
    state_ = std::make_unique<DesktopState>(core::HomeLayout(root_), Subsystems{},
                                            ui_prefs::default_ui_prefs(), CoreHandles::over(app_));
    state_->events = [this](std::string_view name, const json::Value& payload) {
      std::lock_guard lock(events_mutex_);
      events_.emplace_back(std::string(name), payload);
    };
    dispatcher_ = std::make_unique<CommandDispatcher>([](std::function<void()> job) { job(); });
    register_commands(*dispatcher_, *state_);
  }

  // {ok, result or error text}
  std::pair<bool, json::Value> call(const std::string& name, const json::Value& args) {
    std::pair<bool, json::Value> out{false, nullptr};
    const bool served = dispatcher_->invoke_handler(name, args, [&](bool ok, std::string p) {
      out.first = ok;
      out.second = ok ? *json::parse(p) : json::Value(p);
    });
    EXPECT_TRUE(served) << name;
    return out;
  }
  std::string error_of(const std::string& name, const json::Value& args) {
    auto [ok, v] = call(name, args);
    EXPECT_FALSE(ok) << name << " " << json::write_compact(v);
    return v.is_string() ? v.get<std::string>() : json::write_compact(v);
  }
  json::Value result_of(const std::string& name, const json::Value& args = json::Value::object()) {
    auto [ok, v] = call(name, args);
    EXPECT_TRUE(ok) << name << " " << json::write_compact(v);
    return v;
  }
  json::Value set_config(const json::Value& input) {
    return result_of("set_model_config", json::Value{{"input", input}});
  }
  models::ModelConfig live() const { return app_->model_config->read(); }

  zorv::testing::TempDir home_dir_;
  const fs::path root_ = home_dir_.path();
  std::shared_ptr<app::ServiceContext> app_;
  std::unique_ptr<DesktopState> state_;
  std::unique_ptr<CommandDispatcher> dispatcher_;
  std::mutex events_mutex_;
  std::vector<std::pair<std::string, json::Value>> events_;
};

TEST_F(ModelCommandsTest, SetModelConfigRefusesBadInputAndStoresNothing) {
  const std::string missing = root_.string() + "/nowhere ";
  struct Case {
    json::Value input;
    std::string error;
  };
  const Case cases[] = {
      {{{"mode", "api"}, {"endpoint_url", " \t\u3000"}}, "API endpoint URL is required"},
      {{{"mode", "api"}}, "API endpoint URL is required"},
      {{{"mode", "local_path"}, {"embed_path", missing}},
       "Selected local model path '" + missing + "' does not exist"},
      // A relative path is refused as such, whichever model it names and whatever the mode.
      {{{"mode", "local_path"}, {"embed_path", "."}},
       "Selected local model path '.' must be an absolute path"},
      {{{"mode", "local_path"}, {"embed_path", " models/embed "}},
       "Selected local model path 'models/embed' must be an absolute path"},
      {{{"mode", "local_path"}, {"rerank_path", "rerank"}},
       "Rerank model path 'rerank' must be an absolute path"},
      {{{"mode", "api"}, {"endpoint_url", "http://127.0.0.1:1/v1"}, {"vision_path", "./v"}},
       "Vision model path './v' must be an absolute path"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of("set_model_config", json::Value{{"input", c.input}}), c.error)
        << json::write_compact(c.input);
  }
  EXPECT_FALSE(fs::exists(root_ / "models.json"));
  EXPECT_EQ(error_of("set_model_config", *json::parse(R"({"input":{"embed_path":"/x"}})")),
            "invalid args `input` for command `set_model_config`: missing field `mode`");
}

TEST_F(ModelCommandsTest, SetModelConfigStoresEachModeAndSwapsTheLiveCopy) {
  const fs::path vision = root_ / "models" / "vision" / "v1";
  const fs::path embed = root_ / "models" / "embed" / "e1";
  fs::create_directories(vision);
  fs::create_directories(embed);

  auto local = set_config({{"mode", "local_path"}, {"vision_path", vision.string()}});
  EXPECT_EQ(local["mode"], "local_path");
  EXPECT_TRUE(local["embed_path"].is_null());
  EXPECT_EQ(local["compute_mode"], "cuda_first");
  EXPECT_EQ(local["vision_path"], vision.string());

  // Untrimmed around an existing folder would not exist; the folder itself does. The rerank
  // path need not exist yet and is taken trimmed.
  local = set_config({{"mode", "local_path"},
                      {"embed_path", embed.string()},
                      {"rerank_path", " " + (root_ / "rerank").string() + "\n"},
                      {"compute_mode", "cpu_only"},
                      {"rerank_enabled", true}});
  EXPECT_EQ(local["embed_path"], embed.string());
  EXPECT_EQ(local["rerank_path"], (root_ / "rerank").string());
  EXPECT_EQ(local["compute_mode"], "cpu_only");
  EXPECT_EQ(std::get<models::LocalModelConfig>(live().mode).embed_path, embed);

  // Any other mode is full-text only; a blank vision path and an absent flag keep theirs.
  auto light = set_config({{"mode", "whatever"}, {"vision_path", "  "}});
  EXPECT_EQ(light["mode"], "instant_light");
  EXPECT_EQ(light["vision_path"], vision.string());
  EXPECT_EQ(light["rerank_enabled"], true);
  EXPECT_EQ(live(), *models::load_model_config(core::HomeLayout(root_)));
  EXPECT_TRUE(std::holds_alternative<models::InstantLight>(live().mode));
}

// The window sees "[REDACTED]" for a stored key and may send it back: that keeps the key for
// the same endpoint, never stores the placeholder, and never carries the key elsewhere.
TEST_F(ModelCommandsTest, SetModelConfigKeepsTheStoredKeyOnlyForItsEndpoint) {
  const core::HomeLayout home(root_);
  const std::string endpoint = "https://embed.example.test/v1";
  auto first = set_config({{"mode", "api"}, {"endpoint_url", endpoint}, {"api_key", "sk-one"}});
  EXPECT_EQ(first["api_key"], "[REDACTED]");
  EXPECT_EQ(first["embed_model"], "nomic-embed-text");
  EXPECT_EQ(first["provider_hint"], "auto");
  EXPECT_EQ(read_file(models::api_key_store_path(home)), "sk-one");
  EXPECT_EQ(read_file(root_ / "models.json").find("sk-one"), std::string::npos);

  for (const json::Value& key : {json::Value("[REDACTED]"), json::Value("  "), json::Value()}) {
    json::Value input{{"mode", "api"}, {"endpoint_url", endpoint}, {"embed_model", "m2"}};
    if (!key.is_null()) input["api_key"] = key;
    auto again = set_config(input);
    EXPECT_EQ(again["api_key"], "[REDACTED]") << json::write_compact(key);
    EXPECT_EQ(read_file(models::api_key_store_path(home)), "sk-one");
    EXPECT_EQ(std::get<models::ApiModelConfig>(live().mode).api_key, "sk-one");
  }

  auto moved = set_config(
      {{"mode", "api"}, {"endpoint_url", "https://other.test/v1"}, {"api_key", "[REDACTED]"}});
  EXPECT_TRUE(moved["api_key"].is_null());
  EXPECT_EQ(std::get<models::ApiModelConfig>(live().mode).api_key, std::nullopt);
  EXPECT_FALSE(fs::exists(models::api_key_store_path(home)));
}

TEST_F(ModelCommandsTest, ValidateModelFolderChecksTheTrimmedAbsoluteFolder) {
  const fs::path onnx = root_ / "onnx";
  write_file(onnx / "MODEL.ONNX", "x");
  write_file(onnx / "sub" / "tokenizer.json", "x");
  write_file(onnx / "README.md", "x");
  const fs::path tok = root_ / "tok";
  write_file(tok / "tokenizer.json", "x");
  const fs::path deep = root_ / "deep";
  write_file(deep / "a" / "w.Q4_K_M.gguf", "x");
  struct Case {
    std::string path;
    bool valid;
    std::vector<std::string> files;
    std::string message;
  };
  const Case cases[] = {
      {" \t" + onnx.string() + "\n", true, {"MODEL.ONNX", "tokenizer.json"}, ""},
      {tok.string(),
       false,
       {"tokenizer.json"},
       "No .onnx + tokenizer.json or .gguf model files found yet in this folder"},
      {deep.string(),
       true,
       {"w.Q4_K_M.gguf"},
       "GGUF model detected (ready for LM Studio / Ollama / local GGUF runner)"},
      {root_.string() + "/gone", false, {}, "Folder '" + root_.string() + "/gone' does not exist"},
      // A relative folder is named as such; a blank one is missing.
      {" tok ", false, {}, "Folder 'tok' must be an absolute path"},
      {"./tok", false, {}, "Folder './tok' must be an absolute path"},
      {" \t", false, {}, "Folder '' does not exist"},
      // "~" is the user's home, as in every folder the user types; "~name" is not.
      {" ~/onnx ", true, {"MODEL.ONNX", "tokenizer.json"}, ""},
      {"~/gone", false, {}, "Folder '~/gone' does not exist"},
      {"~tok", false, {}, "Folder '~tok' must be an absolute path"},
  };
  const char* old_home = std::getenv("HOME");
  const std::string saved_home = old_home != nullptr ? old_home : "";
  ::setenv("HOME", root_.c_str(), 1);
  for (const auto& c : cases) {
    auto v = result_of("validate_model_folder", json::Value{{"folderPath", c.path}});
    EXPECT_EQ(v["valid"], c.valid) << c.path;
    auto files = v["detected_files"].get<std::vector<std::string>>();
    std::ranges::sort(files);
    EXPECT_EQ(files, c.files) << c.path;
    if (!c.message.empty()) {
      EXPECT_EQ(v["message"], c.message) << c.path;
    }
  }
  ::setenv("HOME", saved_home.c_str(), 1);
  auto v = result_of("validate_model_folder", json::Value{{"folderPath", onnx.string()}});
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"valid", "has_onnx", "has_gguf", "has_tokenizer",
                                            "detected_files", "message"}));
  EXPECT_TRUE(v["has_onnx"].get<bool>() && v["has_tokenizer"].get<bool>());
}

// A recording opener first on PATH shows what the command started, if anything.
TEST_F(ModelCommandsTest, OpenModelFolderOpensOnlyFoldersInsideTheModelsFolder) {
  const fs::path bin = root_ / "bin";
  write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$0.rec\"\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);

  const fs::path models = fs::canonical(root_) / "models";
  EXPECT_EQ(result_of("open_model_folder", json::Value{{"folderPath", " embed "}}),
            (models / "embed").string());
  EXPECT_TRUE(fs::is_directory(models / "embed"));
  for (int i = 0; i < 200 && !fs::exists(bin / "xdg-open.rec"); ++i)
    std::this_thread::sleep_for(50ms);
  for (const std::string& bad : std::vector<std::string>{"../x", "embed/../../x", root_.string()}) {
    EXPECT_NE(error_of("open_model_folder", json::Value{{"folderPath", bad}})
                  .find("Path containment violation"),
              std::string::npos)
        << bad;
  }
  std::this_thread::sleep_for(300ms);
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(read_file(bin / "xdg-open.rec"), (models / "embed").string() + "\n");
  EXPECT_FALSE(fs::exists(root_ / "x"));
}

TEST_F(ModelCommandsTest, DownloadsAndProbesFindOnlyExactCatalogIdsAndUseTheMirror) {
  EXPECT_EQ(error_of("start_model_download", json::Value{{"modelId", "no-such-model"}}),
            "Unknown model preset 'no-such-model'");
  EXPECT_EQ(error_of("probe_catalog_model_size_cmd",
                     json::Value{{"modelId", "no-such-model"}, {"format", "gguf"}}),
            "Unknown model 'no-such-model'");
  EXPECT_EQ(result_of("cancel_model_download", json::Value{{"modelId", "no-such-model"}}), false);

  // A catalog id in other letter case is another id.
  auto catalog = models::model_catalog();
  ASSERT_TRUE(catalog.has_value() && !catalog->empty());
  const std::string id = catalog->front().id;
  const std::string upper = util::ascii_upper(id);
  ASSERT_NE(upper, id);
  EXPECT_EQ(error_of("start_model_download", json::Value{{"modelId", upper}}),
            "Unknown model preset '" + upper + "'");

  // Both read the mirror from the live preferences: a plain-http one is refused before any
  // request, and the download leaves no registry entry behind.
  state_->ui_prefs->update([](ui_prefs::UiPrefs& p) { p.hf_mirror_url = "http://127.0.0.1:9"; });
  const std::string refused = "Invalid configuration: Hugging Face mirror URL must use https://";
  EXPECT_EQ(
      error_of("probe_catalog_model_size_cmd", json::Value{{"modelId", id}, {"format", "gguf"}}),
      refused);
  EXPECT_EQ(error_of("start_model_download", json::Value{{"modelId", id}, {"format", "onnx"}}),
            refused);
  EXPECT_TRUE(state_->download_cancels.empty());
  EXPECT_EQ(result_of("cancel_model_download", json::Value{{"modelId", id}}), false);
}

TEST_F(ModelCommandsTest, InstalledModelsFollowActivationDeletionAndUnloading) {
  const fs::path model = fs::canonical(root_) / "models" / "embed" / "tiny";
  write_file(model / "model.onnx", std::string(2048, 'm'));
  write_file(model / "tokenizer.json", "{}");

  auto listed = result_of("list_installed_models_cmd");
  EXPECT_EQ(listed["active_mode"], "instant_light");
  ASSERT_EQ(listed["models"].size(), 1u);
  EXPECT_EQ(listed["models"][0]["path"], model.string());

  const std::string gone = root_.string() + "/models/embed/gone";
  EXPECT_EQ(error_of("activate_installed_model_cmd", json::Value{{"path", gone}}),
            "Model error: Model directory does not exist: " + gone);
  EXPECT_EQ(error_of("activate_installed_model_cmd", json::Value{{"path", "models/embed/tiny"}}),
            "Model error: Model directory does not exist: models/embed/tiny");
  EXPECT_TRUE(std::holds_alternative<models::InstantLight>(live().mode));
  EXPECT_FALSE(fs::exists(root_ / "models.json"));

  auto active = result_of("activate_installed_model_cmd", json::Value{{"path", model.string()}});
  EXPECT_EQ(active["active_mode"], "local_path");
  EXPECT_EQ(active["active_model_name"], "tiny");
  EXPECT_EQ(active["models"][0]["is_active"], true);
  EXPECT_EQ(std::get<models::LocalModelConfig>(live().mode).embed_path, model);

  auto unloaded = result_of("unload_model_from_ram_cmd");
  EXPECT_EQ(unloaded["loaded_in_memory"], false);
  EXPECT_EQ(unloaded["active_mode"], "local_path");

  for (const std::string bad : {"models/embed/tiny", "/tmp/elsewhere"}) {
    EXPECT_EQ(error_of("delete_installed_model_cmd", json::Value{{"path", bad}}),
              "Invalid configuration: Can only delete models inside ~/.zorv/models/")
        << bad;
  }
  EXPECT_TRUE(fs::exists(model));
  // A folder that is already gone deletes nothing and answers the report.
  EXPECT_EQ(result_of("delete_installed_model_cmd", json::Value{{"path", gone}})["active_mode"],
            "local_path");

  auto deleted = result_of("delete_installed_model_cmd", json::Value{{"path", model.string()}});
  EXPECT_EQ(deleted["active_mode"], "instant_light");
  EXPECT_TRUE(deleted["models"].empty());
  EXPECT_FALSE(fs::exists(model));
  EXPECT_TRUE(std::holds_alternative<models::InstantLight>(live().mode));

  auto off = result_of("deactivate_active_model_cmd");
  EXPECT_EQ(off["active_mode"], "instant_light");
}

TEST_F(ModelCommandsTest, ModelStatusOnBatteryReportsTheEcoProfileAndTheTotals) {
  ::setenv("ZORV_SIMULATE_BATTERY", "1", 1);
  state_->ui_prefs->update([](ui_prefs::UiPrefs& p) {
    p.energy_profile = ui_prefs::EnergyProfile::Balanced;
    p.model_idle_unload_secs = 321;
  });
  auto v = result_of("get_active_model_status_cmd");
  ::unsetenv("ZORV_SIMULATE_BATTERY");
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "total_chunks", "total_vectors", "vec_dim",
                                            "power"}));
  EXPECT_EQ(v["model"]["energy_profile"], "eco");
  EXPECT_EQ(v["model"]["on_battery"], true);
  EXPECT_EQ(v["power"]["effective_profile"], "eco");
  EXPECT_EQ(v["power"]["on_battery"], true);
  EXPECT_EQ(v["power"]["model_idle_unload_secs"], 321);
  EXPECT_EQ(v["total_chunks"], 0);
  auto power = policy::power_status(ui_prefs::EnergyProfile::Eco, 321, true);
  EXPECT_EQ(v["power"]["backfill_batch_size"], power.backfill_batch_size);
}

}  // namespace
}  // namespace zorv::desktop
