/*
 * Tests how work is spread over threads, tuned to the machine, and held back on battery, when idle
 * or when another program needs the GPU. Decision functions get plain values and are checked
 * against tables, while probes run against temporary directories, environment overrides and a fake
 * GPU tool. Activity, manual sleep and the last GPU reading live in process-wide state, so tests
 * that touch them first put that state into a known condition.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "compute/compute_pool.hpp"
#include "compute/gpu_probe.hpp"
#include "core/activity.hpp"
#include "models/runtime_state/active_model_status.hpp"
#include "models_test_support.hpp"
#include "platform/power_supply.hpp"
#include "policy/auto_tune.hpp"
#include "policy/power_policy.hpp"
#include "scoped_env.hpp"
#include "util/files.hpp"
#include "util/time.hpp"

namespace zorv::compute {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using test::write_text;
using testing::ScopedEnv;

// A second request for the same size must give the same pool, and another size a different one, so
// callers can ask for a pool repeatedly without starting new threads.
TEST(ComputePool, CachedPerSizeWithNamedWorkers) {
  const auto a = compute_pool_of(3);
  EXPECT_EQ(a, compute_pool_of(3));
  EXPECT_NE(a, compute_pool_of(2));
  // The loop body runs on several threads at once and std::set has no locking of its own.
  std::mutex m;
  std::set<std::string> names;
  a->execute([&] {
    tbb::parallel_for(0, 2000, [&](int) {
      // Linux limits a thread name to 15 characters and a terminating zero, so 16 bytes hold any
      // name.
      char buf[16] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      std::lock_guard lock(m);
      names.insert(buf);
    });
  });
  for (const auto& n : names) {
    // The calling thread joins the loop under its own name, so names without the prefix are
    // expected. The prefix is 13 characters long, and the slot number follows it.
    if (n.starts_with("zorv-compute-")) {
      const int index = std::stoi(n.substr(13));
      EXPECT_GE(index, 0);
      EXPECT_LT(index, 3);
    }
  }
  // The caller takes one of the three slots, which leaves at most two workers. A lower count is
  // fine, since the scheduler may let the caller do much of the work.
  EXPECT_LE(names.size(), 3u);
  EXPECT_GE(compute_pool()->threads(), 1u);
}

// A pool that ends while one of its workers is still busy inside waits for that worker to
// leave: the thread library keeps a record of the namer for every worker inside, so a pool that
// ended first would leave the record behind (a leak at exit) with the worker still running.
TEST(ComputePool, EndsOnlyAfterItsWorkersHaveLeft) {
  using namespace std::chrono_literals;
  // Shared with the task, which outlives this test should a failed check end it early.
  struct Task {
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    // Needs no lock: the worker writes it before setting started, and the test reads it only after
    // seeing started, so the atomic orders the two accesses.
    std::string worker_name;
  };
  const auto task = std::make_shared<Task>();
  auto pool = std::make_unique<ComputePool>(2, true);
  // The enqueued task does not hold up execute, so the caller leaves the pool again while the
  // worker stays inside, waiting for release.
  pool->execute([task] {
    tbb::this_task_arena::enqueue([task] {
      char buf[16] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      task->worker_name = buf;
      task->started = true;
      while (!task->release) std::this_thread::sleep_for(1ms);
      task->finished = true;
    });
  });
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       !task->started && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(task->started) << "no worker took the task within 60 s";
  // The only slot besides the caller's is 1.
  EXPECT_EQ(task->worker_name, "zorv-compute-1");
  // Must be running before the pool is reset, because reset blocks this thread and nobody else
  // would set release. The 100 ms delay lets the destructor start while the worker is still busy.
  std::thread releaser([task] {
    std::this_thread::sleep_for(100ms);
    task->release = true;
  });
  pool.reset();
  // A non-fatal check, so that join is still reached on failure; destroying a joinable std::thread
  // ends the process.
  EXPECT_TRUE(task->finished) << "the pool ended with its worker still inside";
  releaser.join();
}

// Builds a profile from the values under test, with one GPU for each entry of gpus, given as VRAM
// in MB. An empty list stands for a machine without a GPU and sets the mode to cpu.
MachineProfile machine(std::uint32_t logical, std::uint32_t physical, std::uint64_t ram,
                       std::vector<std::uint64_t> gpus) {
  MachineProfile p;
  p.logical_cores = logical;
  p.physical_cores = physical;
  p.total_ram_mb = ram;
  for (auto v : gpus) p.gpus.push_back({"RTX Test", v, "cuda"});
  p.recommended_compute_mode = gpus.empty() ? "cpu" : "cuda_first";
  return p;
}

TEST(AutoTune, RecommendationsFollowTheMachine) {
  TempDir t;
  const core::HomeLayout home(t.path());
  const MachineMemoryBudget mem{16384, 8192, 512, 1024};
  auto p = policy::build_auto_tune_profile(home, machine(8, 4, 16384, {8192}), mem);
  // Threads come from the logical cores, rounded down: 8 * 0.95 = 7.6 gives 7, and further down 24
  // * 0.95 = 22.8 gives 22. The summary text names the physical cores instead.
  EXPECT_EQ(p.worker_threads, 7u);
  EXPECT_EQ(p.recommended_graphics_preset, "full_neural");
  EXPECT_EQ(p.recommended_embed_batch_size, 256u);
  EXPECT_EQ(p.recommended_model_mode, "instant_light");
  EXPECT_EQ(p.summary_reason,
            "Auto-tuned for 4 cores / 16 GB RAM / RTX Test (8 GB VRAM): 7 parallel threads (95%), "
            "Full Neural 3D Brain, 512 MB DB cache");
  // Without a GPU the physical cores choose the preset: 2 give eco, 4 balanced and 8 full_neural.
  // Logical cores stay at 8 in all three cases to show that they play no part.
  p = policy::build_auto_tune_profile(home, machine(8, 4, 16384, {}), mem);
  EXPECT_EQ(p.recommended_graphics_preset, "balanced");
  EXPECT_EQ(p.recommended_embed_batch_size, 64u);
  EXPECT_NE(p.summary_reason.find("/ CPU mode:"), std::string::npos);
  EXPECT_EQ(policy::build_auto_tune_profile(home, machine(8, 2, 16384, {}), mem)
                .recommended_graphics_preset,
            "eco");
  EXPECT_EQ(policy::build_auto_tune_profile(home, machine(8, 8, 16384, {}), mem)
                .recommended_graphics_preset,
            "full_neural");
  // VRAM is added up over the GPUs, 4096 + 2048 = 6144, and the batch size follows that sum.
  // Having a GPU also outweighs the two cores that gave eco above.
  p = policy::build_auto_tune_profile(home, machine(8, 2, 4096, {4096, 2048}), mem);
  EXPECT_EQ(p.total_vram_mb, 6144u);
  EXPECT_EQ(p.recommended_graphics_preset, "full_neural");
  EXPECT_EQ(p.recommended_embed_batch_size, 128u);

  // The memory in whole gigabytes rounded, as the window's hardware line has it (23.6 GB is
  // 24 in both), and a software rasteriser gets the lightest view whatever the machine.
  p = policy::build_auto_tune_profile(home, machine(24, 12, 24166, {}), mem, true);
  EXPECT_EQ(p.recommended_graphics_preset, "eco");
  EXPECT_EQ(p.summary_reason,
            "Auto-tuned for 12 cores / 24 GB RAM / CPU mode: 22 parallel threads (95%), Eco 3D "
            "Brain (software renderer), 512 MB DB cache");
  EXPECT_EQ(policy::build_auto_tune_profile(home, machine(24, 12, 24166, {}), mem)
                .recommended_graphics_preset,
            "full_neural");

  // A model file counts only directly inside a folder under embed. This one lies a level too deep
  // and leaves the mode unchanged; the next one is at the right depth.
  write_text(t.path() / "models" / "embed" / "m" / "x" / "a.gguf", "x");
  EXPECT_EQ(policy::build_auto_tune_profile(home, machine(1, 1, 1, {}), mem).recommended_model_mode,
            "instant_light");
  write_text(t.path() / "models" / "embed" / "m" / "a.gguf", "x");
  EXPECT_EQ(policy::build_auto_tune_profile(home, machine(1, 1, 1, {}), mem).recommended_model_mode,
            "local_path");
}

TEST(PowerPolicy, EnvironmentOverridesAndPlatformLayer) {
  // Surrounding blanks are ignored, but the words are matched exactly, so "TRUE" and "on" do not
  // switch the simulation on.
  const std::pair<const char*, bool> cases[] = {{" yes ", true}, {"1", true},   {"true", true},
                                                {"TRUE", false}, {"on", false}, {"0", false},
                                                {"", false}};
  for (const auto& [value, want] : cases) {
    ScopedEnv env("ZORV_SIMULATE_BATTERY", value);
    EXPECT_EQ(policy::is_on_battery(), want) << '"' << value << '"';
  }
  // The directory stands in for the system's power supply folder and is filled step by step. Each
  // check depends on the files written before it, so the order matters.
  TempDir t;
  EXPECT_FALSE(platform::system_on_battery(t.path() / "none"));
  write_text(t.path() / "BAT0" / "type", "Battery\n");
  write_text(t.path() / "BAT0" / "present", "1\n");
  EXPECT_FALSE(platform::system_on_battery(t.path()));  // no mains supply reported
  write_text(t.path() / "AC" / "type", "Mains\n");
  write_text(t.path() / "AC" / "online", "0\n");
  // Being on battery takes a battery that is present and a mains supply that reports offline; the
  // battery alone was not enough above.
  EXPECT_TRUE(platform::system_on_battery(t.path()));
  write_text(t.path() / "AC" / "online", "1\n");
  EXPECT_FALSE(platform::system_on_battery(t.path()));

  {
    ScopedEnv lock("ZORV_SIMULATE_LOCK", "1");
    EXPECT_TRUE(policy::is_workstation_locked());
  }
  // Without logind the check fails, which must read as unlocked.
  ScopedEnv lock("ZORV_SIMULATE_LOCK", nullptr);
  // With no usable PATH, a helper program looked up by name cannot be found, whatever the test
  // machine has installed.
  ScopedEnv path("PATH", "/nonexistent");
  EXPECT_FALSE(policy::is_workstation_locked());
}

TEST(PowerPolicy, ProfilesOnBattery) {
  {
    ScopedEnv env("ZORV_SIMULATE_BATTERY", "yes");
    // On battery, Balanced drops to the smaller Eco batches with longer pauses, while the unload
    // time passes through as given. Performance, tested next, keeps its full batch of 128 and no
    // pause.
    auto s = policy::power_status(ui_prefs::EnergyProfile::Balanced, 900, true);
    EXPECT_EQ(s.effective_profile, ui_prefs::EnergyProfile::Eco);
    EXPECT_EQ(s.backfill_batch_size, 16u);
    EXPECT_EQ(s.backfill_pause_ms, 150u);
    EXPECT_EQ(s.model_idle_unload_secs, 900u);
    EXPECT_TRUE(s.pause_backfill_now);
    s = policy::power_status(ui_prefs::EnergyProfile::Performance, 5, false);
    EXPECT_EQ(s.backfill_batch_size, 128u);
    EXPECT_EQ(s.backfill_pause_ms, 0u);
    EXPECT_FALSE(s.pause_backfill_now);
  }
  ScopedEnv env("ZORV_SIMULATE_BATTERY", "no");
  // The same request to pause as in the first case has no effect off battery.
  const auto s = policy::power_status(ui_prefs::EnergyProfile::Balanced, 0, true);
  EXPECT_EQ(s.effective_profile, ui_prefs::EnergyProfile::Balanced);
  EXPECT_FALSE(s.pause_backfill_now);
  // The whole string is compared, so key order and the absence of spaces are part of the contract.
  EXPECT_EQ(policy::power_status_json(s),
            R"({"on_battery":false,"effective_profile":"balanced","model_idle_unload_secs":0,)"
            R"("backfill_batch_size":48,"backfill_pause_ms":40,"pause_backfill_now":false})");
}

// Rows run from the strongest reason to the weakest: manual sleep, locked workstation, foreign GPU
// load, battery saver, then the idle times.
TEST(PowerPolicy, SleepDecisionRules) {
  struct Case {
    policy::SleepInputs in;
    std::uint64_t light, deep;
    bool saver;
    policy::SleepStage stage;
    const char* reason;
  };
  VramStatus heavy;
  heavy.heavy_gpu_app_active = true;
  heavy.heavy_gpu_app_name = "game.exe";
  auto in = [](std::uint64_t agent, std::uint64_t ui, bool visible = true) {
    policy::SleepInputs s;
    s.idle_agent_secs = agent;
    s.idle_ui_secs = ui;
    s.window_visible = visible;
    return s;
  };
  // Also sets the lock, so the expected reason proves that manual sleep is looked at first.
  policy::SleepInputs manual = in(0, 0);
  manual.manual_sleep = true;
  manual.workstation_locked = true;
  policy::SleepInputs locked = in(0, 0);
  locked.workstation_locked = true;
  policy::SleepInputs gpu = in(0, 0);
  gpu.gpu = heavy;
  policy::SleepInputs battery = in(0, 0);
  battery.on_battery = true;
  policy::SleepInputs hidden_long = in(5, 5, false);
  hidden_long.window_hidden_long = true;
  // With a visible window both idle times must pass a limit: agent 1300 and UI 10 stay active.
  // With a hidden one the UI time is ignored. The reason reports 1300 / 60 = 21 whole minutes. A
  // deep limit below the light one is raised to 60 s above it: 600 and 100 give 660, so 659 is
  // light and 660 deep.
  const Case cases[] = {
      {manual, 300, 1200, false, policy::SleepStage::DeepSleep, "Manual sleep active"},
      {locked, 300, 1200, false, policy::SleepStage::DeepSleep,
       "Windows workstation locked (0% GPU/CPU)"},
      {gpu, 300, 1200, false, policy::SleepStage::DeepSleep, "Yielding GPU to game.exe"},
      {battery, 300, 1200, true, policy::SleepStage::DeepSleep, "On battery saver (0% GPU)"},
      {battery, 300, 1200, false, policy::SleepStage::Active, "Active workspace telemetry"},
      {in(1300, 10), 300, 1200, false, policy::SleepStage::Active, "Active workspace telemetry"},
      {in(1300, 400), 300, 1200, false, policy::SleepStage::LightSleep,
       "Light sleep: 0% GPU \u00b7 3m chat sync heartbeat"},
      {in(1300, 1250), 300, 1200, false, policy::SleepStage::DeepSleep,
       "Deep sleep after 21m idle"},
      {in(1300, 0, false), 300, 1200, false, policy::SleepStage::DeepSleep,
       "Deep sleep after 21m idle"},
      {in(5, 0, false), 300, 1200, false, policy::SleepStage::Active, "Active workspace telemetry"},
      {hidden_long, 300, 1200, false, policy::SleepStage::LightSleep,
       "Light sleep: 0% GPU \u00b7 3m chat sync heartbeat"},
      {in(120, 120), 0, 0, false, policy::SleepStage::DeepSleep, "Deep sleep after 2m idle"},
      {in(659, 659), 600, 100, false, policy::SleepStage::LightSleep,
       "Light sleep: 0% GPU \u00b7 3m chat sync heartbeat"},
      {in(660, 660), 600, 100, false, policy::SleepStage::DeepSleep, "Deep sleep after 11m idle"},
  };
  for (const auto& c : cases) {
    const auto s = policy::decide_sleep_state(c.in, c.light, c.deep, c.saver);
    EXPECT_EQ(s.stage, c.stage) << c.reason;
    EXPECT_EQ(s.reason, c.reason);
    // The flags follow from the stage: light sleep already unloads the models but keeps the chat
    // heartbeat, which deep sleep ends. Rendering also stops for a hidden window in an active
    // stage.
    EXPECT_EQ(s.unload_gpu_models, c.stage != policy::SleepStage::Active);
    EXPECT_EQ(s.allow_chat_heartbeat, c.stage != policy::SleepStage::DeepSleep);
    EXPECT_EQ(s.pause_brain_webgl,
              c.stage == policy::SleepStage::DeepSleep || !c.in.window_visible);
  }
}

TEST(PowerPolicy, EvaluationReadsTheActivityCells) {
  // Both overrides keep the real battery and session of the test machine out of the result.
  ScopedEnv battery("ZORV_SIMULATE_BATTERY", "0");
  ScopedEnv lock("ZORV_SIMULATE_LOCK", "0");
  const policy::WindowState shown;
  (void)core::record_activity();
  auto s = policy::evaluate_sleep_state(300, 1200, true, false, shown);
  EXPECT_EQ(s.stage, policy::SleepStage::Active);
  EXPECT_FALSE(s.gpu.gpu_present);
  // This flag outlives the call and the test. Recording activity below clears it, so later checks
  // do not inherit it.
  core::set_manual_sleep(true);
  EXPECT_EQ(policy::evaluate_sleep_state(300, 1200, true, false, shown).reason,
            "Manual sleep active");
  (void)core::record_activity();  // an agent's retrieval ends manual sleep
  EXPECT_EQ(policy::evaluate_sleep_state(300, 1200, true, false, shown).stage,
            policy::SleepStage::Active);
  {
    // Manual sleep outranks the lock, so this reason can only appear because the flag was cleared
    // before.
    ScopedEnv locked("ZORV_SIMULATE_LOCK", "1");
    EXPECT_EQ(policy::evaluate_sleep_state(300, 1200, true, false, shown).reason,
              "Windows workstation locked (0% GPU/CPU)");
  }
  // Hidden since this very second: pausing the rendering depends on visibility alone and does not
  // wait for the window to be hidden for long.
  s = policy::evaluate_sleep_state(300, 1200, true, false,
                                   {.visible = false, .hidden_since = util::unix_seconds_now()});
  EXPECT_TRUE(s.pause_brain_webgl);
  EXPECT_FALSE(s.window_visible);
  EXPECT_NE(policy::sleep_status_json(s).find(R"("gpu":{"gpu_present":false,"gpu_name":null)"),
            std::string::npos);
}

TEST(GpuProbe, ParsesNvidiaSmiOutput) {
  // The fields are name, total MB, used MB and utilisation in percent, with blanks trimmed. A row
  // with too few fields gives an empty status, whereas an unreadable utilisation just reads as 0.
  auto s = vram_from_gpu_query("  RTX 4090 , 24564, 3000, 10");
  EXPECT_TRUE(s.gpu_present);
  EXPECT_EQ(s.gpu_name, "RTX 4090");
  EXPECT_EQ(s.total_vram_mb, 24564u);
  EXPECT_EQ(s.used_vram_mb, 3000u);
  EXPECT_EQ(s.gpu_util_pct, 10u);
  EXPECT_EQ(vram_from_gpu_query("a, 1, 2"), VramStatus{});
  EXPECT_EQ(vram_from_gpu_query("a, 1, 2, x").gpu_util_pct, 0u);

  s = vram_from_gpu_query("g, 24000, 4000, 10");
  // Rows are process id, path and MB. Own memory is 900 + 1200 + 100 = 2200: the desktop program
  // by its name, 200 through the set of known ids, and 300 through its place in the runtime
  // folder. The same program name elsewhere, id 400, counts as external.
  apply_compute_apps(s,
                     "100, /usr/bin/zorv-desktop, 900\n200, llama-server, 1200\n"
                     "300, /home/u/.zorv/runtime/llama-server, 100\n400, /opt/llama-server, 50\n",
                     1, {200});
  EXPECT_EQ(s.zorv_vram_mb, 2200u);
  EXPECT_EQ(s.external_vram_mb, 50u);
  EXPECT_FALSE(s.heavy_gpu_app_active);
  EXPECT_FALSE(s.heavy_gpu_app_name);

  s = vram_from_gpu_query("g, 24000, 4000, 10");
  // 800 + 800 = 1600 MB of external memory is heavy even at 10 % utilisation. With equal shares
  // the first row gives the name, cut from a path with backslashes.
  apply_compute_apps(s, "7, C:\\Games\\first.exe, 800\n8, /x/second, 800\n", 1, {});
  EXPECT_EQ(s.external_vram_mb, 1600u);
  EXPECT_EQ(s.heavy_gpu_app_name, "first.exe");

  // The 1400 MB of external memory is not enough by itself here, so utilisation decides. Process 1
  // is passed as the own id, and its 1000 MB stay out of the sum.
  for (const auto& [util, heavy] : {std::pair{60u, true}, std::pair{54u, false}}) {
    s = vram_from_gpu_query("g, 24000, 4000, " + std::to_string(util));
    apply_compute_apps(s, "1, own, 1000\n7, a, 700\n8, b, 700\n", 1, {});
    EXPECT_EQ(s.heavy_gpu_app_active, heavy) << util;
  }
  // With no process listed, high use and load still count as heavy, under a general name because
  // there is no program to point at.
  s = vram_from_gpu_query("g, 24000, 6000, 90");
  apply_compute_apps(s, "", 1, {});
  EXPECT_EQ(s.heavy_gpu_app_name, "External GPU workload");

  // Blank lines are skipped, but a GPU with an unreadable or absent memory field is kept by name.
  const auto gpus = gpus_from_query("A100, 40960\n\n  B , x\nC\n");
  ASSERT_EQ(gpus.size(), 3u);
  EXPECT_EQ(gpus[0].vram_mb, 40960u);
  EXPECT_EQ(gpus[1].name, "B");
  EXPECT_EQ(gpus[1].vram_mb, 0u);
  EXPECT_EQ(gpus[2].name, "C");
}

TEST(GpuProbe, MachineProfileWithoutNvidiaTool) {
  ScopedEnv path("PATH", "/nonexistent");
  // The last reading is remembered across calls, so one left by an earlier test could hide the
  // missing tool.
  forget_vram_reading_for_tests();
  EXPECT_EQ(policy::probe_vram_status(), VramStatus{});
  TempDir t;
  // The home folder does not exist yet, so refreshing has to create it before writing the profile.
  const auto p = refresh_machine_profile(core::HomeLayout(t.path() / "home")).value();
  EXPECT_TRUE(p.gpus.empty());
  EXPECT_EQ(p.detected_accelerators, (std::vector<std::string>{"directml", "cpu"}));
  EXPECT_EQ(p.recommended_compute_mode, "cpu");
  EXPECT_GE(p.logical_cores, 1u);
  EXPECT_GT(p.total_ram_mb, 0u);
  const std::string text = util::read_file(t.path() / "home" / "machine_profile.json").value();
  EXPECT_TRUE(text.ends_with("\n"));
  EXPECT_TRUE(text.starts_with("{\n  \"os\": "));
  EXPECT_TRUE(p.probed_at.ends_with("Z"));

  // A new profile replaces the file whole: a reader of the old one keeps it intact.
  const auto file = t.path() / "home" / "machine_profile.json";
  // A hard link is a second name for the same file, so writing in place would change held.json
  // too. The identity check is needed as well, because two profiles taken close together may have
  // equal text.
  std::filesystem::create_hard_link(file, t.path() / "held.json");
  ASSERT_TRUE(refresh_machine_profile(core::HomeLayout(t.path() / "home")).has_value());
  EXPECT_EQ(util::read_file(t.path() / "held.json").value(), text);
  EXPECT_FALSE(std::filesystem::equivalent(file, t.path() / "held.json"));
}

TEST(GpuProbe, AFreshReadingReachesTheActiveModelStatus) {
  TempDir t;
  const auto tool = t.path() / "nvidia-smi";
  ASSERT_TRUE(util::write_file_in_place(
      tool,
      "#!/bin/sh\n"
      "case \"$1\" in --query-gpu=*) echo 'Test GPU, 8192, 1024, 12';; esac\n"));
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  ScopedEnv path("PATH", t.path().c_str());
  forget_vram_reading_for_tests();
  // Must come before the status is read: the probe stores the reading from which the model status
  // takes its VRAM numbers.
  const VramStatus s = policy::probe_vram_status();
  EXPECT_TRUE(s.gpu_present);
  const auto status = models::active_model_status();
  EXPECT_EQ(status.vram_total_mb, 8192u);
  EXPECT_EQ(status.vram_used_mb, 1024u);
  EXPECT_EQ(status.zorv_vram_mb, 0u);
}

}  // namespace
}  // namespace zorv::compute
