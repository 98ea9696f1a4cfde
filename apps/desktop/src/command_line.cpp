/*
 * Walks the arguments from left to right and lets the first decisive one settle the outcome.
 * `--help --bogus` prints the help and gives 0, while `--bogus --help` gives 2.
 */
#include "command_line.hpp"

#include <string_view>

#include "zorv_version.hpp"

namespace zorv::desktop {

namespace {

constexpr int kExitUsage = 2;

constexpr std::string_view kHelp =
    "Usage: zorv-desktop [--hidden-tray] [--webEngineArgs <engine switches>...]\n"
    "\n"
    "Zorv's desktop program: the window, the tray icon and the HTTPS MCP server of one home\n"
    "($ZORV_HOME, else ~/.zorv; created owner-only when missing). It stays in the foreground\n"
    "until Ctrl-C, SIGTERM or, where the desktop shows a tray, the tray's Quit.\n"
    "\n"
    "Options:\n"
    "  --hidden-tray    Start with the window hidden (tray only)\n"
    "  --webEngineArgs  Pass the arguments after it to the web engine\n"
    "  -h, --help       Print this help\n"
    "  --version        Print the version\n";

}  // namespace

std::optional<int> handle_command_line(int argc, char** argv, std::FILE* out, std::FILE* err) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    // Stops the walk without judging the rest, so a `--help` placed after this switch does not
    // print this program's help.
    if (arg == "--webEngineArgs") break;
    if (arg == "--hidden-tray") continue;
    if (arg == "-h" || arg == "--help") {
      std::fwrite(kHelp.data(), 1, kHelp.size(), out);
      std::fflush(out);
      return 0;
    }
    if (arg == "--version") {
      // The precision argument bounds the print by the view's length, as a string view need not
      // end in a null character.
      std::fprintf(out, "zorv-desktop %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
      std::fflush(out);
      return 0;
    }
    // The leading dash picks the wording: `--foo` is an unknown option, `foo` an unknown argument.
    std::fprintf(err, "zorv-desktop: unknown %s '%s'\nRun `zorv-desktop --help` for usage.\n",
                 arg.starts_with('-') ? "option" : "argument", argv[i]);
    std::fflush(err);
    return kExitUsage;
  }
  return std::nullopt;
}

}  // namespace zorv::desktop
