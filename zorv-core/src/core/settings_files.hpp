#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"

namespace zorv::core {

// A settings file the program could not read is never overwritten: it is renamed to
// `<name>.bad-<UTC time>` beside itself before the program writes a new one.
inline constexpr std::string_view kKeptSettingsMarker = ".bad-";

// Renames `file` to `<file>.bad-<YYYYMMDDTHHMMSSZ>` (with `-2`, `-3`... when that is taken);
// the new path.
Result<std::filesystem::path> keep_unreadable_settings_file(const std::filesystem::path& file);

// Keeps `file` aside and says on stderr and in the log which file could not be read, why,
// where it now is and what the program uses instead. Returns the text said. A file that is a
// link (a dotfiles link, dangling or not) is left where it is, the link and what it names
// untouched, and said so.
std::string set_aside_unreadable_settings_file(const std::filesystem::path& file,
                                               std::string_view reason,
                                               std::string_view used_instead);

// Says on stderr and in the log that `file` could not be read (`problem` names the file and
// why), that it is left as it is, and what the program uses instead; nothing is renamed.
// Returns the text said. For the programs that only read settings: what they use in place of
// the file is their own business, and the file stays for its owner to mend.
std::string say_unreadable_settings_file(std::string_view problem, std::string_view used_instead);

// Why a settings text was refused, as the user reads it: a text that does not parse is a parse
// error with its line and column, a field of the wrong form that field's fault; other failures
// (reading the file) keep their own words.
std::string settings_text_problem(const CoreError& error);

// Why a settings file's text does not read, or nothing when it does.
using SettingsTextCheck = std::function<std::optional<std::string>(std::string_view text)>;

// A settings file that exists and does not read (its bytes cannot be read, or `check` refuses
// them) is kept aside before anything may write a new one over it. The program then uses the
// copy kept in the settings database when that copy reads (`stored`, checked the same way,
// said as `stored_instead`), else its defaults (`defaults_instead`).
// What stands in for an unreadable settings file: `stored_instead` when the settings
// database's copy (`stored`) reads under `check`, else `defaults_instead`.
std::string_view settings_stand_in(const Result<std::optional<std::string>>& stored,
                                   const SettingsTextCheck& check, std::string_view stored_instead,
                                   std::string_view defaults_instead);

void keep_settings_file_if_unreadable(const std::filesystem::path& file,
                                      const Result<std::optional<std::string>>& stored,
                                      const SettingsTextCheck& check,
                                      std::string_view stored_instead,
                                      std::string_view defaults_instead);

// Writes a settings file of the home whole (atomically), never over what cannot be read: a file
// there that does not read (`check` refuses it, or its bytes cannot be read) is kept aside
// first, as at a start; something else than a file in its place (a folder) is an error, left
// as it is. A file that is a link is neither replaced nor written through: when
// what it names already holds `text` nothing is done, else the link is left as it is and that
// is said on stderr and in the log (`kept_elsewhere` says what holds the text instead).
Status write_settings_file(const std::filesystem::path& file, std::string_view text,
                           const SettingsTextCheck& check, std::string_view kept_elsewhere,
                           std::optional<unsigned> mode = std::nullopt);

// True when `file` itself is a symbolic link, whether or not it leads anywhere.
bool is_settings_link(const std::filesystem::path& file);

// The settings files kept aside in the home's root (`*.bad-*`), sorted by name.
std::vector<std::filesystem::path> kept_settings_files(const HomeLayout& home);

// The settings file a kept file was: `network.json` for `network.json.bad-20260101T000000Z`.
std::string kept_settings_original_name(const std::filesystem::path& kept);

}  // namespace zorv::core
