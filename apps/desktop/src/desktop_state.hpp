#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>

#include "cancel_token.hpp"
#include "core/home_layout.hpp"
#include "core_wiring.hpp"
#include "projects/indexing_progress.hpp"
#include "subsystems.hpp"
#include "ui_bridge.hpp"
#include "ui_prefs/ui_prefs.hpp"

namespace zorv::desktop {

class AsyncRuntime;

// The shared preferences record; commands change it, readers copy it out.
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
  // Runs `change` on the live record with the write lock held until it returns, so that a
  // change that normalises and stores the record is never interleaved with another writer's:
  // two commands changing different fields both keep their field. Answers what `change` does.
  template <class F>
  decltype(auto) update(F&& change) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(change)(prefs_);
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

// What the window commands need of the window itself. Without a window (tests, start-up
// before the window exists) visibility is the recorded flag and show and hide do nothing.
struct WindowPort {
  // Reads whether the main window is visible and not minimised; when that differs from the
  // recorded flag, records it and sends "zorv://window-visibility". Answers the visibility.
  std::function<bool()> sync_window_visibility;
  std::function<void()> show;
  std::function<void()> hide;
};

// Sends a `zorv://` event with its payload to the page; callable from any thread.
using EventSink = std::function<void(std::string_view event, const json::Value& payload)>;

// The desktop side's one shared record, built at start-up once the core exists and alive until
// the process ends. `core` is the one handle to the core (service context and MCP side, the
// HTTPS server's control, the telemetry bridge, the window's visibility cell), which the window
// commands call directly; `subsystems` holds the ports the shell's start-up, scheduled duties,
// tray, shutdown and health check call.
struct DesktopState {
  // `core_in` must not be null: there is no desktop without its core.
  DesktopState(core::HomeLayout home_in, Subsystems subsystems_in, ui_prefs::UiPrefs prefs,
               std::shared_ptr<CoreHandles> core_in)
      : home(std::move(home_in)),
        subsystems(std::move(subsystems_in)),
        core(std::move(core_in)),
        ui_prefs(std::make_shared<SharedUiPrefs>(std::move(prefs))) {
    if (!core) throw std::invalid_argument("a desktop needs its core");
  }

  core::HomeLayout home;
  Subsystems subsystems;
  // Never null.
  const std::shared_ptr<CoreHandles> core;
  // Set by the window before the first command runs; each entry may be empty.
  WindowPort window;
  EventSink events;
  // The run time whose blocking pool runs the commands and the work they leave running;
  // null only in tests that start no background work.
  AsyncRuntime* runtime = nullptr;
  std::shared_ptr<SharedUiPrefs> ui_prefs;
  CancelToken shutdown_token;
  std::shared_ptr<PendingUiReplies> pending_ui_replies = std::make_shared<PendingUiReplies>();
  // Guards download_cancels; the other members are set at start-up or are thread-safe themselves.
  std::mutex download_cancels_mutex;
  std::map<std::string, CancelToken> download_cancels;
  ShutdownOnce shutdown;
  // The pause and stop flags of the project scan the window started last: each start makes new
  // ones, so that a pause or stop sent to an earlier scan cannot reach it.
  std::atomic<std::shared_ptr<projects::ScanControl>> scan_control{
      std::make_shared<projects::ScanControl>()};
  // Claimed (test-and-set) by the start of a window scan before it spawns anything, released
  // when that scan ends: two starts at once start one scan.
  std::atomic<bool> scan_running{false};
  // A software rasteriser draws the window: the graphics recommended are the lightest.
  std::atomic<bool> software_renderer{false};

  // The event sink and window entries, each a no-op (visibility: the recorded flag) when unset.
  void send_event(std::string_view event, const json::Value& payload) const {
    if (events) events(event, payload);
  }
  bool sync_window_visibility() const {
    if (window.sync_window_visibility) return window.sync_window_visibility();
    return recorded_window_visibility();
  }
  // The window's visibility as last recorded for the sleep policy.
  bool recorded_window_visibility() const { return core->window_visibility.visible(); }
};

// Stops everything the program started and checkpoints the databases, once per process.
void shutdown_services(DesktopState& state);

}  // namespace zorv::desktop
