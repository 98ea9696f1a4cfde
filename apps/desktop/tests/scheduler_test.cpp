/*
 * Calls the scheduler one tick at a time and checks at which tick numbers each duty runs and what
 * the shell is told. The fixture replaces subsystem calls with functions that note the current
 * tick, scripts the sleep stage and runs background jobs inline, so a tick's effects are there
 * when it returns. Some tests put real parts back: the power policy reading process-wide state, or
 * git pushing to a bare repository. One test runs the scheduler loop itself on virtual time.
 */
#include "scheduler.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "core/activity.hpp"
#include "learning/outward.hpp"
#include "models/runtime_state/active_model_status.hpp"
#include "platform/process.hpp"
#include "skills_engine/repo.hpp"
#include "wired_home.hpp"

namespace zorv::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Virtual time: waiting jumps straight to the deadline.
class VirtualClock final : public SchedulerClock {
 public:
  time_point now() override { return now_; }
  // Returns true when the token is cancelled and false when the deadline is reached. A deadline
  // already past leaves the time alone, which is how overdue ticks can all start at the same
  // moment.
  bool wait_until(time_point deadline, const CancelToken& token) override {
    if (token.is_cancelled()) return true;
    if (deadline > now_) now_ = deadline;
    return false;
  }
  void advance(std::chrono::seconds d) { now_ += d; }
  time_point now_{};
};

// Keeps what the scheduler tells the shell, in order. The visibility call doubles as a hook into
// each tick, which the loop test uses to note start times.
struct RecordingShell final : SchedulerShell {
  bool sync_window_visibility() override {
    if (on_tick) on_tick();
    return true;
  }
  void emit_event(std::string_view event, const json::Value& payload) override {
    events.emplace_back(event, payload);
  }
  void set_tray_tooltip(const std::string& text) override { tooltips.push_back(text); }
  std::function<void()> on_tick;
  std::vector<std::pair<std::string, json::Value>> events;
  std::vector<std::string> tooltips;
};

class Scheduler : public WiredHomeTest {
 protected:
  void SetUp() override {
    WiredHomeTest::SetUp();
    build_core();
    s_.power.evaluate_sleep_state = [this](std::uint64_t idle, std::uint64_t deep, bool,
                                           bool probe) -> Result<SleepStatus> {
      thresholds_ = {idle, deep};
      // Fails only when the probe is asked for, so a second call without it gets a normal status.
      if (probe && gpu_probe_fails_) return std::unexpected(CoreError::io("nvidia-smi hung"));
      SleepStatus st;
      st.stage = next_stage();
      st.reason = "why";
      st.unload_gpu_models = st.stage != SleepStage::Active;
      return st;
    };
    s_.models.unload_idle = [this](std::uint64_t secs, bool force) {
      unloads_.emplace_back(secs, force);
    };
    s_.chats.sync = [this](std::optional<std::chrono::milliseconds> budget) {
      EXPECT_EQ(budget, 1500ms);
      chat_ticks_.push_back(core_->tick_count());
    };
    s_.learning.run_auto_evolution = [this] { evolution_ticks_.push_back(core_->tick_count()); };
    s_.memory_repo.push = [this](std::string_view msg) -> Status {
      EXPECT_EQ(msg, "chore(memory): scheduled auto-push");
      memory_push_ticks_.push_back(core_->tick_count());
      return {};
    };
    s_.skills.push_repo = [this](std::string_view msg) -> Status {
      EXPECT_EQ(msg, "chore(skills): scheduled auto-push");
      skills_push_ticks_.push_back(core_->tick_count());
      return {};
    };
    s_.power.status = [this](const ui_prefs::UiPrefs& p) {
      PowerStatus ps;
      ps.model_idle_unload_secs = p.model_idle_unload_secs;
      ps.on_battery = on_battery_;
      ps.pause_backfill_now = on_battery_ && p.pause_backfill_on_battery;
      return ps;
    };
    prefs_ = ui_prefs::default_ui_prefs();
    // The preferences are handed out anew at each request, so a test may change prefs_ between
    // ticks. Jobs run on the spot, which lets the tests read the recorded ticks without waiting.
    // Tests also replace callbacks in s_ after this point and expect the core to call the new
    // ones.
    core_ = std::make_unique<SchedulerCore>(
        core::HomeLayout(root_), s_, shell_, [this] { return prefs_; },
        [](std::function<void()> job) { job(); });
  }

  // Tick 1 takes the first entry, and ticks past the end repeat the last one: with one entry, tick
  // 121 gives index min(120, 0) = 0. This relies on the count being raised before the stage is
  // asked for.
  SleepStage next_stage() {
    if (script_.empty()) return SleepStage::Active;
    const std::size_t i = std::min<std::size_t>(core_->tick_count() - 1, script_.size() - 1);
    return script_[i];
  }
  void run_ticks(std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) core_->tick();
  }
  std::vector<std::string> sleep_events() {
    std::vector<std::string> out;
    for (auto& [name, payload] : shell_.events) {
      if (name == "zorv://sleep-state") out.push_back(payload["stage"]);
    }
    return out;
  }

  RecordingShell shell_;
  ui_prefs::UiPrefs prefs_;
  std::unique_ptr<SchedulerCore> core_;
  std::vector<SleepStage> script_;
  bool on_battery_ = false;
  bool gpu_probe_fails_ = false;
  std::pair<std::uint64_t, std::uint64_t> thresholds_;
  std::vector<std::pair<std::uint64_t, bool>> unloads_;
  std::vector<std::uint64_t> chat_ticks_, evolution_ticks_, memory_push_ticks_, skills_push_ticks_;
};

// The expected deep threshold is four times the idle one but at least 1200 seconds: 300 gives
// 1200, 301 gives 1204. An idle preference of 0 counts as 60.
TEST(SchedulerRules, ThresholdsAndPushPeriods) {
  EXPECT_EQ(idle_threshold_secs(0), 60u);
  EXPECT_EQ(deep_threshold_secs(idle_threshold_secs(0)), 1200u);
  EXPECT_EQ(deep_threshold_secs(idle_threshold_secs(300)), 1200u);
  EXPECT_EQ(deep_threshold_secs(idle_threshold_secs(301)), 1204u);
  EXPECT_EQ(deep_threshold_secs(idle_threshold_secs(600)), 2400u);
  // Periods count ticks of 30 seconds: a day is 86400 / 30 = 2880, and 15 minutes are 30. Names
  // are matched by exact case, and an unknown one gives no period, just like manual.
  EXPECT_EQ(push_period_ticks("daily"), 2880u);
  EXPECT_EQ(push_period_ticks("hourly"), 120u);
  EXPECT_EQ(push_period_ticks("every_6h"), 720u);
  EXPECT_EQ(push_period_ticks("every_15m"), 30u);
  EXPECT_EQ(push_period_ticks("manual"), std::nullopt);
  EXPECT_EQ(push_period_ticks("Hourly"), std::nullopt);
}

// Walks one tick per scripted stage. Events and tooltips come only when the stage changes, so nine
// ticks give five of each, and the first active stage gives none.
TEST_F(Scheduler, LightSleepDeepSleepAndWake) {
  int maintenance_runs = 0;
  s_.storage.run_idle_maintenance = [&]() -> Status {
    ++maintenance_runs;
    return {};
  };
  using S = SleepStage;
  // Ticks 4 to 6 and tick 8 are the two deep periods. The active ticks 1 and 9 are odd, and the
  // light ticks 2, 3 and 7 are not multiples of six, so no chat import is due.
  script_ = {S::Active,    S::LightSleep, S::LightSleep, S::DeepSleep, S::DeepSleep,
             S::DeepSleep, S::LightSleep, S::DeepSleep,  S::Active};
  prefs_.model_idle_unload_secs = 0;
  run_ticks(9);

  EXPECT_EQ(thresholds_, (std::pair<std::uint64_t, std::uint64_t>{60, 1200}));
  // Forced unloads in both sleeps; by idle time (preference value, 0 = never) when active.
  EXPECT_EQ(unloads_[0], (std::pair<std::uint64_t, bool>{0, false}));
  for (std::size_t i = 1; i < 8; ++i)
    EXPECT_EQ(unloads_[i], (std::pair<std::uint64_t, bool>{0, true}));
  EXPECT_EQ(sleep_events(), (std::vector<std::string>{"light_sleep", "deep_sleep", "light_sleep",
                                                      "deep_sleep", "active"}));
  EXPECT_EQ(shell_.tooltips,
            (std::vector<std::string>{"Zorv \u2014 Light Sleep (0% GPU \u00b7 why)",
                                      "Zorv \u2014 Deep Sleep (0% GPU/CPU \u00b7 why)",
                                      "Zorv \u2014 Light Sleep (0% GPU \u00b7 why)",
                                      "Zorv \u2014 Deep Sleep (0% GPU/CPU \u00b7 why)",
                                      "Zorv \u2014 Active Workspace"}));
  // One maintenance pass per deep-sleep period.
  EXPECT_EQ(maintenance_runs, 2);
  // Chat import only on even active ticks and on light ticks divisible by 6; none in deep sleep.
  EXPECT_EQ(chat_ticks_, (std::vector<std::uint64_t>{}));
}

TEST_F(Scheduler, CadencesOfChatsEvolutionAndPushes) {
  // The memory push needs this directory to exist; removing it later in the test stops that push
  // but not the skills push.
  fs::create_directories(root_ / ".git");
  prefs_.git_auto_sync_memory = true;
  prefs_.memory_auto_push_freq = "every_15m";
  prefs_.skills_auto_sync_push = true;
  prefs_.skills_auto_push_freq = "hourly";
  run_ticks(120);
  // Every even tick from 2 to 120. Evolution and the 15-minute push fall on multiples of 30, and
  // the hourly push on tick 120 alone.
  EXPECT_EQ(chat_ticks_.size(), 60u);
  EXPECT_EQ(chat_ticks_.front(), 2u);
  EXPECT_EQ(evolution_ticks_, (std::vector<std::uint64_t>{30, 60, 90, 120}));
  EXPECT_EQ(memory_push_ticks_, (std::vector<std::uint64_t>{30, 60, 90, 120}));
  EXPECT_EQ(skills_push_ticks_, (std::vector<std::uint64_t>{120}));
  EXPECT_TRUE(sleep_events().empty()) << "a first active stage reports nothing";

  // Light sleep: chats every 6 ticks. On battery: no evolution and no pushes. No .git: no
  // memory push, the skills push does not look for one.
  chat_ticks_.clear();
  evolution_ticks_.clear();
  memory_push_ticks_.clear();
  skills_push_ticks_.clear();
  script_.assign(1, SleepStage::LightSleep);
  on_battery_ = true;
  // These are ticks 121 to 240, as the count goes on from the first run. The multiples of six from
  // 126 to 240 make 20 imports.
  run_ticks(120);
  EXPECT_EQ(chat_ticks_.size(), 20u);
  EXPECT_TRUE(evolution_ticks_.empty());
  EXPECT_TRUE(memory_push_ticks_.empty());
  on_battery_ = false;
  fs::remove_all(root_ / ".git");
  run_ticks(120);
  EXPECT_TRUE(memory_push_ticks_.empty());
  // The list was not cleared after the battery run, so a single 360 also shows that the push due
  // at tick 240 was held back.
  EXPECT_EQ(skills_push_ticks_, (std::vector<std::uint64_t>{360}));
}

// A push that keeps failing (an expired credential, a remote gone) must show in the log the
// user reads, which by default leaves debug out.
TEST_F(Scheduler, FailedPushIsLoggedAsWarning) {
  fs::create_directories(root_ / ".git");
  prefs_.git_auto_sync_memory = true;
  prefs_.memory_auto_push_freq = "every_15m";
  s_.memory_repo.push = [](std::string_view) -> Status {
    return std::unexpected(CoreError::io("remote rejected"));
  };
  core_ = std::make_unique<SchedulerCore>(
      core::HomeLayout(root_), s_, shell_, [this] { return prefs_; },
      [](std::function<void()> job) { job(); });
  // Keeps the last 16 records with their levels. The logger lets every level through, so a failure
  // logged too low would be caught here with its real level instead of vanishing.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  const auto previous = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>("scheduler-test", sink);
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(logger);
  // The 15-minute period is 30 ticks, so exactly one push is tried.
  run_ticks(30);
  // The default logger is shared by the whole process, so the old one goes back before anything is
  // checked.
  spdlog::set_default_logger(previous);
  std::vector<spdlog::level::level_enum> levels;
  for (const auto& line : sink->last_raw()) {
    const std::string_view text(line.payload.data(), line.payload.size());
    if (text.find("remote rejected") != std::string_view::npos) {
      levels.push_back(line.level);
    }
  }
  EXPECT_EQ(levels, (std::vector{spdlog::level::warn}));
}

// The scheduled push publishes the portable memory and never the bearer token, the
// certificates or the databases of the home.
TEST(ScheduledPush, PublishesThePortableMemoryOnly) {
  testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path remote = dir.path() / "remote.git";
  fs::create_directories(home / "skills");
  fs::create_directories(home / "certs");
  // Git needs a name and an email to commit. With HOME moved to the temporary folder it reads them
  // from here and not from the user's own settings.
  std::ofstream(dir.path() / ".gitconfig") << "[user]\n\tname = t\n\temail = t@e\n";
  const char* old_home = std::getenv("HOME");
  // Copied before HOME is changed, because the pointer from getenv may not stay valid after
  // setenv.
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", dir.path().c_str(), 1);
  // Runs git with only PATH and HOME taken from the environment, and with prompts off so that it
  // fails rather than waits for input.
  auto git = [](std::vector<std::string> args) {
    platform::ProcessRequest req;
    req.argv = {"git"};
    req.argv.insert(req.argv.end(), args.begin(), args.end());
    req.inherit_env = {"PATH", "HOME"};
    req.extra_env = {{"GIT_TERMINAL_PROMPT", "0"}};
    auto out = platform::run_process(req);
    EXPECT_TRUE(out.has_value());
    return out ? *out : platform::ProcessOutput{};
  };
  ASSERT_EQ(git({"init", "-q", "-b", "main", "--bare", remote.string()}).exit_code, 0);
  ASSERT_EQ(git({"init", "-q", "-b", "main", home.string()}).exit_code, 0);
  ASSERT_EQ(git({"-C", home.string(), "remote", "add", "origin", remote.string()}).exit_code, 0);
  std::ofstream(home / "auth_token") << "secret";
  std::ofstream(home / "certs" / "server.pem") << "key";
  std::ofstream(home / "shared.db") << "db";
  std::ofstream(home / "skills" / "SKILL.md") << "# skill";

  Subsystems s;
  wire_home_subsystems(s, core::HomeLayout(home));
  const auto pushed = s.memory_repo.push("chore(memory): scheduled auto-push");
  EXPECT_TRUE(pushed.has_value()) << pushed.error().message();
  const auto tree =
      git({"--git-dir", remote.string(), "ls-tree", "-r", "--name-only", "main"}).stdout_text;
  // The test writes no .gitignore itself; it comes from the code being tested. The token, the
  // certificate and the database must be missing from the remote's tree.
  EXPECT_EQ(tree, ".gitignore\nskills/SKILL.md\n");
  EXPECT_EQ(git({"--git-dir", remote.string(), "log", "-1", "--format=%s", "main"}).stdout_text,
            "chore(memory): scheduled auto-push\n");
  if (old_home) ::setenv("HOME", saved.c_str(), 1);
}

// The real policy reads the process-wide cells, so the activity an MCP call records reaches it.
TEST_F(Scheduler, RealPolicyFollowsManualSleepAgentActivityLockAndBattery) {
  ::unsetenv("ZORV_SIMULATE_LOCK");
  ::setenv("ZORV_SIMULATE_BATTERY", "0", 1);
  Subsystems real;
  wire_home_subsystems(real, core::HomeLayout(root_));
  wire_core_subsystems(real, handles_);
  // Only the power policy and the stage recorder are real here. Unloads, chats and pushes still go
  // to the fixture's recorders.
  s_.power = real.power;
  s_.models.record_sleep_stage = real.models.record_sleep_stage;
  auto last_sleep_event = [&] {
    for (auto it = shell_.events.rbegin(); it != shell_.events.rend(); ++it) {
      if (it->first == "zorv://sleep-state") return it->second;
    }
    return json::Value();
  };

  run_ticks(1);
  EXPECT_TRUE(sleep_events().empty()) << "fresh clocks are active";
  EXPECT_EQ(unloads_.back(), (std::pair<std::uint64_t, bool>{600, false}));

  set_manual_sleep(true);
  run_ticks(1);
  EXPECT_EQ(sleep_events(), (std::vector<std::string>{"deep_sleep"}));
  EXPECT_EQ(last_sleep_event()["reason"], "Manual sleep active");
  EXPECT_EQ(last_sleep_event()["manual_sleep_forced"], true);
  EXPECT_TRUE(last_sleep_event()["gpu"].contains("gpu_present")) << "the GPU was probed";
  EXPECT_EQ(shell_.tooltips.back(),
            "Zorv \u2014 Deep Sleep (0% GPU/CPU \u00b7 Manual sleep active)");
  EXPECT_EQ(models::active_model_status().sleep_stage, "deep_sleep");
  EXPECT_EQ(unloads_.back(), (std::pair<std::uint64_t, bool>{0, true}));

  // An MCP call records agent activity in the same cell, which also ends manual sleep.
  (void)core::record_activity();
  run_ticks(1);
  EXPECT_EQ(sleep_events().back(), "active");
  EXPECT_EQ(shell_.tooltips.back(), "Zorv \u2014 Active Workspace");
  EXPECT_EQ(models::active_model_status().sleep_stage, "active");

  ::setenv("ZORV_SIMULATE_LOCK", "1", 1);
  run_ticks(1);
  EXPECT_EQ(last_sleep_event()["reason"], "Windows workstation locked (0% GPU/CPU)");
  ::unsetenv("ZORV_SIMULATE_LOCK");

  // Waking from the tray ends manual sleep.
  set_manual_sleep(true);
  run_ticks(1);
  set_manual_sleep(false);
  EXPECT_FALSE(core::manual_sleep());
  run_ticks(1);
  EXPECT_EQ(sleep_events().back(), "active");

  // On battery with the saver counted: deep sleep, and no background duties on battery.
  ::setenv("ZORV_SIMULATE_BATTERY", "1", 1);
  prefs_.pause_backfill_on_battery = true;
  const std::size_t events_before = shell_.events.size();
  run_ticks(1);
  ASSERT_EQ(shell_.events.size(), events_before + 1);
  EXPECT_EQ(last_sleep_event()["reason"], "On battery saver (0% GPU)");
  EXPECT_EQ(last_sleep_event()["on_battery"], true);
  ::unsetenv("ZORV_SIMULATE_BATTERY");
}

// The stub refuses a call that asks for the probe, so the deep-sleep event can only come from a
// second call without one, made within the same tick.
TEST_F(Scheduler, FailedGpuProbeIsRetriedWithoutIt) {
  gpu_probe_fails_ = true;
  script_.assign(1, SleepStage::DeepSleep);
  run_ticks(1);
  EXPECT_EQ(sleep_events(), (std::vector<std::string>{"deep_sleep"}));
}

// Ticks are due every 30 seconds from 0. Tick 2 starts at 30 and takes 120, so at 150 the ticks
// due at 60, 90, 120 and 150 run at once, and tick 7 keeps its place at 180. A schedule counted
// from the end of each tick would start tick 3 at 180 instead.
TEST_F(Scheduler, LoopDeliversMissedTicksBackToBack) {
  VirtualClock clock;
  CancelToken token;
  std::vector<std::chrono::seconds> starts;
  shell_.on_tick = [&] {
    starts.push_back(
        std::chrono::duration_cast<std::chrono::seconds>(clock.now_.time_since_epoch()));
    // Cancelling inside tick 7 lets that tick finish; the next wait then returns true and the loop
    // ends.
    if (core_->tick_count() == 7) token.cancel();
  };
  // Tick 2's chat import holds the loop for two minutes.
  s_.chats.sync = [&](std::optional<std::chrono::milliseconds>) {
    if (core_->tick_count() == 2) clock.advance(120s);
  };
  run_scheduler_loop(*core_, clock, token);
  EXPECT_EQ(core_->tick_count(), 7u);
  EXPECT_EQ(starts, (std::vector<std::chrono::seconds>{0s, 30s, 150s, 150s, 150s, 150s, 180s}));
}

TEST_F(Scheduler, StartupBackfillReports) {
  // With a default configuration startup still sends one report, marked as completed and skipped,
  // with nothing written.
  s_.models.read_config = [] { return models::ModelConfig{}; };
  core_->startup_work(CancelToken{});
  ASSERT_EQ(shell_.events.size(), 1u);
  EXPECT_EQ(json::write_compact(shell_.events[0].second),
            R"({"db_label":"all","vectors_written_this_run":0,"total_vectors":0,"total_chunks":0,)"
            R"("completed":true,"paused_on_battery":false,"skipped_tier0":true,"error":null})");

  shell_.events.clear();
  s_.models.read_config = [] {
    return models::ModelConfig{models::ApiModelConfig{}, std::nullopt, false};
  };
  // A model is configured now, but the battery and the loaded preference together hold the
  // back-fill back, and the report says so.
  on_battery_ = true;
  s_.prefs.load = [](const core::HomeLayout&) -> Result<ui_prefs::UiPrefs> {
    auto p = ui_prefs::default_ui_prefs();
    p.pause_backfill_on_battery = true;
    return p;
  };
  bool backfilled = false;
  s_.indexing.run_vector_backfill = [&](auto, auto, auto&) -> Status {
    backfilled = true;
    return {};
  };
  core_->startup_work(CancelToken{});
  ASSERT_EQ(shell_.events.size(), 1u);
  EXPECT_EQ(shell_.events[0].second["paused_on_battery"], true);
  EXPECT_FALSE(backfilled);
}

// Re-index first (its error dropped), then the back-fill with the configuration read once and
// the shutdown token as its stop signal; every report it gives becomes a progress event.
TEST_F(Scheduler, StartupWorkIndexesThenBackfillsWithTheSnapshot) {
  std::vector<std::string> calls;
  s_.indexing.reindex_memory_files = [&](const core::HomeLayout&) -> Status {
    calls.emplace_back("reindex");
    return fail(CoreError::io("disk gone"));
  };
  models::ApiModelConfig api;
  api.embed_model = "embed-small";
  const models::ModelConfig configured{api, std::nullopt, false};
  s_.models.read_config = [&] {
    calls.emplace_back("config");
    return configured;
  };
  CancelToken shutdown;
  s_.indexing.run_vector_backfill =
      [&](const models::ModelConfig& config, CancelToken token,
          const std::function<void(json::Value)>& progress) -> Status {
    calls.emplace_back("backfill");
    EXPECT_EQ(config, configured);
    EXPECT_FALSE(token.stop_token().stop_requested());
    // Cancelled through the outer token and seen through the one passed in, so both have to share
    // one state.
    shutdown.cancel();
    EXPECT_TRUE(token.stop_token().stop_requested());
    json::Value batch = json::Value::object();
    batch["db_label"] = "shared.db";
    progress(batch);
    progress(json::Value::object());
    // The failure adds no event of its own: the two reports above remain the only ones.
    return fail(CoreError::io("embedding failed"));
  };
  core_->startup_work(shutdown);
  EXPECT_EQ(calls, (std::vector<std::string>{"reindex", "config", "backfill"}));
  ASSERT_EQ(shell_.events.size(), 2u);
  EXPECT_EQ(shell_.events[0].first, "zorv://vector-progress");
  EXPECT_EQ(shell_.events[0].second["db_label"], "shared.db");
}

}  // namespace
}  // namespace zorv::desktop
