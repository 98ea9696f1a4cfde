#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "error/core_error.hpp"

// Start with the user's session: an XDG autostart entry, the desktop's equivalent of the
// per-user Run list.
namespace zorv::platform {

// `$XDG_CONFIG_HOME/autostart` when that variable holds an absolute path, else
// `<user home>/.config/autostart`; empty when no user home is known.
std::filesystem::path autostart_dir();

// One program argument as the Desktop Entry `Exec` key quotes it, before the key's own
// string escapes: in double quotes, with `"`, `` ` ``, `$` and `\` escaped.
std::string desktop_exec_quote(std::string_view argument);
// An Exec command line as stored in the file: backslashes doubled, `%` written `%%`.
std::string desktop_exec_value(std::string_view command_line);

bool autostart_entry_exists(const std::filesystem::path& entry);
// Writes the entry with Type, Name, Exec and Terminal keys, replacing an older one.
Status write_autostart_entry(const std::filesystem::path& entry, std::string_view name,
                             std::string_view command_line);
// Removes the entry; a missing one is no error.
Status remove_autostart_entry(const std::filesystem::path& entry);

}  // namespace zorv::platform
