#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "record_kit/record.hpp"
#include "storage/sqlite.hpp"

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
std::string default_active_tab();
std::string default_memory_subtab();
std::string default_settings_category();
std::string default_log_drawer_mode();

// JSON form exchanged with the web UI: the eight fields in declaration order. Decoding takes
// defaults for missing keys, ignores unknown ones, and refuses a key given twice or a value
// of the wrong type (`Json`).
nlohmann::ordered_json to_json(const UiSessionState& state);
Result<UiSessionState> ui_session_state_from_json(std::string_view text);
// The same from a value already parsed (the window's command argument).
Result<UiSessionState> ui_session_state_from_value(const OrderedJson& value);

// A fresh connection to shared.db with the pragma batch and both schema batches applied (run
// once per file in this process: `ensure_shared_schema`); nothing when the home directory
// does not exist.
Result<std::optional<Connection>> open_shared_db_direct(const core::HomeLayout& home);

// Key/value JSON texts in app_settings of shared.db, on a connection opened per call.
// A missing home directory reads as nothing and writes nothing; a missing shared.db is not
// created by a read. The schema is applied only to a file that lacks the table or a column
// the call names.
Result<std::optional<std::string>> get_app_setting(const core::HomeLayout& home,
                                                   std::string_view key);
Status set_app_setting(const core::HomeLayout& home, std::string_view key,
                       std::string_view value_json);
Result<UiSessionState> load_ui_session_state(const core::HomeLayout& home);
Status save_ui_session_state(const core::HomeLayout& home, const UiSessionState& state);

}  // namespace zorv::storage

namespace zorv::record_kit {

ZORV_RECORD(storage::UiSessionState, "UiSessionState", required("active_tab", &R::active_tab),
            required("memory_subtab", &R::memory_subtab),
            required("settings_category", &R::settings_category),
            required("brain_filter", &R::brain_filter),
            nullable("selected_satellite_id", &R::selected_satellite_id),
            required("log_drawer_mode", &R::log_drawer_mode),
            required("log_drawer_open", &R::log_drawer_open),
            required("updated_at", &R::updated_at));

}  // namespace zorv::record_kit
