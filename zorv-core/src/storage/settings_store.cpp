/*
 * Keeps key/value settings and the single row of window state in the shared database, and converts
 * that window state to and from JSON. Each load or save opens its own connection through
 * open_settings_db and compiles its SQL through prepare_setting, which applies the schema only
 * after a first compile has failed. Reads answer a missing home folder or database file with
 * nothing or with defaults, while writes report a missing home as an error. JSON text is first
 * checked for repeated keys and then takes the same field-by-field path as an already parsed
 * value.
 */
#include "storage/settings_store.hpp"

#include <cerrno>
#include <set>
#include <system_error>
#include <vector>

#include "storage/direct_connection.hpp"
#include "storage/sql_rows.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace zorv::storage {

namespace {

// A path whose status cannot be read counts as absent, so a permission error or a dangling link
// gives false instead of an exception.
bool exists_with_metadata(const std::filesystem::path& path) {
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(st);
}

// A missing key leaves `out` as it was, which is how the caller's defaults survive. A null is not
// a string and is refused.
Status read_text(const OrderedJson& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (!it->is_string()) {
    return fail(CoreError::json(std::string("invalid type for '") + key + "': expected a string"));
  }
  out = it->get<std::string>();
  return {};
}

}  // namespace

std::string default_active_tab() {
  return "brain";
}
std::string default_memory_subtab() {
  return "lessons";
}
std::string default_settings_category() {
  return "general";
}
std::string default_log_drawer_mode() {
  return "right";
}

// The literals repeat the member initialisers of UiSessionState, so a changed default has to be
// changed in both places. An empty updated_at marks a state that did not come from a saved row.
UiSessionState default_ui_session_state() {
  UiSessionState s;
  s.active_tab = default_active_tab();
  s.memory_subtab = default_memory_subtab();
  s.settings_category = default_settings_category();
  s.brain_filter = "all";
  s.selected_satellite_id.reset();
  s.log_drawer_mode = default_log_drawer_mode();
  s.log_drawer_open = true;
  s.updated_at.clear();
  return s;
}

OrderedJson to_json(const UiSessionState& s) {
  return record_kit::write_record_ordered(s);
}

// Each open object has its own set of keys, pushed at its start and popped at its end. So
// {"a":1,"b":{"a":2}} passes, while {"a":1,"a":2} fails with "duplicate field `a`". A repeat
// inside an unknown nested object is refused too.
Result<UiSessionState> ui_session_state_from_json(std::string_view text) {
  // nlohmann keeps the last of two equal keys; track the keys of every open object instead.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  auto on_event = [&](int /*depth*/, OrderedJson::parse_event_t event, OrderedJson& parsed) {
    switch (event) {
      case OrderedJson::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case OrderedJson::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case OrderedJson::parse_event_t::key:
        // insert().second is false when the key is already in the innermost object's set. Only the
        // first repeat is remembered, and it is the one the error names.
        if (!open_objects.empty() &&
            !open_objects.back().insert(parsed.get<std::string>()).second && !duplicate) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    // Returning true keeps the parsed value; false would make the parser drop it from the
    // document.
    return true;
  };
  OrderedJson doc;
  try {
    doc = OrderedJson::parse(text.begin(), text.end(), on_event);
  } catch (const OrderedJson::exception& e) {
    return fail(CoreError::json(e.what()));
  }
  // Looked at only after the whole text has parsed, so a syntax error further on is reported in
  // preference to a repeated key.
  if (duplicate) return fail(CoreError::json("duplicate field `" + *duplicate + "`"));
  return ui_session_state_from_value(doc);
}

// Starts from the defaults and overwrites only what the document holds, so {} yields the default
// state. Repeated keys can no longer be seen here, because the parser has already merged them.
Result<UiSessionState> ui_session_state_from_value(const OrderedJson& doc) {
  if (!doc.is_object()) return fail(CoreError::json("invalid type: expected a JSON object"));

  UiSessionState s = default_ui_session_state();
  for (auto [key, field] :
       {std::pair{"active_tab", &s.active_tab}, std::pair{"memory_subtab", &s.memory_subtab},
        std::pair{"settings_category", &s.settings_category},
        std::pair{"brain_filter", &s.brain_filter},
        std::pair{"log_drawer_mode", &s.log_drawer_mode}, std::pair{"updated_at", &s.updated_at}}) {
    if (auto ok = read_text(doc, key, *field); !ok) return fail(ok.error());
  }
  // Null and a missing key both mean that no satellite is selected. The other fields refuse null.
  if (auto it = doc.find("selected_satellite_id"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) {
      return fail(CoreError::json("invalid type for 'selected_satellite_id': expected a string"));
    }
    s.selected_satellite_id = it->get<std::string>();
  }
  if (auto it = doc.find("log_drawer_open"); it != doc.end()) {
    if (!it->is_boolean()) {
      return fail(CoreError::json("invalid type for 'log_drawer_open': expected a boolean"));
    }
    s.log_drawer_open = it->get<bool>();
  }
  return s;
}

namespace {

// A write into a home folder that is gone reports it: the caller would otherwise believe the
// value saved, and creating the folder here would hide a moved or unmounted home.
CoreError missing_home(const core::HomeLayout& home) {
  return CoreError::io(std::error_code(ENOENT, std::generic_category()), home.root());
}

// A settings connection without the schema: the file nearly always holds its tables already,
// and a setting is read or written far more often than a file is new.
Result<std::optional<Connection>> open_settings_db(const core::HomeLayout& home) {
  // An empty optional inside a successful result means that the home is gone. Callers must test
  // the result first and the optional second, hence the double dereference after both checks.
  if (!exists_with_metadata(home.root())) return std::optional<Connection>{};
  auto conn = open_direct_connection(home.shared_db_path());
  if (!conn) return fail(conn.error());
  return std::optional<Connection>(std::move(*conn));
}

// The statement on a settings connection. Only a file that lacks what it names (a new file, or
// one older than a table or column) gets the schema, once, and the statement again.
Result<Statement> prepare_setting(Connection& conn, std::string_view sql) {
  // SQLite resolves table and column names while compiling, so a missing one shows up here, before
  // any value is bound. The cause is not examined: this first error is dropped, and the caller
  // sees the schema's error or that of the second prepare.
  if (auto stmt = conn.prepare(sql)) return stmt;
  if (auto made = apply_shared_schema(conn); !made) return fail(made.error());
  return conn.prepare(sql);
}

}  // namespace

Result<std::optional<Connection>> open_shared_db_direct(const core::HomeLayout& home) {
  auto conn = open_settings_db(home);
  // Passes on both a failed open and a missing home unchanged; the schema step needs a real
  // connection.
  if (!conn || !*conn) return conn;
  if (auto made = ensure_shared_schema(**conn); !made) return fail(made.error());
  return conn;
}

Result<std::optional<std::string>> get_app_setting(const core::HomeLayout& home,
                                                   std::string_view key) {
  // open_settings_db looks only at the home folder, so the file itself has to be checked before it
  // is reached.
  if (!exists_with_metadata(home.shared_db_path())) return std::optional<std::string>{};
  auto conn = open_settings_db(home);
  if (!conn) return fail(conn.error());
  if (!*conn) return std::optional<std::string>{};
  auto stmt = prepare_setting(**conn, "SELECT value_json FROM app_settings WHERE key = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto bound = sql::bind_all(*stmt, key); !bound) return fail(bound.error());
  // No row gives an empty optional, but a stored value that is not text is an error. The text is
  // returned unparsed.
  return sql::first<std::string>(*stmt, [](sql::RowReader& r) { return r.text(0); });
}

// The value is stored as the text given, without being parsed, so the caller is responsible for
// passing JSON. A second write to the same key replaces both the value and its time.
Status set_app_setting(const core::HomeLayout& home, std::string_view key,
                       std::string_view value_json) {
  auto conn = open_settings_db(home);
  if (!conn) return fail(conn.error());
  if (!*conn) return fail(missing_home(home));
  auto stmt =
      prepare_setting(**conn,
                      "INSERT INTO app_settings (key, value_json, updated_at) VALUES (?1, ?2, ?3) "
                      "ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json, "
                      "updated_at = excluded.updated_at");
  if (!stmt) return fail(stmt.error());
  return sql::run_bound(*stmt, key, value_json, util::now_rfc3339());
}

// Defaults stand in for a missing file, a missing home and a missing row. A failed open, a failed
// query or a column of the wrong type is returned as an error, not covered by defaults.
Result<UiSessionState> load_ui_session_state(const core::HomeLayout& home) {
  if (!exists_with_metadata(home.shared_db_path())) return default_ui_session_state();
  auto conn = open_settings_db(home);
  if (!conn) return fail(conn.error());
  if (!*conn) return default_ui_session_state();
  auto stmt = prepare_setting(
      **conn,
      "SELECT active_tab, memory_subtab, settings_category, brain_filter, selected_satellite_id, "
      "log_drawer_mode, log_drawer_open, updated_at FROM ui_session_state WHERE id = 1");
  if (!stmt) return fail(stmt.error());
  // The indices follow the order of the SELECT list, so a column added there shifts every index
  // after it. Only column 4 may be NULL; a NULL in another one fails the whole row.
  auto row = sql::first<UiSessionState>(*stmt, [](sql::RowReader& r) {
    UiSessionState s;
    s.active_tab = r.text(0);
    s.memory_subtab = r.text(1);
    s.settings_category = r.text(2);
    s.brain_filter = r.text(3);
    s.selected_satellite_id = r.optional_text(4);
    s.log_drawer_mode = r.text(5);
    s.log_drawer_open = r.boolean(6);
    s.updated_at = r.text(7);
    return s;
  });
  if (!row) return fail(row.error());
  if (!*row) return default_ui_session_state();
  return std::move(**row);
}

// The time of the save is written in place of s.updated_at, so a state loaded back can differ from
// the one passed in. The fixed id 1 makes each later save overwrite the same row.
Status save_ui_session_state(const core::HomeLayout& home, const UiSessionState& s) {
  auto conn = open_settings_db(home);
  if (!conn) return fail(conn.error());
  if (!*conn) return fail(missing_home(home));
  auto stmt = prepare_setting(
      **conn,
      "INSERT INTO ui_session_state (id, active_tab, memory_subtab, settings_category, "
      "brain_filter, selected_satellite_id, log_drawer_mode, log_drawer_open, updated_at) "
      "VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
      "ON CONFLICT(id) DO UPDATE SET active_tab = excluded.active_tab, "
      "memory_subtab = excluded.memory_subtab, settings_category = excluded.settings_category, "
      "brain_filter = excluded.brain_filter, "
      "selected_satellite_id = excluded.selected_satellite_id, "
      "log_drawer_mode = excluded.log_drawer_mode, log_drawer_open = excluded.log_drawer_open, "
      "updated_at = excluded.updated_at");
  if (!stmt) return fail(stmt.error());
  // The id is a literal in the SQL, so ?1 is active_tab and ?8 the time. The values must stay in
  // the order of the column list.
  return sql::run_bound(*stmt, s.active_tab, s.memory_subtab, s.settings_category, s.brain_filter,
                        s.selected_satellite_id, s.log_drawer_mode, s.log_drawer_open,
                        util::now_rfc3339());
}

}  // namespace zorv::storage
