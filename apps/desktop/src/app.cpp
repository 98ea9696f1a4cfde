#include "app.hpp"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <spdlog/spdlog.h>
#include <QApplication>
#include <QJsonDocument>
#include <QMetaObject>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWebEnginePage>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "command_line.hpp"
#include "commands/frame.hpp"
#include "core/desktop_lock.hpp"
#include "core_wiring.hpp"
#include "desktop_state.hpp"
#include "held_page_events.hpp"
#include "instance_handover.hpp"
#include "logging.hpp"
#include "main_window.hpp"
#include "media/media_digest.hpp"
#include "page_assets.hpp"
#include "platform/process.hpp"
#include "platform/process_cpu.hpp"
#include "policy/power_policy.hpp"
#include "runtime.hpp"
#include "scheduler.hpp"
#include "tray.hpp"
#include "webview_runtime.hpp"

namespace zorv::desktop {

namespace {

constexpr int kFatalExit = 101;
constexpr const char* kRemoteDebuggingEnv = "QTWEBENGINE_REMOTE_DEBUGGING";

[[noreturn]] void fatal(std::string_view message, const CoreError& error) {
  // The display form: it says what failed and where (a path, a parse position).
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(message.size()), message.data(),
               error.message().c_str());
  std::fflush(stderr);
  // The run time's threads are up from the start: no static destructor may race them.
  std::_Exit(kFatalExit);
}

// SIGINT and SIGTERM, caught from before the HTTPS server serves until the process ends. A
// signal that comes while start-up still runs is remembered; start-up then stops in order
// (or the handler given later runs at once).
class StopSignals {
 public:
  explicit StopSignals(boost::asio::io_context& io) : set_(io) {
    boost::system::error_code ec;
    set_.add(SIGINT, ec);
    if (ec) spdlog::warn("Ctrl-C handling is unavailable: {}", ec.message());
    set_.add(SIGTERM, ec);
    if (ec) spdlog::warn("SIGTERM handling is unavailable: {}", ec.message());
    set_.async_wait([this](const boost::system::error_code& error, int) {
      if (error) return;
      std::function<void()> handler;
      {
        std::lock_guard lock(mutex_);
        requested_ = true;
        handler = on_stop_;
      }
      if (handler) handler();
    });
  }

  [[nodiscard]] bool requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
  }

  // `handler` runs at the first signal, or now when one has come already.
  void on_stop(std::function<void()> handler) {
    {
      std::lock_guard lock(mutex_);
      if (!requested_) {
        on_stop_ = std::move(handler);
        return;
      }
    }
    handler();
  }

 private:
  boost::asio::signal_set set_;
  mutable std::mutex mutex_;
  bool requested_ = false;
  std::function<void()> on_stop_;
};

QString to_qstring(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

json::Value visibility_payload(bool visible) {
  json::Value v = json::Value::object();
  v["visible"] = visible;
  return v;
}

// The window, tray, page channel and background tasks of one running program.
class DesktopApp final : public WebviewPort, public SchedulerShell {
 public:
  DesktopApp(DesktopState& state, AsyncRuntime& runtime)
      : state_(state), runtime_(runtime), dispatcher_([&runtime](std::function<void()> job) {
          runtime.post_blocking(std::move(job));
        }) {
    state_.runtime = &runtime;
    state_.events = [this](std::string_view event, const json::Value& payload) {
      emit_event(event, payload);
    };
    state_.window.sync_window_visibility = [this] {
      return window_ != nullptr ? sync_window_visibility()
                                : state_.core->window_visibility.visible();
    };
    state_.window.show = [this] {
      if (window_ != nullptr) show_main_window();
    };
    state_.window.hide = [this] {
      if (window_ != nullptr) hide_main_window();
    };
    register_commands(dispatcher_, state_);
  }

  ~DesktopApp() override {
    if (scheduler_thread_.joinable()) scheduler_thread_.join();
  }

  // `software_gl`: a software rasteriser draws the window (allow_webgl_on_software_gl).
  Status setup_app(bool hidden_tray, bool software_gl);
  // Shuts down in order and leaves the event loop with code 0 (tray Quit, SIGINT, SIGTERM).
  void request_exit_after_shutdown();

  // --- events to the page (any thread)
  void emit_event(std::string_view event, const json::Value& payload) override {
    if (bridge_ == nullptr) return;  // no page yet
    QMetaObject::invokeMethod(
        bridge_,
        [this, name = std::string(event), text = json::write_compact(payload)]() mutable {
          deliver_to_page(std::move(name), std::move(text));
        },
        Qt::QueuedConnection);
  }

  // --- window visibility
  void show_main_window() {
    set_window_visible(*state_.core, true);
    on_gui([this] {
      window_->show();
      if (window_->isMinimized()) window_->showNormal();
      // Left on another virtual desktop, the window is first brought to the user's: a window
      // manager may refuse to activate it there.
      window_->move_to_current_desktop();
      window_->raise();
      window_->activateWindow();
    });
    emit_event("zorv://window-visibility", visibility_payload(true));
  }

  void hide_main_window() {
    set_window_visible(*state_.core, false);
    on_gui([this] { window_->hide(); });
    emit_event("zorv://window-visibility", visibility_payload(false));
  }

  bool sync_window_visibility() override {
    const bool visible = window_->shown() && !window_->minimized();
    const bool recorded = state_.core->window_visibility.visible();
    if (visible == recorded) return recorded;
    note_window_visibility(visible);
    return visible;
  }

  void set_tray_tooltip(const std::string& text) override {
    if (!tray_) return;
    const QString t = to_qstring(text);
    on_gui([this, t] { tray_->set_tooltip(t); });
  }

  // --- UI bridge
  // Each command waits for the page on the blocking pool, never on the bridge's threads.
  ui_bridge::UiCommandExecutor bridge_executor() {
    return [this](ui_bridge::UiCommandEnvelope envelope,
                  std::function<void(ui_bridge::UiResponse)> done) {
      runtime_.post_blocking([this, envelope = std::move(envelope), done = std::move(done)] {
        // The page stays awake from before the command reaches it until its answer is in or
        // the wait for it is over, however long that takes.
        page_work(true);
        const json::Value answer =
            execute_in_webview(*this, *state_.pending_ui_replies, ui_bridge::to_json(envelope));
        page_work(false);
        auto decoded = ui_bridge::decode_response(answer);
        if (decoded) return done(std::move(*decoded));
        // The page's answers are checked when they arrive; this is only a safety net.
        done(ui_bridge::UiResponse::error(envelope.request_id, "webview_channel_closed",
                                          "WebView UI bridge response channel closed unexpectedly.",
                                          "Restart zorv-desktop.exe.", 0));
      });
    };
  }
  // Any thread; queued to the window in call order, before the command's own delivery.
  void page_work(bool begin) {
    if (bridge_ == nullptr) return;
    QMetaObject::invokeMethod(
        bridge_,
        [this, begin] {
          if (window_ == nullptr) return;
          if (begin) {
            window_->begin_page_work();
          } else {
            window_->end_page_work();
          }
        },
        Qt::QueuedConnection);
  }
  bool focus_main_window() override {
    show_main_window();
    return true;
  }
  void record_ui_activity_now() override { (void)policy::record_ui_activity_now(); }
  Status emit_to_page(std::string_view event, const json::Value& payload) override {
    if (window_ == nullptr) return fail(CoreError::internal("main window does not exist"));
    // Delivered on the main thread, where a frozen page is woken for it first.
    emit_event(event, payload);
    return {};
  }
  UiWindowState main_window_state() override {
    UiWindowState s;
    s.visible = window_->shown();
    s.focused = window_->focused();
    s.minimized = window_->minimized();
    apply_webview_runtime(window_->webview_runtime(), s);
    return s;
  }

 private:
  // Records what the window system reports: the sleep policy's visibility cell, use of the
  // program when the window is visible, and the page's event.
  void note_window_visibility(bool visible) {
    set_window_visible(*state_.core, visible);
    emit_event("zorv://window-visibility", visibility_payload(visible));
  }

  // Main thread. A frozen page gets nothing until it runs again (the held events then go in
  // order); a command of the UI bridge wakes it.
  void deliver_to_page(std::string name, std::string text) {
    if (window_ != nullptr) {
      if (name == kUiCmdEvent) window_->wake_page_for_command();
      if (window_->page_frozen()) {
        held_events_.hold(std::move(name), std::move(text));
        return;
      }
    }
    Q_EMIT bridge_->event(to_qstring(name), to_qstring(text));
  }

  void release_held_events() {
    for (auto& e : held_events_.take()) {
      Q_EMIT bridge_->event(to_qstring(e.name), to_qstring(e.payload_json));
    }
  }

  // While the window is in sight, the program's own CPU share (with its web-engine helpers)
  // every kLoadPeriod for the page's frame-rate line; nothing while it is out of sight, hidden,
  // minimised or covered by other windows (its page hidden).
  static constexpr int kLoadPeriodMs = 2000;
  void start_load_meter() {
    load_timer_ = new QTimer(qApp);
    load_timer_->setInterval(kLoadPeriodMs);
    QObject::connect(load_timer_, &QTimer::timeout, qApp, [this] {
      const QWebEnginePage* page = window_->page();
      if (!window_->isVisible() || window_->isMinimized() ||
          (page != nullptr && !page->isVisible()) || load_sampling_.exchange(true)) {
        return;
      }
      runtime_.post_blocking([this] {
        const auto share = load_meter_.sample();
        load_sampling_.store(false);
        if (!share) return;
        json::Value p = json::Value::object();
        p["cpu_pct"] = static_cast<double>(static_cast<long long>(*share * 10.0 + 0.5)) / 10.0;
        emit_event("zorv://process-load", p);
      });
    });
    load_timer_->start();
  }

  template <class F>
  void on_gui(F&& f) {
    QMetaObject::invokeMethod(qApp, std::forward<F>(f), Qt::AutoConnection);
  }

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

void DesktopApp::on_page_invoke(const QString& call_id, const QString& name,
                                const QString& args_json) {
  auto reply = [bridge = bridge_, call_id](bool ok, std::string payload) {
    const QString text = QString::fromStdString(payload);
    QMetaObject::invokeMethod(
        bridge, [bridge, call_id, ok, text] { Q_EMIT bridge->reply(call_id, ok, text); },
        Qt::QueuedConnection);
  };
  const std::string command = name.toStdString();
  if (!dispatcher_.invoke_handler_text(command, args_json.toStdString(), reply)) {
    reply(false, command_not_found(command));
  }
}

void DesktopApp::on_page_event(const QString& name, const QString& payload_json) {
  if (name.toStdString() == kUiResEvent) {
    on_ui_res_payload(*state_.pending_ui_replies, payload_json.toStdString());
  }
}

void DesktopApp::request_exit_after_shutdown() {
  runtime_.post_blocking([this] {
    shutdown_services(state_);
    QMetaObject::invokeMethod(
        qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
  });
}

void DesktopApp::on_tray_menu_event(const std::string& id) {
  const Subsystems& s = state_.subsystems;
  if (id == "tray_show") {
    show_main_window();
  } else if (id == "tray_hide") {
    hide_main_window();
  } else if (id == "tray_sleep_now") {
    set_manual_sleep(true);
    s.models.unload_idle(0, true);
    json::Value p = json::Value::object();
    p["stage"] = "deep_sleep";
    p["reason"] = "Tray Sleep Now (0% GPU & CPU)";
    p["pause_brain_webgl"] = true;
    emit_event("zorv://sleep-state", p);
    set_tray_tooltip("Zorv \u2014 Deep Sleep (0% GPU & CPU)");
  } else if (id == "tray_wake_now") {
    set_manual_sleep(false);
    json::Value p = json::Value::object();
    p["stage"] = "active";
    p["reason"] = "Woken from tray";
    p["pause_brain_webgl"] = false;
    emit_event("zorv://sleep-state", p);
    set_tray_tooltip("Zorv \u2014 Active Workspace");
    show_main_window();
  } else if (id == "tray_sync_now") {
    runtime_.post_blocking([this] {
      state_.subsystems.chats.sync(std::nullopt);
      json::Value p = json::Value::object();
      p["ok"] = true;
      emit_event("zorv://chat-sync-complete", p);
    });
  } else if (id == "tray_vram_status") {
    const VramSummary v = s.models.probe_vram();
    std::string text;
    if (v.gpu.value("gpu_present", false)) {
      const std::string name = v.gpu.contains("gpu_name") && v.gpu["gpu_name"].is_string()
                                   ? v.gpu["gpu_name"].get<std::string>()
                                   : std::string("GPU");
      text = fmt::format("Zorv \u2014 {} \u00b7 {} MB / {} MB VRAM (Zorv {} MB) \u00b7 {}", name,
                         v.gpu.value("used_vram_mb", 0ull), v.gpu.value("total_vram_mb", 0ull),
                         v.gpu.value("zorv_vram_mb", 0ull), v.active_model_name);
    } else {
      text = fmt::format("Zorv \u2014 CPU Mode \u00b7 {}", v.active_model_name);
    }
    set_tray_tooltip(text);
    json::Value p = json::Value::object();
    p["summary"] = text;
    p["gpu"] = v.gpu;
    emit_event("zorv://tray-vram-status", p);
    show_main_window();
  } else if (id == "tray_quit") {
    request_exit_after_shutdown();
  }
}

Status DesktopApp::setup_app(bool hidden_tray, bool software_gl) {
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

  // 1. tray; a desktop without a tray host is no reason to stop.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    // The way to stop that needs no tray, for a user told elsewhere of the tray's Quit.
    spdlog::warn(
        "System tray is unavailable; running without a tray icon: stop the program with Ctrl-C "
        "or SIGTERM");
  }
  tray_ = new Tray(Tray::Handlers{
                       .on_menu_item = [this](const std::string& id) { on_tray_menu_event(id); },
                       .on_left_click = [this] { show_main_window(); },
                   },
                   qApp);

  // 2-4. telemetry emitter, UI bridge server.
  state_.subsystems.telemetry.start_emitter(
      state_.home, state_.shutdown_token, [prefs = state_.ui_prefs] { return prefs->read(); },
      [this](std::string_view event, const json::Value& payload) { emit_event(event, payload); });
  if (auto bridge = state_.subsystems.ui_bridge.start(state_.home, bridge_executor()); !bridge) {
    spdlog::warn("Failed to start UI bridge server: {}", bridge.error().message());
  }

  // 5. window
  if (hidden_tray) {
    hide_main_window();
  } else {
    window_->show();
  }

  start_load_meter();

  // 6. scheduler
  clock_ = std::make_unique<SteadySchedulerClock>();
  scheduler_ = std::make_unique<SchedulerCore>(
      state_.home, state_.subsystems, *this, [prefs = state_.ui_prefs] { return prefs->read(); },
      [this](std::function<void()> job) { runtime_.post_blocking(std::move(job)); });
  scheduler_thread_ = std::thread([this] {
    scheduler_->startup_work(state_.shutdown_token);
    run_scheduler_loop(*scheduler_, *clock_, state_.shutdown_token);
  });
  return {};
}

// Whether the program was asked to start hidden in the tray.
bool started_hidden(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--hidden-tray") return true;
  }
  return false;
}

bool has_display() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM");
}

// The OpenGL renderer of the display the window will draw on, empty when no context can be made
// (offscreen, no driver). Needs the application to exist.
std::string opengl_renderer_name() {
  QOffscreenSurface surface;
  surface.create();
  QOpenGLContext context;
  if (!surface.isValid() || !context.create() || !context.makeCurrent(&surface)) return {};
  const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
  std::string out = name != nullptr ? name : "";
  context.doneCurrent();
  return out;
}

// Chromium blocklists WebGL on Mesa's software rasterisers; the brain view needs it there, and
// the engine only starts with the first web view, so the switch can still reach it. True when
// the renderer is one of them.
bool allow_webgl_on_software_gl(EngineLaunch& launch) {
  const std::string renderer = opengl_renderer_name();
  if (renderer.empty()) {
    spdlog::info("No OpenGL context could be made on the window's display");
    return false;
  }
  if (!is_software_gl_renderer(renderer)) return false;
  launch = with_gpu_blocklist_ignored(std::move(launch));
  if (launch.env_flags)
    qputenv(kChromiumFlagsEnv.data(), QByteArray::fromStdString(*launch.env_flags));
  spdlog::info("OpenGL renderer '{}' is software: WebGL allowed with {}", renderer,
               kIgnoreGpuBlocklistSwitch);
  return true;
}

}  // namespace

int run(int argc, char** argv) {
  // Before anything else: a stop asked for from now on is honoured (the program may have been
  // started in the background with SIGINT ignored), held until the program's handler is in
  // place, and what the program creates is the owner's only.
  platform::hold_stop_signals();
  platform::restrict_new_file_modes();
  // The command line is read before anything starts: `--help`, `--version` and a mistyped flag
  // must not start the program on the default home.
  if (const auto exit_code = handle_command_line(argc, argv, stdout, stderr)) return *exit_code;
  // 1. TLS library set-up, once for the process.
  OPENSSL_init_ssl(0, nullptr);
  // 2. logging
  init_logging();
  // The signals are caught before anything is served, so that a stop during start-up still
  // ends in order.
  AsyncRuntime runtime;
  StopSignals stop_signals(runtime.io());
  // A stop held since the first statement reaches the handler now.
  platform::release_stop_signals();
  // 3-4. home; one desktop per home, decided before anything in it is written.
  auto home = core::resolve_home_dir();
  if (!home) fatal("Failed to resolve Zorv home directory", home.error());
  platform::FileLock instance_lock;  // held until the process ends
  if (auto locked = core::acquire_desktop_lock(*home, instance_lock); !locked) {
    if (locked.error().kind() == CoreError::Kind::Config) {
      // A start that would show the window brings the running one's back instead.
      if (!started_hidden(argc, argv)) {
        if (const Handover handover = show_running_desktop(*home); handover != Handover::NotTaken) {
          std::printf(
              "%s\n",
              handed_over_message(core::running_desktop_pid(*home).value_or(0), handover).c_str());
          std::fflush(stdout);
          std::_Exit(0);
        }
      }
      std::fprintf(stderr, "%s\n", locked.error().text().c_str());
      std::fflush(stderr);
      std::_Exit(kFatalExit);
    }
    // The home folder or its lock file cannot be made: the layout cannot be either.
    fatal("Failed to initialize Zorv data layout", locked.error());
  }
  if (auto created = core::init_home_layout(*home); !created) {
    fatal("Failed to initialize Zorv data layout", created.error());
  }
  // Keyframe folders of digests a killed run left behind.
  (void)media::sweep_tmp_media(home->root());
  Subsystems subsystems;
  wire_home_subsystems(subsystems, *home);
  // 5-9. settings; each falls back silently.
  subsystems.manifests.load_at_start(*home);
  const compute::MachineProfile profile = subsystems.models.machine_profile(*home);
  subsystems.models.load_or_init_config(*home, profile);
  const bool first_prefs = !subsystems.prefs.stored(*home);
  auto prefs = subsystems.prefs.init(*home, profile);
  // 10. the core: the service context and the MCP side over it, then the ports over them.
  auto built = CoreHandles::build(*home);
  if (!built) fatal("Failed to initialize ZorvAppState", built.error());
  const std::shared_ptr<CoreHandles> core = std::move(*built);
  wire_core_subsystems(subsystems, core);
  // 11. HTTPS MCP server, on the async run time.
  if (auto started = subsystems.https.start(*home, runtime); !started) {
    fatal("Failed to start in-process Zorv HTTPS MCP server", started.error());
  }
  // 12-13. telemetry bridge and agent registry
  subsystems.telemetry.prepare_agent_registry(*home);
  // 14. shared desktop values
  DesktopState state(*home, std::move(subsystems), prefs ? *prefs : ui_prefs::default_ui_prefs(),
                     core);
  if (stop_signals.requested()) {
    // Stopped while starting: no window yet, the services that run are stopped in order.
    shutdown_services(state);
    spdlog::info("Zorv desktop stopped");
    spdlog::default_logger()->flush();
    std::fflush(stdout);
    std::_Exit(0);
  }

  // 15-17. the desktop application
  bool hidden_tray = false;
  EngineLaunch launch;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--hidden-tray") hidden_tray = true;
    launch.app_args.emplace_back(argv[i]);
  }
  if (const char* flags = std::getenv(kChromiumFlagsEnv.data()); flags != nullptr) {
    launch.env_flags = flags;
  }
  // The page must keep running while the window is hidden: the switches go where the engine
  // reads them, which the environment variable decides when it is set.
  launch = with_throttling_switches(std::move(launch));
  if (launch.env_flags)
    qputenv(kChromiumFlagsEnv.data(), QByteArray::fromStdString(*launch.env_flags));
  std::vector<std::string> qt_args{argv[0]};
  qt_args.insert(qt_args.end(), launch.app_args.begin(), launch.app_args.end());
  if (!has_display()) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (platform::running_as_root()) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  std::vector<char*> qt_argv;
  for (auto& a : qt_args) qt_argv.push_back(a.data());
  qt_argv.push_back(nullptr);
  int qt_argc = static_cast<int>(qt_args.size());

  // The DevTools endpoint drives the whole page: tests may open it on loopback, nobody else.
  if (const char* debug = std::getenv(kRemoteDebuggingEnv); debug != nullptr) {
    if (is_loopback_debug_endpoint(debug)) {
      spdlog::info("DevTools endpoint open on {}", debug);
    } else {
      spdlog::warn(
          "Remote debugging refused: {} must be a loopback port ('9222' or "
          "'127.0.0.1:9222')",
          kRemoteDebuggingEnv);
      ::unsetenv(kRemoteDebuggingEnv);
    }
  }
  register_page_scheme();
  QApplication app(qt_argc, qt_argv.data());
  app.setQuitOnLastWindowClosed(false);
  app.setWindowIcon(application_icon());
  const bool software_gl = allow_webgl_on_software_gl(launch);
  state.software_renderer.store(software_gl);
  // The machine-sized first-run preset counts processors and graphics memory, not who draws: a
  // software rasteriser carries only the lightest 3-D view within its label.
  if (software_gl && first_prefs) {
    json::Value args = json::Value::object();
    args["preset"] = "eco";
    if (const CommandReply eco = call_command(state, "apply_graphics_preset", args); !eco) {
      spdlog::warn("Could not store the software renderer's graphics preset");
    } else {
      spdlog::info("Software renderer: the brain view starts with the eco preset");
    }
  }
  auto desktop = std::make_unique<DesktopApp>(state, runtime);
  if (auto ready = desktop->setup_app(hidden_tray, software_gl); !ready) {
    fatal("Failed to build the desktop application", ready.error());
  }
  // From here a signal leaves the event loop through the shutdown; one that came during
  // start-up does so as soon as the loop runs.
  stop_signals.on_stop([&desktop] { desktop->request_exit_after_shutdown(); });
  // The exit request of any origin runs the shutdown before the loop ends.
  QObject::connect(&app, &QCoreApplication::aboutToQuit, [&state] { shutdown_services(state); });
  spdlog::info("Zorv desktop running (home {})", state.home.root().string());

  // 18. event loop
  const int code = app.exec();
  shutdown_services(state);
  spdlog::info("Zorv desktop stopped");
  spdlog::default_logger()->flush();
  std::fflush(stdout);
  // Background tasks are not awaited: everything that must reach the disk has been
  // checkpointed by the shutdown, so the process ends here.
  std::_Exit(code);
}

}  // namespace zorv::desktop
