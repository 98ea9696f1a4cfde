#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <QString>

#include "commands/frame.hpp"
#include "desktop_state.hpp"
#include "held_page_events.hpp"
#include "platform/process.hpp"
#include "platform/process_cpu.hpp"
#include "runtime.hpp"
#include "scheduler.hpp"
#include "ui_bridge.hpp"

class QTimer;

namespace zorv::desktop {

class MainWindow;
class PageBridge;
class Tray;

// The window, tray, page channel and background tasks of one running program. The members are
// kept by concern: the page channel and window visibility here (desktop_app.cpp), the tray's
// menu (tray_menu.cpp), the start of the window and its services (desktop_app_setup.cpp).
class DesktopApp final : public WebviewPort, public SchedulerShell {
 public:
  DesktopApp(DesktopState& state, AsyncRuntime& runtime);
  ~DesktopApp() override;

  // `software_gl`: a software rasteriser draws the window (allow_webgl_on_software_gl).
  Status setup_app(bool hidden_tray, bool software_gl);
  // Shuts down in order and leaves the event loop with code 0 (tray Quit, SIGINT, SIGTERM).
  void request_exit_after_shutdown();

  // --- events to the page (any thread)
  void emit_event(std::string_view event, const json::Value& payload) override;

  // --- window visibility
  void show_main_window();
  void hide_main_window();
  bool sync_window_visibility() override;
  void set_tray_tooltip(const std::string& text) override;

  // --- UI bridge
  // Each command waits for the page on the blocking pool, never on the bridge's threads.
  ui_bridge::UiCommandExecutor bridge_executor();
  // Any thread; queued to the window in call order, before the command's own delivery.
  void page_work(bool begin);
  bool focus_main_window() override;
  void record_ui_activity_now() override;
  Status emit_to_page(std::string_view event, const json::Value& payload) override;
  UiWindowState main_window_state() override;

 private:
  // Records what the window system reports: the sleep policy's visibility cell, use of the
  // program when the window is visible, and the page's event.
  void note_window_visibility(bool visible);

  // Main thread. A frozen page gets nothing until it runs again (the held events then go in
  // order); a command of the UI bridge wakes it.
  void deliver_to_page(std::string name, std::string text);
  void release_held_events();

  // While the window is in sight, the program's own CPU share (with its web-engine helpers)
  // every kLoadPeriod for the page's frame-rate line; nothing while it is out of sight, hidden,
  // minimised or covered by other windows (its page hidden).
  static constexpr int kLoadPeriodMs = 2000;
  void start_load_meter();

  // The window with its hooks into this program, and the tray.
  void create_window(bool software_gl);
  void create_tray();
  // The scheduler's thread: its start-up work, then its loop until the shutdown.
  void start_scheduler();

  template <class F>
  void on_gui(F&& f);

  void on_page_invoke(const QString& call_id, const QString& name, const QString& args_json);
  void on_page_event(const QString& name, const QString& payload_json);
  void on_tray_menu_event(const std::string& id);

  DesktopState& state_;
  AsyncRuntime& runtime_;
  CommandDispatcher dispatcher_;
  PageBridge* bridge_ = nullptr;
  MainWindow* window_ = nullptr;
  Tray* tray_ = nullptr;
  HeldPageEvents held_events_;  // main thread
  QTimer* load_timer_ = nullptr;
  platform::ProcessCpuMeter load_meter_{platform::current_pid()};  // one sample at a time
  std::atomic<bool> load_sampling_{false};
  std::unique_ptr<SteadySchedulerClock> clock_;
  std::unique_ptr<SchedulerCore> scheduler_;
  std::thread scheduler_thread_;
};

}  // namespace zorv::desktop
