/*
 * Locates, writes and removes the desktop entry that starts a program with the session. A command
 * line needs two escapes in a fixed order: its arguments are quoted with `desktop_exec_quote`
 * first, and `write_autostart_entry` then passes the joined line through `desktop_exec_value`.
 */
#include "platform/autostart.hpp"

#include <cstdlib>
#include <system_error>

#include "platform/home_dir.hpp"
#include "util/files.hpp"

namespace zorv::platform {

namespace fs = std::filesystem;

fs::path autostart_dir() {
  // The XDG rules have a relative value ignored, so one falls through to the home directory.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return fs::path(xdg) / "autostart";
  }
  if (auto home = user_home_dir()) return *home / ".config" / "autostart";
  return {};
}

std::string desktop_exec_quote(std::string_view argument) {
  std::string out = "\"";
  for (char ch : argument) {
    if (ch == '"' || ch == '`' || ch == '$' || ch == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

std::string desktop_exec_value(std::string_view command_line) {
  std::string out;
  for (char ch : command_line) {
    // The argument `a$b` is quoted as `"a\$b"` and stored as `"a\\$b"`; a reader undoes the
    // doubling before the quoting.
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '%') {
      out += "%%";
    } else if (ch == '\n') {
      out += "\\n";
    } else {
      out += ch;
    }
  }
  return out;
}

bool autostart_entry_exists(const fs::path& entry) {
  std::error_code ec;
  // With `ec` passed, a path that cannot be examined counts as absent instead of throwing.
  return fs::is_regular_file(entry, ec);
}

Status write_autostart_entry(const fs::path& entry, std::string_view name,
                             std::string_view command_line) {
  if (auto made = util::create_dirs(entry.parent_path()); !made) return made;
  std::string text = "[Desktop Entry]\nType=Application\nName=";
  text += name;
  text += "\nExec=";
  text += desktop_exec_value(command_line);
  text += "\nTerminal=false\n";
  return util::write_file_atomic(entry, text);
}

Status remove_autostart_entry(const fs::path& entry) {
  std::error_code ec;
  fs::remove(entry, ec);
  if (ec) return fail(CoreError::io(ec, entry));
  return {};
}

}  // namespace zorv::platform
