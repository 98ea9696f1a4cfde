#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/service_context.hpp"
#include "auth_middleware/token_store.hpp"
#include "commands/bodies.hpp"
#include "commands/frame.hpp"
#include "desktop_state.hpp"
#include "https/https_server.hpp"
#include "storage/settings_store.hpp"
#include "telemetry/bridge.hpp"
#include "ui_prefs/persistence.hpp"
#include "util/files.hpp"
#include "wired_home.hpp"

namespace zorv::desktop {
namespace {

namespace fs = std::filesystem;

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

struct SentEvent {
  std::string name;
  json::Value payload;
};

// The commands of the preferences group on a wired temporary home, called through the
// table's argument checks as the page calls them.
class PreferenceCommandsTest : public WiredHomeTest {
 protected:
  void SetUp() override {
    WiredHomeTest::SetUp();
    build_core();
    make_state();
  }

  void make_state() {
    state_ = std::make_unique<DesktopState>(home_, Subsystems(s_), ui_prefs::default_ui_prefs(),
                                            handles_);
    state_->events = [this](std::string_view name, const json::Value& payload) {
      std::lock_guard lock(events_mutex_);
      events_.push_back({std::string(name), payload});
    };
  }

  CommandReply call(std::string_view name, std::string_view args = "{}") {
    return call_command(*state_, name, parse(args));
  }

  json::Value ok(std::string_view name, std::string_view args = "{}") {
    auto r = call(name, args);
    EXPECT_TRUE(r) << name << " " << args << ": " << (r ? "" : r.error());
    return r ? *r : json::Value();
  }

  std::vector<SentEvent> events(std::string_view name) {
    std::lock_guard lock(events_mutex_);
    std::vector<SentEvent> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }

  json::Value stored_file() {
    auto text = util::read_file(root_ / "ui_prefs.json");
    return text ? parse(*text) : json::Value();
  }
  json::Value stored_setting() {
    auto text = storage::get_app_setting(home_, ui_prefs::kUiPrefsSettingKey);
    return text && *text ? parse(**text) : json::Value();
  }

  // The answer is the record now live and in both stored copies.
  void expect_everywhere(const json::Value& answer) {
    EXPECT_EQ(stored_file(), answer);
    EXPECT_EQ(stored_setting(), answer);
    EXPECT_EQ(ok("get_ui_prefs"), answer);
  }

  core::HomeLayout home_{root_};
  std::unique_ptr<DesktopState> state_;
  std::mutex events_mutex_;
  std::vector<SentEvent> events_;
};

TEST_F(PreferenceCommandsTest, EachCommandStoresItsNormalisedFields) {
  struct Case {
    const char* command;
    const char* args;
    const char* expected;  // the answer's keys that must hold these values
  };
  const std::string long_ns(40, 'a');
  const std::string ns_args = R"({"codeSafetyShield":false,"branchStyle":"personal",)"
                              R"("branchNamespace":")" +
                              long_ns + R"("})";
  const std::string ns_expected =
      R"({"code_safety_shield":false,"branch_style":"personal","branch_namespace":")" +
      std::string(32, 'a') + R"("})";
  const Case cases[] = {
      {"set_theme", R"({"theme":"neon_dark"})", R"({"theme":"dark"})"},
      {"set_theme", R"({"theme":"soft_light"})", R"({"theme":"light"})"},
      {"apply_graphics_preset", R"({"preset":"eco"})",
       R"({"graphics_preset":"eco","draw_call_budget":2,"particle_cap":0,"active_fps_limit":12,
           "idle_fps_limit":12,"enable_lobe_glow":false,"enable_fibers":false,
           "enable_sparks":false})"},
      {"apply_graphics_preset", R"({"preset":"full_neural"})",
       R"({"draw_call_budget":4,"particle_cap":240,"active_fps_limit":120,"idle_fps_limit":120,
           "enable_lobe_glow":true,"enable_fibers":true,"enable_sparks":true})"},
      {"apply_graphics_preset", R"({"preset":"off"})",
       R"({"draw_call_budget":0,"particle_cap":0,"active_fps_limit":0,"idle_fps_limit":0,
           "enable_lobe_glow":false,"enable_fibers":false,"enable_sparks":false,
           "show_offline_nodes":true})"},
      {"apply_graphics_preset", R"({"preset":"balanced"})",
       R"({"draw_call_budget":4,"particle_cap":120,"active_fps_limit":120,"idle_fps_limit":120,
           "enable_sparks":true})"},
      {"set_resource_limits",
       R"({"cpuUsagePct":5,"ramCacheMb":10,"embedBatchSize":8,"resetAuto":false})",
       R"({"cpu_usage_pct":10,"ram_cache_mb":32,"embed_batch_size":16,"hf_mirror_url":null})"},
      {"set_resource_limits",
       R"({"cpuUsagePct":100,"ramCacheMb":64,"embedBatchSize":2000,"resetAuto":false,
           "hfMirrorUrl":" https://mirror.example/hub/ "})",
       R"({"cpu_usage_pct":95,"ram_cache_mb":64,"embed_batch_size":1024,
           "hf_mirror_url":"https://mirror.example/hub"})"},
      // Without a mirror the one set before is cleared; blanks and plain HTTP are dropped.
      {"set_resource_limits",
       R"({"cpuUsagePct":50,"ramCacheMb":64,"embedBatchSize":32,"resetAuto":false})",
       R"({"cpu_usage_pct":50,"hf_mirror_url":null})"},
      {"set_resource_limits",
       R"({"cpuUsagePct":50,"ramCacheMb":64,"embedBatchSize":32,"resetAuto":false,
           "hfMirrorUrl":"   "})",
       R"({"hf_mirror_url":null})"},
      {"set_resource_limits",
       R"({"cpuUsagePct":50,"ramCacheMb":64,"embedBatchSize":32,"resetAuto":false,
           "hfMirrorUrl":"http://mirror.example"})",
       R"({"hf_mirror_url":null})"},
      {"set_energy_profile",
       R"({"energyProfile":"eco","modelIdleUnloadSecs":100000,"pauseBackfillOnBattery":false,
           "autoHideToTrayOnIdleSecs":90000})",
       R"({"energy_profile":"eco","model_idle_unload_secs":86400,
           "pause_backfill_on_battery":false,"auto_hide_to_tray_on_idle_secs":86400})"},
      {"update_branch_and_shield_settings", ns_args.c_str(), ns_expected.c_str()},
      {"save_ui_prefs", R"({"prefs":{"active_pulse_ms":100,"online_timeout_secs":5}})",
       R"({"active_pulse_ms":500,"online_timeout_secs":15,"theme":"system"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    const json::Value answer = ok(c.command, c.args);
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer.size(), 32u);
    const json::Value expected = parse(c.expected);
    for (const auto& [key, value] : expected.items()) {
      EXPECT_EQ(answer[key], value) << key;
    }
    expect_everywhere(answer);
  }
  EXPECT_TRUE(events_.empty());
}

TEST_F(PreferenceCommandsTest, AutomaticResourceValuesAreStoredAsTheMachineNumbers) {
  for (const char* args :
       {R"({"cpuUsagePct":20,"ramCacheMb":64,"embedBatchSize":64,"resetAuto":true,
            "hfMirrorUrl":"https://mirror.example"})",
        R"({"cpuUsagePct":20,"ramCacheMb":0,"embedBatchSize":0,"resetAuto":false})"}) {
    SCOPED_TRACE(args);
    const json::Value answer = ok("set_resource_limits", args);
    EXPECT_GT(answer["ram_cache_mb"].get<std::uint64_t>(), 0u);
    EXPECT_GT(answer["embed_batch_size"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(answer["hf_mirror_url"], json::Value(nullptr));
    expect_everywhere(answer);
  }
  EXPECT_EQ(ok("get_ui_prefs")["cpu_usage_pct"], 20);
  const json::Value saved = ok("save_ui_prefs", R"({"prefs":{"ram_cache_mb":0}})");
  EXPECT_GT(saved["ram_cache_mb"].get<std::uint64_t>(), 0u);
}

TEST_F(PreferenceCommandsTest, SecretsInTheBranchNamespaceAreNotStored) {
  const std::string secret = "ghp_0123456789abcdefghijABCDEFGHIJ012345";
  const json::Value answer = ok(
      "update_branch_and_shield_settings",
      R"({"codeSafetyShield":true,"branchStyle":"simple","branchNamespace":")" + secret + R"("})");
  const auto ns = answer["branch_namespace"].get<std::string>();
  EXPECT_EQ(ns.find("0123456789abcdef"), std::string::npos) << ns;
  EXPECT_EQ(stored_file()["branch_namespace"], ns);
}

TEST_F(PreferenceCommandsTest, BadArgumentsChangeNothing) {
  ok("set_theme", R"({"theme":"light"})");
  const json::Value before = stored_file();
  for (const auto& [command, args] : std::vector<std::pair<const char*, const char*>>{
           {"set_theme", R"({"theme":"purple"})"},
           {"set_theme", R"({})"},
           {"apply_graphics_preset", R"({"preset":"ultra"})"},
           {"set_resource_limits",
            R"({"cpuUsagePct":-1,"ramCacheMb":0,"embedBatchSize":0,"resetAuto":false})"},
           {"set_energy_profile",
            R"({"energyProfile":"eco","modelIdleUnloadSecs":1,"pauseBackfillOnBattery":"no",
                "autoHideToTrayOnIdleSecs":1})"},
           {"save_ui_prefs", R"({"prefs":{"theme":"nope"}})"},
           {"set_sleep_mode_cmd", R"({"sleeping":"true"})"},
           {"set_startup_config_cmd", R"({"enabled":true})"},
       }) {
    SCOPED_TRACE(command);
    auto r = call(command, args);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(command), std::string::npos) << r.error();
  }
  EXPECT_EQ(stored_file(), before);
  EXPECT_EQ(ok("get_ui_prefs"), before);
  EXPECT_FALSE(ok("get_sleep_status_cmd")["manual_sleep_forced"].get<bool>());
}

// Two commands that change different fields at the same time both keep their field, in the
// live record and in the stored ones.
TEST_F(PreferenceCommandsTest, ConcurrentThemeAndEnergyChangesLoseNothing) {
  constexpr int kRounds = 25;
  std::thread themes([&] {
    for (int i = 0; i < kRounds; ++i) {
      (void)call("set_theme", i + 1 == kRounds ? R"({"theme":"light"})" : R"({"theme":"dark"})");
    }
  });
  std::thread energy([&] {
    for (int i = 0; i < kRounds; ++i) {
      const std::string secs = i + 1 == kRounds ? "1234" : std::to_string(100 + i);
      (void)call("set_energy_profile",
                 R"({"energyProfile":")" + std::string(i + 1 == kRounds ? "performance" : "eco") +
                     R"(","modelIdleUnloadSecs":)" + secs +
                     R"(,"pauseBackfillOnBattery":true,"autoHideToTrayOnIdleSecs":0})");
    }
  });
  themes.join();
  energy.join();
  for (const json::Value& prefs : {ok("get_ui_prefs"), stored_file(), stored_setting()}) {
    EXPECT_EQ(prefs["theme"], "light");
    EXPECT_EQ(prefs["energy_profile"], "performance");
    EXPECT_EQ(prefs["model_idle_unload_secs"], 1234);
  }
}

// A whole record is stored and made live under the write lock, so a preference command
// running beside it cannot leave the live record different from the stored one: while another
// writer holds the lock, the save stores nothing.
TEST_F(PreferenceCommandsTest, SavingAWholeRecordWaitsForTheOtherWriter) {
  ok("set_theme", R"({"theme":"dark"})");
  json::Value during;
  std::thread save;
  state_->ui_prefs->update([&](ui_prefs::UiPrefs&) {
    save = std::thread([&] { (void)call("save_ui_prefs", R"({"prefs":{"theme":"light"}})"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    during = stored_file();
  });
  save.join();
  EXPECT_EQ(during["theme"], "dark");
  const json::Value live = ok("get_ui_prefs");
  EXPECT_EQ(live["theme"], "light");
  EXPECT_EQ(stored_file(), live);
  EXPECT_EQ(stored_setting(), live);
}

TEST_F(PreferenceCommandsTest, AFailedStoreKeepsTheChangeLiveOnly) {
  ok("set_theme", R"({"theme":"light"})");
  fs::remove(root_ / "ui_prefs.json");
  fs::create_directory(root_ / "ui_prefs.json");
  auto r = call("set_theme", R"({"theme":"dark"})");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("I/O error: ")) << r.error();
  EXPECT_EQ(ok("get_ui_prefs")["theme"], "dark");
  EXPECT_EQ(stored_setting()["theme"], "light");
}

TEST_F(PreferenceCommandsTest, StartupSwitchOnAnotherHomeIsStoredAndMirroredLive) {
  const json::Value on = ok("set_startup_config_cmd", R"({"enabled":true,"hiddenTray":true})");
  EXPECT_EQ(on["enabled"], true);
  EXPECT_EQ(on["hidden_tray"], true);
  EXPECT_TRUE(on["target_command"].get<std::string>().ends_with(" --hidden-tray"));
  EXPECT_EQ(on["platform"], "xdg-autostart");
  EXPECT_EQ(ok("get_startup_status_cmd"), on);

  const json::Value off = ok("set_startup_config_cmd", R"({"enabled":false,"hiddenTray":false})");
  EXPECT_EQ(off["enabled"], false);
  EXPECT_FALSE(off["target_command"].get<std::string>().ends_with("--hidden-tray"));
  EXPECT_EQ(ok("get_startup_status_cmd"), off);
  const json::Value live = ok("get_ui_prefs");
  EXPECT_EQ(live["launch_at_startup"], false);
  EXPECT_EQ(live["start_hidden_in_tray"], false);
  EXPECT_EQ(stored_file(), live);
}

class CustomAgentCommandsTest : public PreferenceCommandsTest {
 protected:
  void SetUp() override {
    PreferenceCommandsTest::SetUp();
    ASSERT_TRUE(util::write_file_atomic(
        home_.network_config_path(), R"({"bind_ip":"127.0.0.1","port":0,"tls_mode":"local_ca"})"));
    auto config = https::load_network_config(home_);
    ASSERT_TRUE(config);
    auto server = https::HttpsServerControl::start(
        home_, *config, [](const https::McpServiceSettings&) { return http::Handler{}; });
    ASSERT_TRUE(server) << server.error().message();
    handles_->https_server = *server;
    s_.telemetry.prepare_agent_registry(home_);
  }
  void TearDown() override {
    if (handles_->https_server) handles_->https_server->shutdown();
    PreferenceCommandsTest::TearDown();
  }

  bool has_satellite(std::string_view id) {
    std::lock_guard lock(handles_->telemetry_bridge->mutex);
    return handles_->telemetry_bridge->bridge.satellites.contains(id);
  }

  zorv::testing::TempDir agent_dir_;
};

TEST_F(CustomAgentCommandsTest, AnHttpsAgentIsWiredWithTheServedAddressAndToken) {
  const fs::path config = agent_dir_.path() / "tool" / "mcp.json";
  const std::string entry = R"({"entry":{"id":"","name":"  My Tool ","transport":" HTTPS ",)"
                            R"("config_path":")" +
                            config.string() + R"(","privacy_tier":"Work_Locked"}})";
  const json::Value stored = ok("upsert_custom_agent_cmd", entry);
  EXPECT_EQ(stored["id"], "my-tool");
  EXPECT_EQ(stored["name"], "My Tool");
  EXPECT_EQ(stored["transport"], "https");
  EXPECT_EQ(stored["privacy_tier"], "work_locked");
  EXPECT_EQ(stored["wired_ok"], true);
  EXPECT_FALSE(stored["updated_at"].get<std::string>().empty());

  auto text = util::read_file(config);
  ASSERT_TRUE(text);
  const json::Value wired = parse(*text)["mcpServers"]["zorv"];
  EXPECT_EQ(wired["serverUrl"], handles_->https_server->status().mcp_url);
  const std::string token =
      auth_middleware::current_auth_token(handles_->https_server->token_store());
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(wired["headers"]["Authorization"], "Bearer " + token);
  EXPECT_TRUE(has_satellite("my-tool"));

  // The same id replaces the entry.
  const json::Value again = ok("upsert_custom_agent_cmd", entry);
  const json::Value list = ok("list_custom_agents_cmd");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], again);

  auto blank = call("upsert_custom_agent_cmd", R"({"entry":{"id":"x","name":"   "}})");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "Invalid configuration: Custom agent name cannot be empty");
  EXPECT_EQ(ok("list_custom_agents_cmd").size(), 1u);

  const auto list_text = util::read_file(root_ / "custom_agents.json");
  EXPECT_EQ(ok("remove_custom_agent_cmd", R"({"id":"nope"})"), false);
  EXPECT_EQ(util::read_file(root_ / "custom_agents.json"), list_text);
  EXPECT_EQ(ok("remove_custom_agent_cmd", R"({"id":"my-tool"})"), true);
  EXPECT_FALSE(has_satellite("my-tool"));
  EXPECT_TRUE(ok("list_custom_agents_cmd").empty());
}

TEST_F(PreferenceCommandsTest, ManualSleepAndWaking) {
  ok("set_sleep_mode_cmd", R"({"sleeping":true})");
  const json::Value asleep = ok("get_sleep_status_cmd");
  EXPECT_EQ(asleep["stage"], "deep_sleep");
  EXPECT_EQ(asleep["reason"], "Manual sleep active");
  EXPECT_EQ(asleep["manual_sleep_forced"], true);
  EXPECT_EQ(asleep["unload_gpu_models"], true);
  EXPECT_EQ(asleep["pause_brain_webgl"], true);
  // Twice is no error, and tells the page twice.
  ok("set_sleep_mode_cmd", R"({"sleeping":true})");

  ok("set_sleep_mode_cmd", R"({"sleeping":false})");
  ok("record_ui_activity_cmd");
  const json::Value awake = ok("get_sleep_status_cmd");
  EXPECT_EQ(awake["manual_sleep_forced"], false);
  EXPECT_LE(awake["idle_agent_secs"].get<std::uint64_t>(), 2u);
  EXPECT_LE(awake["idle_ui_secs"].get<std::uint64_t>(), 2u);

  const auto sent = events("zorv://sleep-state");
  ASSERT_EQ(sent.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(sent[i].payload["stage"], "deep_sleep");
    EXPECT_EQ(sent[i].payload["reason"], "Manual sleep mode");
    EXPECT_EQ(sent[i].payload["pause_brain_webgl"], true);
  }
  EXPECT_EQ(sent[2].payload["stage"], "active");
  EXPECT_EQ(sent[2].payload["reason"], "Woken by user");
  EXPECT_EQ(sent[2].payload["pause_brain_webgl"], false);
}

// The sleep status is evaluated over the window cell the shell records through the handle.
TEST_F(PreferenceCommandsTest, SleepStatusSeesTheWindowTheShellRecorded) {
  for (const bool visible : {false, true}) {
    set_window_visible(*handles_, visible);
    EXPECT_EQ(ok("get_sleep_status_cmd")["window_visible"], visible);
  }
}

TEST_F(PreferenceCommandsTest, BackfillWithoutVectorsReportsOnceAndTouchesNothing) {
  const json::Value report = ok("trigger_vector_backfill");
  EXPECT_EQ(report, parse(R"({"db_label":"all","vectors_written_this_run":0,"total_vectors":0,
      "total_chunks":0,"completed":true,"paused_on_battery":false,"skipped_tier0":true,
      "error":null})"));
  const auto sent = events("zorv://vector-progress");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, report);
}

TEST_F(PreferenceCommandsTest, BackfillEmbedsTheMissingChunksAndReportsEachBatch) {
  // The tiny test model, built by the fixture script of the model tests.
  const fs::path fixtures = fs::path(ZORV_STUB_MODEL_SERVER).parent_path();
  const fs::path models = root_ / "test-models";
  const std::string make = "/usr/bin/python3 '" + (fixtures / "make_tiny_bert.py").string() +
                           "' '" + models.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  ASSERT_TRUE(core::init_home_layout(home_));
  ASSERT_TRUE(util::write_file_atomic(root_ / "01_MEMORY" / "notes.md",
                                      "# Notes\n\nhello world, the cafe is good.\n\n"
                                      "## More\n\nzorv tokens and naive words.\n"));
  ASSERT_TRUE(s_.indexing.reindex_memory_files(home_));
  handles_->context->model_config->replace(models::ModelConfig{
      models::LocalModelConfig{models / "session", std::nullopt, models::ComputeMode::CpuOnly},
      std::nullopt, false});

  const json::Value report = ok("trigger_vector_backfill");
  EXPECT_EQ(report["db_label"], "all");
  EXPECT_EQ(report["completed"], true);
  EXPECT_EQ(report["error"], json::Value(nullptr));
  const auto written = report["vectors_written_this_run"].get<std::uint64_t>();
  EXPECT_GT(written, 0u);
  EXPECT_EQ(report["total_vectors"], report["total_chunks"]);

  const auto sent = events("zorv://vector-progress");
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent.back().payload, report);
  std::uint64_t last = 0;
  for (std::size_t i = 0; i + 1 < sent.size(); ++i) {
    const auto label = sent[i].payload["db_label"].get<std::string>();
    EXPECT_TRUE(label == "shared.db" || label == "vovoreroder.db") << label;
    const auto count = sent[i].payload["vectors_written_this_run"].get<std::uint64_t>();
    EXPECT_GT(count, last);
    last = count;
  }
  EXPECT_EQ(last, written);

  // Nothing is missing any more: only the summary comes.
  {
    std::lock_guard lock(events_mutex_);
    events_.clear();
  }
  const json::Value again = ok("trigger_vector_backfill");
  EXPECT_EQ(again["vectors_written_this_run"], 0);
  EXPECT_EQ(events("zorv://vector-progress").size(), 1u);
}

}  // namespace
}  // namespace zorv::desktop
