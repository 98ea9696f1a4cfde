#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "cancel_token.hpp"
#include "core/home_layout.hpp"
#include "projects/indexing_progress.hpp"
#include "subsystems.hpp"
#include "ui_bridge.hpp"
#include "ui_prefs/ui_prefs.hpp"

namespace zorv::desktop {

// The shared preferences record; commands replace it, readers copy it out.
class SharedUiPrefs {
 public:
  explicit SharedUiPrefs(ui_prefs::UiPrefs prefs) : prefs_(std::move(prefs)) {}
  [[nodiscard]] ui_prefs::UiPrefs read() const {
    std::shared_lock lock(mutex_);
    return prefs_;
  }
  void replace(ui_prefs::UiPrefs prefs) {
    std::unique_lock lock(mutex_);
    prefs_ = std::move(prefs);
  }

 private:
  // Guards prefs_; every method may be called from any thread.
  mutable std::shared_mutex mutex_;
  ui_prefs::UiPrefs prefs_;
};

// Runs the shutdown steps for whoever asks first. A later caller waits for that run to end,
// so that nobody exits the process in the middle of the checkpoints.
class ShutdownOnce {
 public:
  // True for the caller that ran `steps`.
  bool run(const std::function<void()>& steps);
  [[nodiscard]] bool started() const noexcept { return started_.load(); }

 private:
  std::atomic<bool> started_{false};
  // Guards done_; run may be called from any thread.
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
};

// The desktop side's one shared record, built at start-up and alive until the process ends.
// `subsystems` reaches the application state, the HTTPS server control and the telemetry
// bridge of the other subsystems.
struct DesktopState {
  DesktopState(core::HomeLayout home_in, Subsystems subsystems_in, ui_prefs::UiPrefs prefs)
      : home(std::move(home_in)),
        subsystems(std::move(subsystems_in)),
        ui_prefs(std::make_shared<SharedUiPrefs>(std::move(prefs))) {}

  core::HomeLayout home;
  Subsystems subsystems;
  std::shared_ptr<SharedUiPrefs> ui_prefs;
  CancelToken shutdown_token;
  std::shared_ptr<PendingUiReplies> pending_ui_replies = std::make_shared<PendingUiReplies>();
  // Guards download_cancels; the other members are set at start-up or are thread-safe themselves.
  std::mutex download_cancels_mutex;
  std::map<std::string, CancelToken> download_cancels;
  ShutdownOnce shutdown;
  // The pause and stop flags of the project scan the window starts.
  std::shared_ptr<projects::ScanControl> scan_control = std::make_shared<projects::ScanControl>();
};

// Stops everything the program started and checkpoints the databases, once per process.
void shutdown_services(DesktopState& state);

}  // namespace zorv::desktop
