#pragma once

#include <cstdio>
#include <optional>

namespace zorv::desktop {

// Reads zorv-desktop's command line before anything starts: `--help` and `--version` print and
// give exit code 0, a flag the program does not know gives 2 with its name on `err`; nullopt
// when the program is to start. Known: `--hidden-tray`, and `--webEngineArgs`, after which
// every argument belongs to the web engine.
std::optional<int> handle_command_line(int argc, char** argv, std::FILE* out, std::FILE* err);

}  // namespace zorv::desktop
