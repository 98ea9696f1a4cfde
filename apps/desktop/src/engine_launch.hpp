#pragma once

#include <string>
#include <vector>

#include "webview_runtime.hpp"

namespace zorv::desktop {

// How the web engine and Qt are started: the switches from the command line and environment,
// the display, the DevTools endpoint and the software rasteriser's WebGL.

// Whether the program was asked to start hidden in the tray.
bool started_hidden(int argc, char** argv);

// The program's arguments for Qt and the engine's switches, with the throttling switches the
// hidden window needs put where the engine reads them.
EngineLaunch engine_launch(int argc, char** argv);

// Qt's own argc/argv over the program name and `launch`'s arguments; lives as long as the
// application.
struct QtArguments {
  std::vector<std::string> strings;
  std::vector<char*> argv;
  int argc = 0;
};
void fill_qt_arguments(QtArguments& out, const char* program, const EngineLaunch& launch);

// The environment Qt and the engine read before the application exists: an offscreen platform
// without a display, no sandbox as root, and the DevTools endpoint only on loopback.
void prepare_engine_environment();

// Chromium blocklists WebGL on Mesa's software rasterisers; the brain view needs it there, and
// the engine only starts with the first web view, so the switch can still reach it. True when
// the renderer is one of them. Needs the application to exist.
bool allow_webgl_on_software_gl(EngineLaunch& launch);

}  // namespace zorv::desktop
