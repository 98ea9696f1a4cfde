#include "autostart/autostart.hpp"

#include <system_error>

#include "core/default_home.hpp"
#include "platform/autostart.hpp"
#include "platform/shared_library.hpp"
#include "ui_prefs/persistence.hpp"
#include "util/utf8.hpp"

namespace zorv::autostart {

namespace fs = std::filesystem;

namespace {

StartupStatus status_of(bool enabled, bool hidden_tray) {
  return StartupStatus{enabled, hidden_tray, startup_target_command(hidden_tray),
                       std::string(kPlatform),
                       util::to_valid_utf8(autostart_entry_path().native())};
}

}  // namespace

std::string resolve_autostart_executable() {
  if (auto dir = platform::executable_dir()) {
    const fs::path beside = *dir / kDesktopProgram;
    std::error_code ec;
    if (fs::is_regular_file(beside, ec)) return util::to_valid_utf8(beside.native());
  }
  return std::string(kDesktopProgram);
}

std::string startup_target_command(bool hidden_tray) {
  std::string command = platform::desktop_exec_quote(resolve_autostart_executable());
  if (hidden_tray) command += " --hidden-tray";
  return command;
}

fs::path autostart_entry_path() {
  return platform::autostart_dir() / kEntryFileName;
}

StartupStatus get_startup_status(const core::HomeLayout& home) {
  auto prefs = ui_prefs::load_ui_prefs(home);
  const ui_prefs::UiPrefs p = prefs ? *prefs : ui_prefs::default_ui_prefs();
  // Only the default home writes the entry; another home reports its preference.
  const bool enabled = core::is_default_home(home)
                           ? platform::autostart_entry_exists(autostart_entry_path())
                           : p.launch_at_startup;
  return status_of(enabled, p.start_hidden_in_tray);
}

Result<StartupStatus> set_startup_config(const core::HomeLayout& home, bool enabled,
                                         bool hidden_tray) {
  // Preferences that exist but cannot be read are not replaced by defaults.
  auto prefs = ui_prefs::load_ui_prefs(home);
  if (!prefs) return fail(prefs.error());
  const auto before = *prefs;
  prefs->launch_at_startup = enabled;
  prefs->start_hidden_in_tray = hidden_tray;
  if (auto saved = ui_prefs::persist_ui_prefs(*prefs, home); !saved) return fail(saved.error());
  if (core::is_default_home(home)) {
    // A switch that could not take effect is not kept: the stored preferences go back to what
    // they were, so they still agree with the entry on disk and with the window's live copy.
    const auto undo = [&](CoreError error) -> Result<StartupStatus> {
      (void)ui_prefs::persist_ui_prefs(before, home);
      return fail(std::move(error));
    };
    if (platform::autostart_dir().empty()) {
      return undo(CoreError::config("Could not determine user home directory"));
    }
    const fs::path entry = autostart_entry_path();
    auto changed = enabled ? platform::write_autostart_entry(entry, "Zorv Mindspan",
                                                             startup_target_command(hidden_tray))
                           : platform::remove_autostart_entry(entry);
    if (!changed) return undo(changed.error());
  }
  return status_of(enabled, hidden_tray);
}

}  // namespace zorv::autostart
