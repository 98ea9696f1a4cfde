/*
 * Checks app settings and the saved UI session state against a real SQLite file in a temporary
 * home, and the state's JSON form without a file. Three of the tests also open a second, plain
 * connection on the same database to count rows, read stamps or plant values that the store's own
 * calls did not write. That connection creates a database that is not there, so it comes after the
 * first save, or before it where an old file has to be built by hand.
 */
#include <gtest/gtest.h>

#include <thread>

#include "storage/settings_store.hpp"
#include "storage_test_support.hpp"
#include "util/time.hpp"

namespace zorv::storage {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

TEST(StorageSettings, MissingHomeOrDatabase) {
  TempDir dir;
  const core::HomeLayout gone(dir.path() / "missing");
  EXPECT_EQ(get_app_setting(gone, "k"), Result<std::optional<std::string>>(std::nullopt));
  EXPECT_EQ(load_ui_session_state(gone), Result<UiSessionState>(default_ui_session_state()));
  // A write into a missing home reports the failure and creates nothing.
  for (const Status& written : {set_app_setting(gone, "k", "1"), save_ui_session_state(gone, {})}) {
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind(), CoreError::Kind::Io);
    // The word is the last part of the home's path, so the message has to tell which folder was
    // concerned.
    EXPECT_NE(written.error().message().find("missing"), std::string::npos)
        << written.error().message();
  }
  EXPECT_FALSE(fs::exists(gone.root()));

  // A read creates no database; the defaults come back.
  const core::HomeLayout home(dir.path());
  EXPECT_EQ(get_app_setting(home, "never"), Result<std::optional<std::string>>(std::nullopt));
  auto state = load_ui_session_state(home);
  ASSERT_TRUE(state.has_value());
  // Fields in order: tab, memory subtab, settings category, brain filter, satellite, drawer mode,
  // drawer open, stamp.
  EXPECT_EQ(*state, (UiSessionState{"brain", "lessons", "general", "all", std::nullopt, "right",
                                    true, ""}));
  EXPECT_FALSE(fs::exists(home.shared_db_path()));
}

TEST(StorageSettings, AppSettingUpsertKeepsOneRow) {
  TempDir dir;
  const core::HomeLayout home(dir.path());
  ASSERT_TRUE(set_app_setting(home, "ui_prefs", "{\"a\":1}").has_value());
  EXPECT_TRUE(fs::exists(home.shared_db_path()));
  auto conn = testing::open_plain(home.shared_db_path());
  const auto first = testing::query_text(conn, "SELECT updated_at FROM app_settings");
  // The check below is strictly greater, so the two writes need different stamps; two milliseconds
  // are enough only while stamps keep fractions of a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(set_app_setting(home, "ui_prefs", "{\"a\":2}").has_value());
  EXPECT_EQ(get_app_setting(home, "ui_prefs"),
            Result<std::optional<std::string>>(std::string("{\"a\":2}")));
  EXPECT_EQ(testing::query_int(conn, "SELECT count(*) FROM app_settings"), 1);
  const auto second = testing::query_text(conn, "SELECT updated_at FROM app_settings");
  // Compared as instants, since RFC 3339 texts with differing numbers of fraction digits need not
  // sort by time.
  EXPECT_GT(*util::parse_rfc3339(second), *util::parse_rfc3339(first));
  EXPECT_EQ(get_app_setting(home, "other"), Result<std::optional<std::string>>(std::nullopt));

  // X'..' is a blob, and SQLite keeps a blob as one even in a TEXT column. The read must report
  // the wrong storage type instead of passing the bytes on as text. The new table also changes the
  // schema from another connection just before that read.
  ASSERT_TRUE(
      conn.exec("CREATE TABLE x (y); UPDATE app_settings SET value_json = X'7B7D'").has_value());
  auto wrong = get_app_setting(home, "ui_prefs");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), CoreError::Kind::Sqlite);
}

TEST(StorageSettings, SessionStateRoundTrip) {
  TempDir dir;
  const core::HomeLayout home(dir.path());
  // Every field differs from its default, so a column that a save or load left out would show up
  // in the comparison.
  UiSessionState s{"memory", "rules",  "network", "codex",
                   "sat-1",  "bottom", false,     "1999-01-01T00:00:00Z"};
  ASSERT_TRUE(save_ui_session_state(home, s).has_value());
  s.active_tab = "skills";
  // Clearing a satellite that was already saved shows that the second save overwrites the old
  // value with NULL rather than keeping it.
  s.selected_satellite_id.reset();
  ASSERT_TRUE(save_ui_session_state(home, s).has_value());

  auto loaded = load_ui_session_state(home);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_NE(loaded->updated_at, "1999-01-01T00:00:00Z");  // stamped by the save
  EXPECT_TRUE(util::parse_rfc3339(loaded->updated_at).has_value());
  // The stamp is the one field that cannot be predicted; taking it over lets the whole struct be
  // compared.
  s.updated_at = loaded->updated_at;
  EXPECT_EQ(*loaded, s);

  auto conn = testing::open_plain(home.shared_db_path());
  EXPECT_EQ(testing::query_int(conn, "SELECT count(*) FROM ui_session_state"), 1);
  // The last save stored false, so the true read next can only come from the 2: a nonzero number
  // counts as open.
  ASSERT_TRUE(conn.exec("UPDATE ui_session_state SET log_drawer_open = 2").has_value());
  EXPECT_TRUE(load_ui_session_state(home)->log_drawer_open);
  // One unreadable column fails the whole load; no default is put in its place.
  ASSERT_TRUE(conn.exec("UPDATE ui_session_state SET brain_filter = X'00'").has_value());
  auto bad = load_ui_session_state(home);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), CoreError::Kind::Sqlite);
}

// A file from before the window's log drawer existed: its settings read as they are, and the
// first statement that names a newer column brings the whole schema, columns included.
TEST(StorageSettings, AnOlderFileGetsTheSchemaWhenAStatementNeedsIt) {
  TempDir dir;
  const core::HomeLayout home(dir.path());
  {
    auto conn = testing::open_plain(home.shared_db_path());
    // The session table has neither log_drawer_mode nor log_drawer_open, while app_settings
    // already has what a setting needs.
    ASSERT_TRUE(conn.exec("CREATE TABLE app_settings (key TEXT PRIMARY KEY, value_json TEXT NOT "
                          "NULL, updated_at TEXT NOT NULL);"
                          "INSERT INTO app_settings VALUES ('k', '[1]', 't');"
                          "CREATE TABLE ui_session_state (id INTEGER PRIMARY KEY CHECK (id = 1), "
                          "active_tab TEXT NOT NULL DEFAULT 'brain', memory_subtab TEXT NOT NULL "
                          "DEFAULT 'lessons', settings_category TEXT NOT NULL DEFAULT 'general', "
                          "brain_filter TEXT NOT NULL DEFAULT 'all', selected_satellite_id TEXT, "
                          "updated_at TEXT NOT NULL);"
                          "INSERT INTO ui_session_state (id, active_tab, updated_at) "
                          "VALUES (1, 'memory', 'u');")
                    .has_value());
  }
  auto conn = testing::open_plain(home.shared_db_path());
  // The number of tables tells whether the full schema has been applied: it stays at 2 until then.
  const std::string tables = "SELECT count(*) FROM sqlite_master WHERE type = 'table'";
  ASSERT_EQ(testing::query_int(conn, tables), 2);
  ASSERT_TRUE(set_app_setting(home, "k", "[2]").has_value());
  EXPECT_EQ(get_app_setting(home, "k"), Result<std::optional<std::string>>(std::string("[2]")));
  EXPECT_EQ(testing::query_int(conn, tables), 2);

  auto loaded = load_ui_session_state(home);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  // "memory" and "u" come from the old row, the next three texts from the old table's defaults,
  // and "right" and true from the columns just added.
  EXPECT_EQ(*loaded, (UiSessionState{"memory", "lessons", "general", "all", std::nullopt, "right",
                                     true, "u"}));
  EXPECT_GT(testing::query_int(conn, tables), 2);
  // query_int gives -1 when the statement does not compile, so 0 means that chunks now exists and
  // is empty.
  EXPECT_EQ(testing::query_int(conn, "SELECT count(*) FROM chunks"), 0);
  UiSessionState s = default_ui_session_state();
  s.log_drawer_mode = "bottom";
  ASSERT_TRUE(save_ui_session_state(home, s).has_value());
  EXPECT_EQ(load_ui_session_state(home)->log_drawer_mode, "bottom");
}

TEST(StorageSettings, SessionStateJson) {
  UiSessionState s = default_ui_session_state();
  s.selected_satellite_id = "x";
  // Comparing the dumped text pins the key order too, and that an unset satellite is written as
  // null instead of being left out.
  EXPECT_EQ(to_json(default_ui_session_state()).dump(),
            "{\"active_tab\":\"brain\",\"memory_subtab\":\"lessons\",\"settings_category\":"
            "\"general\",\"brain_filter\":\"all\",\"selected_satellite_id\":null,"
            "\"log_drawer_mode\":\"right\",\"log_drawer_open\":true,\"updated_at\":\"\"}");
  EXPECT_EQ(ui_session_state_from_json(to_json(s).dump()), Result<UiSessionState>(s));

  // Keys that are absent take their defaults, and an unknown key is skipped whatever its value
  // holds.
  auto partial = ui_session_state_from_json(R"({"active_tab":"skills","extra":[1,{"a":1}]})");
  ASSERT_TRUE(partial.has_value());
  UiSessionState expected = default_ui_session_state();
  expected.active_tab = "skills";
  EXPECT_EQ(*partial, expected);

  // Refused are a repeated key, wrong types, null for a field that is not optional, a root that is
  // no object and cut-off text. The last case repeats a key inside an unknown one, so skipped
  // values are checked as well.
  for (const char* bad : {R"({"active_tab":"a","active_tab":"b"})", R"({"log_drawer_open":1})",
                          R"({"active_tab":null})", R"({"selected_satellite_id":3})", "[]", "{",
                          R"({"x":{"k":1,"k":2}})"}) {
    auto r = ui_session_state_from_json(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Json) << bad;
  }
  // The same key in two different objects is no duplicate.
  EXPECT_TRUE(ui_session_state_from_json(R"({"a":{"k":1},"b":{"k":2}})").has_value());
}

}  // namespace
}  // namespace zorv::storage
