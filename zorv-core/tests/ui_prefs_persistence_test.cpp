/*
 * Tests how UI preferences are loaded, initialised and saved across two places, an app setting in
 * the shared database and a ui_prefs.json file. Loading tries the setting first, then the file,
 * whose record it copies into the setting, and then the defaults. Initialising builds on that: it
 * stores machine defaults on a first run, fills in automatic values and publishes the results to
 * the compute settings. Those settings are process-wide, so the fixture puts them back after each
 * test.
 */
#include "ui_prefs/persistence.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "compute/runtime_budget.hpp"
#include "storage/settings_store.hpp"
#include "util/files.hpp"

namespace zorv::ui_prefs {
namespace {

namespace fs = std::filesystem;

class UiPrefsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zorv-prefs-XXXXXX").string();
    // mkdtemp replaces the X characters inside the string itself, so the path can be copied to
    // dir_ only after the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // With an error code passed in, a failed removal does not throw and the resets below still
    // run.
    std::error_code ec;
    fs::remove_all(dir_, ec);
    compute::publish_cpu_share(95);
    compute::publish_ram_cache_mb(0);
    compute::publish_embed_batch_size(0);
  }

  // Built on each call because dir_ is not known until SetUp has run.
  [[nodiscard]] core::HomeLayout home() const { return core::HomeLayout(dir_ / "home"); }
  [[nodiscard]] fs::path file() const { return dir_ / "home" / "ui_prefs.json"; }
  // A store that cannot be read fails the test here; nullopt without a failure means that no
  // setting is stored.
  [[nodiscard]] std::optional<std::string> setting() const {
    auto s = storage::get_app_setting(home(), kUiPrefsSettingKey);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : std::nullopt;
  }
  void put_setting(std::string_view text) const {
    fs::create_directories(home().root());
    ASSERT_TRUE(storage::set_app_setting(home(), kUiPrefsSettingKey, text));
  }
  void put_file(std::string_view text) const {
    fs::create_directories(file().parent_path());
    ASSERT_TRUE(util::write_file_in_place(file(), text));
  }

  // A fixed machine makes the expected batch size of 128 independent of the host running the test.
  static compute::MachineProfile laptop() {
    compute::MachineProfile m;
    m.physical_cores = 8;
    m.logical_cores = 16;
    m.total_ram_mb = 16384;
    return m;
  }

  fs::path dir_;
};

TEST_F(UiPrefsStore, NothingStoredLoadsDefaultsAndWritesNothing) {
  // The root folder exists, so a missing database afterwards shows that looking up the setting did
  // not create one.
  fs::create_directories(home().root());
  auto p = load_ui_prefs(home());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, default_ui_prefs());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(home().shared_db_path()));
}

TEST_F(UiPrefsStore, FirstRunStoresMachineDefaultsInFileAndSetting) {
  auto p = init_ui_prefs(home(), laptop());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->graphics_preset, GraphicsPreset::FullNeural);
  EXPECT_EQ(p->embed_batch_size, 128U);
  // The expected cache size comes from the memory budget function, which is not given the laptop
  // profile, so no fixed number can be written here.
  EXPECT_EQ(p->ram_cache_mb, compute::machine_memory_budget().default_ram_cache_mb);
  EXPECT_EQ(compute::embed_batch_size_setting(), 128U);

  auto text = util::read_file(file());
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->ends_with("}\n"));
  EXPECT_FALSE(text->ends_with("\n\n"));
  // File and setting hold the same bytes, final line feed included.
  EXPECT_EQ(setting(), *text);
  EXPECT_EQ(*decode_ui_prefs_text(*text), *p);
  EXPECT_NE(text->find("\"embed_batch_size\": 128,"), std::string::npos);
  // No temporary sibling is left behind.
  for (const auto& entry : fs::directory_iterator(home().root())) {
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
  }
}

TEST_F(UiPrefsStore, ValidSettingWinsAndTheFileIsNotRead) {
  put_setting(R"({"theme":"neon_dark","cpu_usage_pct":3})");
  // Reading this file would make the load fail, so a successful load proves that it was left
  // alone.
  put_file("not json");
  auto p = load_ui_prefs(home());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->theme, ThemeMode::Dark);
  EXPECT_EQ(p->cpu_usage_pct, 10);  // normalised, not written back
  EXPECT_EQ(setting(), R"({"theme":"neon_dark","cpu_usage_pct":3})");
  EXPECT_EQ(*util::read_file(file()), "not json");
}

TEST_F(UiPrefsStore, BadSettingMigratesTheFileRecord) {
  // Theme names are case-sensitive, so "Dark" makes the whole setting unusable and the load turns
  // to the file.
  put_setting(R"({"theme":"Dark"})");
  put_file(R"({"branch_namespace":"a b","cpu_usage_pct":100})");
  auto p = load_ui_prefs(home());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->branch_namespace, "ab");
  EXPECT_EQ(p->cpu_usage_pct, 95);
  // The setting receives the normalised record, with "a b" turned into "ab" and 100 lowered to 95,
  // while the file keeps its original text.
  EXPECT_EQ(setting(), encode_ui_prefs_pretty(*p));
  EXPECT_EQ(*util::read_file(file()), R"({"branch_namespace":"a b","cpu_usage_pct":100})");
}

TEST_F(UiPrefsStore, BrokenFileIsReportedWhenTheSettingCannotBeUsed) {
  put_file(R"({"theme":"dark","theme":"light"})");
  auto p = load_ui_prefs(home());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind(), CoreError::Kind::Json);
  EXPECT_EQ(p.error().text(), "duplicate field `theme`");

  fs::remove(file());
  // A folder at this path exists but cannot be read as a file. That must give an Io error, not be
  // taken for a missing file and answered with defaults.
  fs::create_directories(file());  // present but not readable as a file
  p = load_ui_prefs(home());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind(), CoreError::Kind::Io);
}

TEST_F(UiPrefsStore, LaterStartLoadsFillsAutomaticValuesAndSavesNothing) {
  // Batch size and cache size are absent here, so they are filled in for the running program while
  // the stored text stays as it was.
  put_setting(R"({"cpu_usage_pct":40,"graphics_preset":"eco"})");
  auto p = init_ui_prefs(home(), laptop());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->graphics_preset, GraphicsPreset::Eco);
  EXPECT_EQ(p->embed_batch_size, 128U);
  EXPECT_NE(p->ram_cache_mb, 0U);
  EXPECT_EQ(compute::cpu_share(), 40);
  EXPECT_EQ(setting(), R"({"cpu_usage_pct":40,"graphics_preset":"eco"})");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(UiPrefsStore, PersistNormalisesACopy) {
  UiPrefs p = default_ui_prefs();
  p.cpu_usage_pct = 200;
  // A mirror address with plain http does not survive normalising and is stored as no mirror.
  p.hf_mirror_url = "http://plain.example";
  ASSERT_TRUE(persist_ui_prefs(p, home()));
  // The caller's object keeps 200; the limit of 95 applies to the stored copy.
  EXPECT_EQ(p.cpu_usage_pct, 200);
  auto stored = decode_ui_prefs_text(*util::read_file(file()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->cpu_usage_pct, 95);
  EXPECT_EQ(stored->hf_mirror_url, std::nullopt);
  // The load answers from the setting and the record above came from the file, so equality shows
  // that both were written alike.
  EXPECT_EQ(*load_ui_prefs(home()), *stored);
}

}  // namespace
}  // namespace zorv::ui_prefs
