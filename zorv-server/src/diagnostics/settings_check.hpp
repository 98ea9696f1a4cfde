#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/home_layout.hpp"
#include "diagnostics/diagnostic_records.hpp"

namespace zorv::diagnostics {

// One settings file of the home's root and its reader: why the file at the path cannot be
// used, or nullopt when it can.
struct SettingsFileReader {
  std::string name;
  std::function<std::optional<std::string>(const std::filesystem::path&)> problem;
  // What the program uses in place of the file when it does not read; unset: its defaults.
  std::function<std::string()> stand_in;
};

// `settings_files`: a warning for each settings file that cannot be read now, and for each one
// kept aside (`<name>.bad-<time>`) because it could not be read at a start; a pass otherwise.
DiagnosticCheck check_settings_files(const core::HomeLayout& home,
                                     const std::vector<SettingsFileReader>& readers);

}  // namespace zorv::diagnostics
