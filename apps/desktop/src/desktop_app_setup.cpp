/*
 * Builds the running program in a fixed order: page bridge and window, tray, telemetry emitter, UI
 * bridge server, load meter and finally the scheduler on its own thread. The later parts use the
 * earlier ones, through pointers that stay null until their step has run. Window and tray hooks
 * lead back into DesktopApp, which records visibility and sends events to the page. Failures of
 * optional parts are logged and start-up goes on.
 */
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>
#include <QApplication>
#include <QSystemTrayIcon>

#include "desktop_app.hpp"
#include "main_window.hpp"
#include "tray.hpp"

namespace zorv::desktop {

// Must run on the GUI thread with the QApplication in place, since it creates widgets and uses
// qApp. The window comes first because the steps below show it, hide it or read its state.
Status DesktopApp::setup_app(bool hidden_tray, bool software_gl) {
  create_window(software_gl);

  // 1. tray; a desktop without a tray host is no reason to stop.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    // The way to stop that needs no tray, for a user told elsewhere of the tray's Quit.
    spdlog::warn(
        "System tray is unavailable; running without a tray icon: stop the program with Ctrl-C "
        "or SIGTERM");
  }
  create_tray();

  // 2-4. telemetry emitter, UI bridge server.
  state_.subsystems.telemetry.start_emitter(
      state_.home, state_.shutdown_token, [prefs = state_.ui_prefs] { return prefs->read(); },
      [this](std::string_view event, const json::Value& payload) { emit_event(event, payload); });
  // The window's flags are the ones Qt reported on the GUI thread: read without the page, they
  // answer while it is too busy to.
  auto window_reader = [this] { return main_window_state(); };
  // A server that fails to start is only logged, so the window still opens without it.
  if (auto bridge =
          state_.subsystems.ui_bridge.start(state_.home, bridge_executor(), window_reader);
      !bridge) {
    spdlog::warn("Failed to start UI bridge server: {}", bridge.error().message());
  }

  // 5. window
  if (hidden_tray) {
    // Goes through hide_main_window, although the window has not been shown yet, so that the
    // recorded visibility becomes false as well.
    hide_main_window();
  } else {
    window_->show();
  }

  start_load_meter();

  // 6. scheduler
  start_scheduler();
  return {};
}

void DesktopApp::create_window(bool software_gl) {
  // Created before the window, whose constructor takes it. From here on emit_event no longer drops
  // events, and page calls and page events reach this object through the two callbacks.
  bridge_ = new PageBridge(
      [this](const QString& id, const QString& name, const QString& args) {
        on_page_invoke(id, name, args);
      },
      [this](const QString& name, const QString& payload) { on_page_event(name, payload); }, qApp);
  window_ = new MainWindow(bridge_,
                           MainWindow::Hooks{
                               .on_close_hidden = [this] { note_window_visibility(false); },
                               .on_close_minimized =
                                   [this] {
                                     spdlog::info(
                                         "No system tray: the closed window was minimised; "
                                         "start zorv-desktop again to bring it back, or "
                                         "choose Quit Zorv to end the program");
                                     note_window_visibility(false);
                                   },
                               .on_page_resumed = [this] { release_held_events(); },
                               .on_focus_gained = [this] { note_window_visibility(true); },
                               .on_files_dropped =
                                   [this](std::vector<std::string> paths) {
                                     json::Value p = json::Value::object();
                                     p["paths"] = std::move(paths);
                                     emit_event("zorv://file-drop", p);
                                   },
                           },
                           software_gl);
}

void DesktopApp::create_tray() {
  tray_ = new Tray(Tray::Handlers{
                       .on_menu_item = [this](const std::string& id) { on_tray_menu_event(id); },
                       .on_left_click = [this] { show_main_window(); },
                   },
                   qApp);
}

void DesktopApp::start_scheduler() {
  // Clock and scheduler are members, not locals, because the thread below uses them by reference
  // until its loop ends; the destructor joins that thread before they are destroyed.
  clock_ = std::make_unique<SteadySchedulerClock>();
  scheduler_ = std::make_unique<SchedulerCore>(
      state_.home, state_.subsystems, *this, [prefs = state_.ui_prefs] { return prefs->read(); },
      [this](std::function<void()> job) { runtime_.post_blocking(std::move(job)); });
  // The start-up work runs on this thread too, ahead of the loop, so it does not delay the window
  // and no scheduled round starts before it is done.
  scheduler_thread_ = std::thread([this] {
    scheduler_->startup_work(state_.shutdown_token);
    run_scheduler_loop(*scheduler_, *clock_, state_.shutdown_token);
  });
}

}  // namespace zorv::desktop
