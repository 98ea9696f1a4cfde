/*
 * Decides on every tick how far the program should sleep and which periodic duties are due. The
 * tick counter is the only measure of time here: each duty runs when the counter divides by its
 * period, and the loop supplies the pace. A tick first gets the sleep verdict, then unloads
 * models, publishes a changed stage, and runs maintenance, chat import, learning and git pushes as
 * stage and power allow. Failures of guarded calls become error values, so that one failing duty
 * does not cost the others their turn.
 */
#include "scheduler.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "backfill/vector_backfill.hpp"

namespace zorv::desktop {

namespace {

namespace fs = std::filesystem;

// Fills a report for a back-fill that did not run, so the page gets the same record shape as from
// a real one.
json::Value vector_progress(bool completed, bool paused_on_battery, bool skipped_tier0) {
  backfill::VectorBackfillReport report;
  report.db_label = "all";
  report.completed = completed;
  report.paused_on_battery = paused_on_battery;
  report.skipped_tier0 = skipped_tier0;
  return backfill::vector_backfill_report_json(report);
}

// `f` must return a Result or Status, since the catch branches convert an unexpected CoreError to
// its return type.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    return std::unexpected(CoreError::io(e.what()));
  } catch (...) {
    return std::unexpected(CoreError::io("unknown failure"));
  }
}

}  // namespace

std::uint64_t idle_threshold_secs(std::uint64_t model_idle_unload_secs) {
  return std::max(model_idle_unload_secs, kMinIdleSecs);
}

// Four times the idle threshold, but at least kMinDeepSecs: 60 gives 240 and is raised to 1200,
// while 600 gives 2400. The division test makes a huge value saturate instead of wrapping to a
// small one.
std::uint64_t deep_threshold_secs(std::uint64_t idle_threshold) {
  const std::uint64_t four = idle_threshold > UINT64_MAX / 4 ? UINT64_MAX : idle_threshold * 4;
  return std::max(four, kMinDeepSecs);
}

// Counted in ticks of 30 seconds: 2880 ticks make 24 hours, and 30 ticks make 15 minutes. A change
// of kTickInterval would shift all of these periods.
std::optional<std::uint64_t> push_period_ticks(std::string_view freq) {
  if (freq == "daily") return 2880;
  if (freq == "hourly") return 120;
  if (freq == "every_6h") return 720;
  if (freq == "every_15m") return 30;
  return std::nullopt;
}

std::string stage_tooltip(const SleepStatus& status) {
  switch (status.stage) {
    case SleepStage::Active:
      return "Zorv \u2014 Active Workspace";
    case SleepStage::LightSleep:
      return fmt::format("Zorv \u2014 Light Sleep (0% GPU \u00b7 {})", status.reason);
    case SleepStage::DeepSleep:
      return fmt::format("Zorv \u2014 Deep Sleep (0% GPU/CPU \u00b7 {})", status.reason);
  }
  return {};
}

SchedulerCore::SchedulerCore(core::HomeLayout home, const Subsystems& subsystems,
                             SchedulerShell& shell, ReadPrefs read_prefs, SpawnJob spawn_job)
    : home_(std::move(home)),
      subsystems_(subsystems),
      shell_(shell),
      read_prefs_(std::move(read_prefs)),
      spawn_job_(std::move(spawn_job)) {}

void SchedulerCore::startup_work(const CancelToken& token) {
  if (auto indexed = guarded([&] { return subsystems_.indexing.reindex_memory_files(home_); })) {
    spdlog::info("Memory files indexed");
  } else {
    spdlog::warn("Memory file indexing failed: {}", indexed.error().message());
  }
  const models::ModelConfig snapshot = subsystems_.models.read_config();
  auto prefs = subsystems_.prefs.load(home_);
  // Unreadable preferences fall back to the defaults, so the power check below still has a record
  // to work from.
  const ui_prefs::UiPrefs p = prefs ? *prefs : ui_prefs::default_ui_prefs();
  const PowerStatus power = subsystems_.power.status(p);
  // This mode needs no back-fill pass, so it is reported as completed and skipped, even on
  // battery.
  if (std::holds_alternative<models::InstantLight>(snapshot.mode)) {
    shell_.emit_event("zorv://vector-progress", vector_progress(true, false, true));
    return;
  }
  if (power.pause_backfill_now) {
    shell_.emit_event("zorv://vector-progress", vector_progress(false, true, false));
    return;
  }
  (void)guarded([&] {
    return subsystems_.indexing.run_vector_backfill(snapshot, token, [this](json::Value report) {
      shell_.emit_event("zorv://vector-progress", report);
    });
  });
}

void SchedulerCore::tick() {
  ++ticks_;
  shell_.sync_window_visibility();
  const ui_prefs::UiPrefs prefs = read_prefs_();
  const PowerStatus power = subsystems_.power.status(prefs);
  const std::uint64_t idle = idle_threshold_secs(power.model_idle_unload_secs);
  const std::uint64_t deep = deep_threshold_secs(idle);

  // Tries with the GPU probe first and repeats without it on failure, so a failing probe alone
  // does not cost the tick its verdict.
  auto evaluated = guarded([&] {
    return subsystems_.power.evaluate_sleep_state(idle, deep, prefs.pause_backfill_on_battery,
                                                  true);
  });
  if (!evaluated) {
    evaluated = guarded([&] {
      return subsystems_.power.evaluate_sleep_state(idle, deep, prefs.pause_backfill_on_battery,
                                                    false);
    });
  }
  if (!evaluated) {
    spdlog::debug("sleep evaluation failed: {}", evaluated.error().message());
    // Without a verdict the rest of the tick is skipped, but the tick stays counted, so a duty due
    // now waits for its next multiple.
    return;
  }
  const SleepStatus& status = *evaluated;

  if (status.unload_gpu_models) {
    subsystems_.models.unload_idle(0, true);
  } else {
    subsystems_.models.unload_idle(power.model_idle_unload_secs, false);
  }

  // Only a change is published. last_stage_ starts as Active, so a first verdict of Active sends
  // nothing.
  if (status.stage != last_stage_) {
    last_stage_ = status.stage;
    // Leaving deep sleep arms the maintenance pass again for the next deep sleep.
    if (status.stage != SleepStage::DeepSleep) deep_maintenance_done_ = false;
    subsystems_.models.record_sleep_stage(policy::sleep_stage_name(status.stage));
    shell_.emit_event("zorv://sleep-state", to_json(status));
    shell_.set_tray_tooltip(stage_tooltip(status));
  }

  if (status.stage == SleepStage::DeepSleep && !deep_maintenance_done_) {
    // Set before the call, so a failed pass is not repeated on each tick of the same deep sleep.
    deep_maintenance_done_ = true;
    (void)guarded([&] { return subsystems_.storage.run_idle_maintenance(); });
  }

  // At 30 seconds a tick this is once a minute when active and every three minutes in light sleep;
  // deep sleep imports nothing.
  if ((status.stage == SleepStage::Active && ticks_ % kActiveChatEvery == 0) ||
      (status.stage == SleepStage::LightSleep && ticks_ % kLightChatEvery == 0)) {
    subsystems_.chats.sync(kSchedulerChatBudget);
  }

  const bool background_allowed = !power.on_battery && status.stage != SleepStage::DeepSleep;
  if (!background_allowed) return;
  if (ticks_ % kAutoEvolutionEvery == 0) subsystems_.learning.run_auto_evolution();

  if (prefs.git_auto_sync_memory) {
    const auto period = push_period_ticks(prefs.memory_auto_push_freq);
    std::error_code ec;
    // The error_code overload reports a file system error as false instead of throwing out of the
    // tick.
    if (period && ticks_ % *period == 0 && fs::exists(home_.root() / ".git", ec)) {
      start_push(memory_push_running_, subsystems_.memory_repo.push,
                 "chore(memory): scheduled auto-push");
    }
  }
  if (prefs.skills_auto_sync_push) {
    const auto period = push_period_ticks(prefs.skills_auto_push_freq);
    if (period && ticks_ % *period == 0) {
      start_push(skills_push_running_, subsystems_.skills.push_repo,
                 "chore(skills): scheduled auto-push");
    }
  }
}

// A push runs beside the ticks; a push still running when the next one is due makes that one
// wait for the following period instead of stacking git processes.
void SchedulerCore::start_push(const std::shared_ptr<std::atomic<bool>>& running,
                               const GitPush& push, std::string message) {
  // The exchange tests and claims the flag in one step, so two callers cannot both start a push.
  if (running->exchange(true)) return;
  // The flag's shared_ptr and the push function are captured by value, so the job does not depend
  // on the SchedulerCore still existing.
  spawn_job_([running, push, message = std::move(message)] {
    auto outcome = guarded([&] { return push(message); });
    if (!outcome) spdlog::warn("scheduled push failed: {}", outcome.error().message());
    // Reached after a failed push too, because guarded() catches its exceptions; otherwise the
    // flag would block every later push.
    running->store(false);
  });
}

void run_scheduler_loop(SchedulerCore& core, SchedulerClock& clock, const CancelToken& token) {
  const auto start = clock.now();
  std::uint64_t delivered = 0;
  for (;;) {
    // Computed from the start rather than from the last tick, so the time ticks take does not add
    // up as drift.
    const auto due = start + kTickInterval * delivered;
    if (clock.wait_until(due, token)) return;
    ++delivered;
    try {
      core.tick();
    } catch (const std::exception& e) {
      spdlog::debug("scheduler tick failed: {}", e.what());
    }
  }
}

}  // namespace zorv::desktop
