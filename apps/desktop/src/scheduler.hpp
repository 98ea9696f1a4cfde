#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cancel_token.hpp"
#include "core/home_layout.hpp"
#include "core/ids.hpp"
#include "subsystems.hpp"
#include "ui_prefs/ui_prefs.hpp"
#include "util/json.hpp"

namespace zorv::desktop {

inline constexpr std::chrono::seconds kTickInterval{30};
inline constexpr std::chrono::milliseconds kSchedulerChatBudget{1500};
inline constexpr std::uint64_t kMinIdleSecs = 60;
inline constexpr std::uint64_t kMinDeepSecs = 1200;
inline constexpr std::uint64_t kAutoEvolutionEvery = 30;
inline constexpr std::uint64_t kActiveChatEvery = 2;
inline constexpr std::uint64_t kLightChatEvery = 6;

std::uint64_t idle_threshold_secs(std::uint64_t model_idle_unload_secs);
std::uint64_t deep_threshold_secs(std::uint64_t idle_threshold);
// Ticks between scheduled pushes; nullopt for "manual" and any unknown text.
std::optional<std::uint64_t> push_period_ticks(std::string_view freq);
std::string stage_tooltip(const SleepStatus& status);

// What a tick needs of the window, the page and the tray.
class SchedulerShell {
 public:
  virtual ~SchedulerShell() = default;
  virtual bool sync_window_visibility() = 0;
  virtual void emit_event(std::string_view event, const json::Value& payload) = 0;
  virtual void set_tray_tooltip(const std::string& text) = 0;
};

// The scheduler's duties, one tick at a time; time comes from the loop that drives it.
class SchedulerCore {
 public:
  using ReadPrefs = std::function<ui_prefs::UiPrefs()>;
  // Starts a job off the tick (the git pushes).
  using SpawnJob = std::function<void(std::function<void()>)>;

  SchedulerCore(core::HomeLayout home, const Subsystems& subsystems, SchedulerShell& shell,
                ReadPrefs read_prefs, SpawnJob spawn_job);

  // Once before the first tick: re-index, model configuration snapshot, vector back-fill.
  void startup_work(const CancelToken& token);
  void tick();

  [[nodiscard]] std::uint64_t tick_count() const noexcept { return ticks_; }
  [[nodiscard]] SleepStage last_stage() const noexcept { return last_stage_; }

 private:
  void start_push(const std::shared_ptr<std::atomic<bool>>& running, const GitPush& push,
                  std::string message);

  core::HomeLayout home_;
  const Subsystems& subsystems_;
  SchedulerShell& shell_;
  ReadPrefs read_prefs_;
  SpawnJob spawn_job_;
  std::uint64_t ticks_ = 0;
  SleepStage last_stage_ = SleepStage::Active;
  bool deep_maintenance_done_ = false;
  std::shared_ptr<std::atomic<bool>> memory_push_running_ = std::make_shared<std::atomic<bool>>();
  std::shared_ptr<std::atomic<bool>> skills_push_running_ = std::make_shared<std::atomic<bool>>();
};

// The loop's notion of time, injected so that tests run it on a virtual clock.
class SchedulerClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~SchedulerClock() = default;
  virtual time_point now() = 0;
  // Waits until `deadline` (at once when it has passed); true when `token` was cancelled.
  virtual bool wait_until(time_point deadline, const CancelToken& token) = 0;
};

class SteadySchedulerClock final : public SchedulerClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  bool wait_until(time_point deadline, const CancelToken& token) override {
    return token.wait_until(deadline);
  }
};

// Ticks every kTickInterval from the start, the first at once; ticks that fell due while a
// tick ran are delivered one after another. Ends when `token` is cancelled.
void run_scheduler_loop(SchedulerCore& core, SchedulerClock& clock, const CancelToken& token);

}  // namespace zorv::desktop
