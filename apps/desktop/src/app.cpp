#include "app.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <openssl/ssl.h>
#include <spdlog/spdlog.h>
#include <QApplication>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "command_line.hpp"
#include "commands/frame.hpp"
#include "core/desktop_lock.hpp"
#include "core_wiring.hpp"
#include "desktop_app.hpp"
#include "desktop_state.hpp"
#include "engine_launch.hpp"
#include "instance_handover.hpp"
#include "logging.hpp"
#include "main_window.hpp"
#include "media/media_digest.hpp"
#include "page_assets.hpp"
#include "platform/process.hpp"
#include "runtime.hpp"
#include "tray.hpp"

// Start-up runs as the named steps of `run`, in this order: the process, the home and its lock,
// the settings, the core and its HTTPS server, the shared desktop values, then Qt, the window
// and the event loop. Each step either succeeds or ends the process with its message.

namespace zorv::desktop {

namespace {

constexpr int kFatalExit = 101;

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

// Once everything that must reach the disk has been checkpointed by the shutdown, the process
// ends here: background tasks are not awaited.
[[noreturn]] void end_after_shutdown(int code) {
  spdlog::info("Zorv desktop stopped");
  spdlog::default_logger()->flush();
  std::fflush(stdout);
  std::_Exit(code);
}

// Before anything else: a stop asked for from now on is honoured (the program may have been
// started in the background with SIGINT ignored), held until the program's handler is in
// place, and what the program creates is the owner's only.
void guard_process() {
  platform::hold_stop_signals();
  platform::restrict_new_file_modes();
}

// 3-4. home; one desktop per home, decided before anything in it is written.
core::HomeLayout open_home(int argc, char** argv, platform::FileLock& instance_lock) {
  auto home = core::resolve_home_dir();
  if (!home) fatal("Failed to resolve Zorv home directory", home.error());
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
  return std::move(*home);
}

// 5-9. settings; each falls back silently.
struct HomeSettings {
  ui_prefs::UiPrefs prefs;
  // No preferences were stored before this start.
  bool first_prefs = false;
};
HomeSettings load_settings(Subsystems& subsystems, const core::HomeLayout& home) {
  subsystems.manifests.load_at_start(home);
  const compute::MachineProfile profile = subsystems.models.machine_profile(home);
  subsystems.models.load_or_init_config(home, profile);
  const bool first_prefs = !subsystems.prefs.stored(home);
  auto prefs = subsystems.prefs.init(home, profile);
  return {prefs ? *prefs : ui_prefs::default_ui_prefs(), first_prefs};
}

// 10. the core: the service context and the MCP side over it, then the ports over them.
std::shared_ptr<CoreHandles> start_core(Subsystems& subsystems, const core::HomeLayout& home) {
  auto built = CoreHandles::build(home);
  if (!built) fatal("Failed to initialize ZorvAppState", built.error());
  std::shared_ptr<CoreHandles> core = std::move(*built);
  wire_core_subsystems(subsystems, core);
  return core;
}

// 11-13. HTTPS MCP server on the async run time, then the telemetry bridge and agent registry.
void start_services(Subsystems& subsystems, const core::HomeLayout& home, AsyncRuntime& runtime) {
  if (auto started = subsystems.https.start(home, runtime); !started) {
    fatal("Failed to start in-process Zorv HTTPS MCP server", started.error());
  }
  subsystems.telemetry.prepare_agent_registry(home);
}

// The machine-sized first-run preset counts processors and graphics memory, not who draws: a
// software rasteriser carries only the lightest 3-D view within its label.
void apply_software_renderer_preset(DesktopState& state) {
  json::Value args = json::Value::object();
  args["preset"] = "eco";
  if (const CommandReply eco = call_command(state, "apply_graphics_preset", args); !eco) {
    spdlog::warn("Could not store the software renderer's graphics preset");
  } else {
    spdlog::info("Software renderer: the brain view starts with the eco preset");
  }
}

}  // namespace

int run(int argc, char** argv) {
  guard_process();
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
  platform::FileLock instance_lock;  // held until the process ends
  const core::HomeLayout home = open_home(argc, argv, instance_lock);
  Subsystems subsystems;
  wire_home_subsystems(subsystems, home);
  const HomeSettings settings = load_settings(subsystems, home);
  const std::shared_ptr<CoreHandles> core = start_core(subsystems, home);
  start_services(subsystems, home, runtime);
  // 14. shared desktop values
  DesktopState state(home, std::move(subsystems), settings.prefs, core);
  if (stop_signals.requested()) {
    // Stopped while starting: no window yet, the services that run are stopped in order.
    shutdown_services(state);
    end_after_shutdown(0);
  }

  // 15-17. the desktop application
  const bool hidden_tray = started_hidden(argc, argv);
  EngineLaunch launch = engine_launch(argc, argv);
  QtArguments qt_args;
  fill_qt_arguments(qt_args, argv[0], launch);
  prepare_engine_environment();
  register_page_scheme();
  QApplication app(qt_args.argc, qt_args.argv.data());
  app.setQuitOnLastWindowClosed(false);
  app.setWindowIcon(application_icon());
  const bool software_gl = allow_webgl_on_software_gl(launch);
  state.software_renderer.store(software_gl);
  if (software_gl && settings.first_prefs) apply_software_renderer_preset(state);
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
  end_after_shutdown(code);
}

}  // namespace zorv::desktop
