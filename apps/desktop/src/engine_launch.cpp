#include "engine_launch.hpp"

#include <cstdlib>
#include <string_view>

#include <spdlog/spdlog.h>
#include <QByteArray>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QtGlobal>

#include "page_assets.hpp"
#include "platform/process.hpp"

namespace zorv::desktop {

namespace {

constexpr const char* kRemoteDebuggingEnv = "QTWEBENGINE_REMOTE_DEBUGGING";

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

// The DevTools endpoint drives the whole page: tests may open it on loopback, nobody else.
void guard_remote_debugging() {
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
}

}  // namespace

bool started_hidden(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--hidden-tray") return true;
  }
  return false;
}

EngineLaunch engine_launch(int argc, char** argv) {
  EngineLaunch launch;
  for (int i = 1; i < argc; ++i) launch.app_args.emplace_back(argv[i]);
  if (const char* flags = std::getenv(kChromiumFlagsEnv.data()); flags != nullptr) {
    launch.env_flags = flags;
  }
  // The page must keep running while the window is hidden: the switches go where the engine
  // reads them, which the environment variable decides when it is set.
  launch = with_throttling_switches(std::move(launch));
  if (launch.env_flags)
    qputenv(kChromiumFlagsEnv.data(), QByteArray::fromStdString(*launch.env_flags));
  return launch;
}

void fill_qt_arguments(QtArguments& out, const char* program, const EngineLaunch& launch) {
  out.strings = {program};
  out.strings.insert(out.strings.end(), launch.app_args.begin(), launch.app_args.end());
  out.argv.clear();
  for (auto& a : out.strings) out.argv.push_back(a.data());
  out.argv.push_back(nullptr);
  out.argc = static_cast<int>(out.strings.size());
}

void prepare_engine_environment() {
  if (!has_display()) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (platform::running_as_root()) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  guard_remote_debugging();
}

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

}  // namespace zorv::desktop
