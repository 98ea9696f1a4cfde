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
// where it now is and what the program uses instead. Returns the text said.
std::string set_aside_unreadable_settings_file(const std::filesystem::path& file,
                                               std::string_view reason,
                                               std::string_view used_instead);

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

// The settings files kept aside in the home's root (`*.bad-*`), sorted by name.
std::vector<std::filesystem::path> kept_settings_files(const HomeLayout& home);

// The settings file a kept file was: `network.json` for `network.json.bad-20260101T000000Z`.
std::string kept_settings_original_name(const std::filesystem::path& kept);

}  // namespace zorv::core
