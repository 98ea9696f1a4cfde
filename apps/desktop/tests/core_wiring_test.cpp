/*
 * Drives the service bundle s_ over a core built on the home at root_, and judges each call by
 * what it leaves in files, databases or the state behind handles_. A test calls build_core()
 * before it touches handles_; steps that need only the home may come earlier. Data usually goes in
 * on one side, such as s_.indexing or a registry upsert, and is read back on the other, through
 * the DbRouter or the telemetry bridge. The closing PeriodicTask test needs no core and shares
 * only a counter, guarded by a mutex, with the running task.
 */
#include "core_wiring.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "compute/runtime_budget.hpp"
#include "core/home_layout.hpp"
#include "models/runtime_state/active_model_status.hpp"
#include "storage/agent_db.hpp"
#include "storage/common_ops.hpp"
#include "storage/settings_store.hpp"
#include "storage_test_support.hpp"
#include "wired_home.hpp"

namespace zorv::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using CoreWiring = WiredHomeTest;

TEST_F(CoreWiring, StorageReadsGoToTheCoresDatabases) {
  build_core();
  EXPECT_TRUE(s_.storage.db_health());
  EXPECT_TRUE(s_.storage.checkpoint_all());
  // The shared database and the built-in agents' databases are open from the start.
  EXPECT_TRUE(handles_->context->db->shared_store_if_open().has_value());
  // The expected count comes from the id list itself, so the check still holds when an agent is
  // added there.
  EXPECT_EQ(handles_->context->db->agent_stores().size(), std::size(core::kPreparedAgentIds));
  // The answer has two layers: the outer result tells whether the read worked, the inner optional
  // whether the agent has a registry. codex gives an empty list, someone-else gives no list, and
  // neither is an error.
  auto codex = s_.storage.list_mcp_registry("codex");
  ASSERT_TRUE(codex);
  ASSERT_TRUE(codex->has_value());
  EXPECT_TRUE((*codex)->empty());
  // An agent without a database file has no registry to read.
  auto unknown = s_.storage.list_mcp_registry("someone-else");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->has_value());
}

TEST_F(CoreWiring, StartupStepsProbeTheMachineAndKeepTheModelConfigurationInTheState) {
  const core::HomeLayout home(root_);
  const compute::MachineProfile profile = s_.models.machine_profile(home);
  EXPECT_GE(profile.logical_cores, 1u);
  EXPECT_TRUE(fs::is_regular_file(root_ / "machine_profile.json"));
  // A fresh home has no local model: the first run writes the full-text configuration.
  s_.models.load_or_init_config(home, profile);
  EXPECT_TRUE(fs::is_regular_file(root_ / "models.json"));
  // The configuration lands in two places, models.json and the models_config app setting, and both
  // are checked.
  auto setting = storage::get_app_setting(home, "models_config");
  ASSERT_TRUE(setting);
  EXPECT_TRUE(setting->has_value());
  auto prefs = s_.prefs.init(home, profile);
  ASSERT_TRUE(prefs);
  // init also applies the preference to the compute budget, held within 10 to 95: a preference of
  // 5 would give a share of 10, and 100 would give 95.
  EXPECT_EQ(compute::cpu_share(), std::clamp<int>(prefs->cpu_usage_pct, 10, 95));

  build_core();
  EXPECT_TRUE(std::holds_alternative<models::InstantLight>(s_.models.read_config().mode));
  // A configuration replaced in the state is the one the scheduler's back-fill sees.
  models::LocalModelConfig local;
  // Only the path is stored and compared here; no model is created at it.
  local.embed_path = root_ / "models" / "embed";
  const models::ModelConfig replaced{local, std::nullopt, false};
  handles_->context->model_config->replace(replaced);
  EXPECT_EQ(s_.models.read_config(), replaced);
}

// Rows of `chunks` in shared.db (empty agent) or in the agent's database; -1 when unreadable.
std::int64_t chunk_count(storage::DbRouter& router, std::string_view agent) {
  if (agent.empty()) {
    auto db = router.get_shared_store();
    // -1 differs from an empty table's 0, so a store that fails to open or count cannot pass the
    // "greater than 0" check below.
    return db ? storage::count_chunks(*(*db)->store).value_or(-1) : -1;
  }
  auto db = router.get_agent_store(agent);
  return db ? storage::count_chunks(*(*db)->store).value_or(-1) : -1;
}

TEST_F(CoreWiring, MemoryFilesAreIndexedIntoTheBuiltInAgentsDatabase) {
  const core::HomeLayout home(root_);
  // The start writes the agents' empty skills inventories, which the skill sync then keeps.
  ASSERT_TRUE(core::init_home_layout(home));
  build_core();
  storage::DbRouter& router = *handles_->context->db;
  // A baseline rather than an assumed zero: the test only claims that indexing leaves the shared
  // count unchanged.
  const std::int64_t shared_before = chunk_count(router, "");

  fs::create_directories(home.memory_dir());
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the indexer reads it. The first section must be indexed, the snapshot section dropped.
  std::ofstream(home.memory_dir() / "deploy.md")
      << "# Deploy\n\nThe staging cluster restarts at noon.\n\n## Latest page snapshot\n"
         "uid=1_0 RootWebArea \"Cluster\"\n";
  ASSERT_TRUE(s_.indexing.reindex_memory_files(home));
  EXPECT_GT(chunk_count(router, "vovoreroder"), 0);
  auto agent = router.get_agent_store("vovoreroder");
  ASSERT_TRUE(agent);
  // The row count alone cannot tell which section was stored, so the text of the chunks is
  // searched for the snapshot's marker.
  EXPECT_EQ(storage::testing::read_int(
                *(*agent)->store, "SELECT COUNT(*) FROM chunks WHERE content LIKE '%RootWebArea%'"),
            0)
      << "page snapshots are noise, not memory";
  EXPECT_EQ(chunk_count(router, ""), shared_before) << "the indexer never writes shared.db";

  // Unchanged memory writes nothing on the next start.
  const std::int64_t after_first = chunk_count(router, "vovoreroder");
  ASSERT_TRUE(s_.indexing.reindex_memory_files(home));
  EXPECT_EQ(chunk_count(router, "vovoreroder"), after_first);
}

TEST_F(CoreWiring, VectorBackfillReportsEveryStepAsItsJson) {
  const core::HomeLayout home(root_);
  build_core();
  std::vector<json::Value> reports;
  // Captures reports by reference, so the clear() further down gives the second run an empty list
  // to fill.
  auto collect = [&](json::Value r) { reports.push_back(std::move(r)); };

  // No model: one report, skipped, nothing embedded.
  ASSERT_TRUE(s_.indexing.run_vector_backfill(s_.models.read_config(), CancelToken{}, collect));
  ASSERT_EQ(reports.size(), 1u);
  // Comparing the compact text pins the field names and their order as well as the values.
  EXPECT_EQ(json::write_compact(reports[0]),
            R"({"db_label":"all","vectors_written_this_run":0,"total_vectors":0,"total_chunks":0,)"
            R"("completed":true,"paused_on_battery":false,"skipped_tier0":true,"error":null})");

  // With a model configured and the shutdown token already cancelled, the run stops before
  // its first batch and says it did not complete.
  fs::create_directories(home.memory_dir());
  // Gives the second run a chunk that could be embedded, so that it does not stop merely for lack
  // of work.
  std::ofstream(home.memory_dir() / "deploy.md") << "# Deploy\n\nRestart at noon.\n";
  ASSERT_TRUE(s_.indexing.reindex_memory_files(home));
  models::LocalModelConfig local;
  local.embed_path = root_ / "models" / "missing";
  CancelToken shutdown;
  shutdown.cancel();
  reports.clear();
  ASSERT_TRUE(s_.indexing.run_vector_backfill(models::ModelConfig{local, std::nullopt, false},
                                              shutdown, collect));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["db_label"], "all");
  EXPECT_EQ(reports[0]["completed"], false);
  EXPECT_EQ(reports[0]["vectors_written_this_run"], 0);
}

TEST_F(CoreWiring, PowerStatusRowsFollowTheEnergyProfileAndTheBattery) {
  build_core();
  struct Case {
    ui_prefs::EnergyProfile profile;
    const char* battery;
    std::uint64_t batch, pause_ms;
    bool paused;
  };
  // On battery, Balanced falls from 48 and 40 ms to Eco's 16 and 150 ms, while Performance keeps
  // 128 and 0. Both are still told to pause, because the pause follows the battery and the
  // preference, not the batch size.
  for (const Case& c : std::initializer_list<Case>{
           {ui_prefs::EnergyProfile::Eco, "0", 16, 150, false},
           {ui_prefs::EnergyProfile::Balanced, "0", 48, 40, false},
           {ui_prefs::EnergyProfile::Performance, "0", 128, 0, false},
           {ui_prefs::EnergyProfile::Balanced, "1", 16, 150, true},
           {ui_prefs::EnergyProfile::Performance, "1", 128, 0, true},
       }) {
    ::setenv("ZORV_SIMULATE_BATTERY", c.battery, 1);
    auto prefs = ui_prefs::default_ui_prefs();
    prefs.energy_profile = c.profile;
    prefs.model_idle_unload_secs = 45;
    // With this preference on, the expected pause simply mirrors the simulated battery: "0" runs,
    // "1" pauses.
    prefs.pause_backfill_on_battery = true;
    const PowerStatus p = s_.power.status(prefs);
    EXPECT_EQ(p.backfill_batch_size, c.batch) << c.battery;
    EXPECT_EQ(p.backfill_pause_ms, c.pause_ms) << c.battery;
    EXPECT_EQ(p.pause_backfill_now, c.paused) << c.battery;
    EXPECT_EQ(p.model_idle_unload_secs, 45u) << "the preference, not the profile's row";
  }
  ::unsetenv("ZORV_SIMULATE_BATTERY");
}

TEST_F(CoreWiring, WindowCellsAndTheVramSummary) {
  build_core();
  set_window_visible(*handles_, false);
  EXPECT_FALSE(handles_->window_visibility.visible());
  auto hidden = s_.power.evaluate_sleep_state(300, 1200, true, false);
  ASSERT_TRUE(hidden.has_value());
  EXPECT_FALSE(hidden->window_visible) << "the policy sees the desktop's cell";
  set_window_visible(*handles_, true);
  EXPECT_TRUE(handles_->window_visibility.visible());

  const VramSummary v = s_.models.probe_vram();
  // Only the presence of the keys is checked, since their values depend on the machine running the
  // test.
  for (const char* key :
       {"gpu_present", "gpu_name", "total_vram_mb", "used_vram_mb", "zorv_vram_mb",
        "external_vram_mb", "gpu_util_pct", "heavy_gpu_app_active", "heavy_gpu_app_name"}) {
    EXPECT_TRUE(v.gpu.contains(key)) << key;
  }
  // Compared with the live status instead of a fixed name, so the test does not depend on which
  // model is active.
  EXPECT_EQ(v.active_model_name, models::active_model_status().model_name);
}

TEST_F(CoreWiring, RegistryRefreshReadsTheAgentStoreAndTheEmitterPushesSnapshots) {
  build_core();
  auto store = handles_->context->db->get_agent_store("vovoreroder");
  ASSERT_TRUE(store);
  ASSERT_TRUE(storage::upsert_mcp_registry(
      *(*store)->store,
      {"vovoreroder", "git", "stdio", "abc", "[]", false, "2026-01-01T00:00:00Z"}));
  s_.telemetry.prepare_agent_registry(core::HomeLayout(root_));
  {
    // The bridge is read under its own mutex, and the scope releases that mutex before the emitter
    // starts.
    std::lock_guard lock(handles_->telemetry_bridge->mutex);
    EXPECT_TRUE(handles_->telemetry_bridge->bridge.satellites.contains("mcp:git"));
  }

  // The emitter's callback holds references to these three, so they are declared before it starts
  // and it is stopped before they go out of scope.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, json::Value>> events;
  s_.telemetry.start_emitter(
      core::HomeLayout(root_), CancelToken{}, [] { return ui_prefs::default_ui_prefs(); },
      [&](std::string_view event, const json::Value& payload) {
        std::lock_guard lock(mutex);
        // The event name arrives as a view and the payload as a reference, so both are copied to
        // outlast the callback.
        events.emplace_back(event, payload);
        changed.notify_all();
      });
  auto call = telemetry::new_telemetry_event("ctx_retrieve", "codex", "ok");
  call.transport = "https";
  handles_->context->record_telemetry(call, std::nullopt);

  // Reads events without locking, because wait_for calls it with the mutex already held; locking
  // again here would deadlock.
  auto sees_codex = [&] {
    for (const auto& [name, payload] : events) {
      if (name != "zorv://telemetry-snapshot") continue;
      for (const auto& sat : payload["satellites"]) {
        if (sat["id"] == "codex") return true;
      }
    }
    return false;
  };
  std::unique_lock lock(mutex);
  // The predicate is tested before the first wait, so a snapshot pushed earlier is not missed. The
  // ten seconds are only an upper limit.
  EXPECT_TRUE(changed.wait_for(lock, 10s, sees_codex));
  // Released before the stop, so that a callback in progress can still take the mutex and finish.
  lock.unlock();
  s_.telemetry.stop_emitter();
  EXPECT_EQ(handles_->telemetry_task, nullptr);
  EXPECT_TRUE(fs::exists(root_ / "telemetry.jsonl"));
}

}  // namespace
}  // namespace zorv::desktop

namespace zorv::desktop {
namespace {

TEST(PeriodicTask, RunsItsDutyEachPeriodUntilStopped) {
  // Declared before the task, and therefore destroyed after it, since its duty uses all three by
  // reference.
  std::mutex m;
  std::condition_variable cv;
  int runs = 0;
  PeriodicTask task(std::chrono::milliseconds(10), [&] {
    std::lock_guard lock(m);
    ++runs;
    cv.notify_all();
  });
  {
    std::unique_lock lock(m);
    // Waiting for a second run shows that the duty repeats and is not just run once.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return runs >= 2; }));
  }
  // Called without holding m: the duty needs that mutex to finish a run that has already begun.
  task.stop();
  int after_stop = 0;
  {
    std::lock_guard lock(m);
    after_stop = runs;
  }
  // Five periods of 10 ms pass here, so a task that was still alive would have raised the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard lock(m);
  EXPECT_EQ(runs, after_stop);
}

}  // namespace
}  // namespace zorv::desktop
