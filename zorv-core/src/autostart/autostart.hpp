#pragma once

#include <filesystem>
#include <string>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "record_kit/record.hpp"

// Starting the desktop program with the user's session, optionally hidden in the tray.
namespace zorv::autostart {

inline constexpr std::string_view kPlatform = "xdg-autostart";
inline constexpr std::string_view kEntryFileName = "zorv-mindspan.desktop";
inline constexpr std::string_view kDesktopProgram = "zorv-desktop";

struct StartupStatus {
  bool enabled = false;
  bool hidden_tray = true;
  std::string target_command;
  std::string platform;
  std::string registry_or_unit_path;
};

// `zorv-desktop` beside the running program when it is there, else the bare name.
std::string resolve_autostart_executable();
// The quoted program, then ` --hidden-tray` when it starts hidden.
std::string startup_target_command(bool hidden_tray);
std::filesystem::path autostart_entry_path();

StartupStatus get_startup_status(const core::HomeLayout& home);
Result<StartupStatus> set_startup_config(const core::HomeLayout& home, bool enabled,
                                         bool hidden_tray);

}  // namespace zorv::autostart

namespace zorv::record_kit {

ZORV_RECORD(autostart::StartupStatus, "StartupStatus", required("enabled", &R::enabled),
            required("hidden_tray", &R::hidden_tray),
            required("target_command", &R::target_command), required("platform", &R::platform),
            required("registry_or_unit_path", &R::registry_or_unit_path));

}  // namespace zorv::record_kit
