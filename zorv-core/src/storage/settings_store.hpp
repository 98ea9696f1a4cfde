#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"

namespace zorv::storage {

// The saved state of the desktop window (one row, id 1, of ui_session_state).
struct UiSessionState {
  std::string active_tab = "brain";
  std::string memory_subtab = "lessons";
  std::string settings_category = "general";
  std::string brain_filter = "all";
  std::optional<std::string> selected_satellite_id;
  std::string log_drawer_mode = "right";
  bool log_drawer_open = true;
  std::string updated_at;

  friend bool operator==(const UiSessionState&, const UiSessionState&) = default;
};

UiSessionState default_ui_session_state();

// Key/value JSON texts in app_settings of shared.db, on a connection opened per call.
// A missing home directory reads as nothing and writes nothing; a missing shared.db is not
// created by a read.
Result<std::optional<std::string>> get_app_setting(const HomeLayout& home, std::string_view key);
Status set_app_setting(const HomeLayout& home, std::string_view key, std::string_view value_json);
Result<UiSessionState> load_ui_session_state(const HomeLayout& home);
Status save_ui_session_state(const HomeLayout& home, const UiSessionState& state);

}  // namespace zorv::storage
