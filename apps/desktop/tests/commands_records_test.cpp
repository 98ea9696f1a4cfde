/*
 * Calls the desktop commands for bundles, persisted memories, chat sync, logs and the model-server
 * runtime by name through call_command, and checks the JSON reply together with the files, rows
 * and live state left behind. Each test wires a real core over a temporary directory, seeds it
 * with the storage, settings or file helpers, and then acts only through the command under test.
 * Tests that restore from one home into another seed and export the first before the second is
 * imported into, so a value found afterwards can be traced to one side. Replies are compared down
 * to key order and exact error text, because both are pinned here as part of the contract.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bundle/export.hpp"
#include "commands/bodies.hpp"
#include "compute/gpu_probe.hpp"
#include "core/home_layout.hpp"
#include "core_wiring.hpp"
#include "desktop_state.hpp"
#include "importers/chat_sync_state.hpp"
#include "mcp_log/mcp_log.hpp"
#include "models/live_model_config.hpp"
#include "models/model_config.hpp"
#include "storage/common_ops.hpp"
#include "storage/db_router.hpp"
#include "storage/settings_store.hpp"
#include "temp_dir.hpp"
#include "test_files.hpp"
#include "ui_prefs/persistence.hpp"
#include "util/unicode_space.hpp"
#include "wired_home.hpp"

namespace zorv::desktop {
namespace {

namespace fs = std::filesystem;
using desktop::CommandReply;
using zorv::testing::read_file;
using zorv::testing::write_file;

// Dereferences the parse result without testing it, so the text has to be valid JSON, including
// any path spliced into a raw literal. Tests that build a json::Value instead leave the escaping
// to the library.
json::Value args_of(std::string_view text) {
  return *json::parse(text);
}

// A home wired as start-up wires it: the core and its databases and the telemetry bridge.
struct WiredHome {
  // The order matters: the layout is initialised first, the core handles are built on it, the
  // subsystems are wired to the home and then to the handles, and the state comes last because it
  // takes all of them. EXPECT is used since the fatal ASSERT macros return from the function and
  // cannot be used in a constructor.
  WiredHome() {
    EXPECT_TRUE(core::init_home_layout(home));
    handles = build_test_core(home);
    wire_home_subsystems(subsystems, home);
    wire_core_subsystems(subsystems, handles);
    subsystems.telemetry.prepare_agent_registry(home);
    state = std::make_unique<DesktopState>(home, subsystems, ui_prefs::default_ui_prefs(), handles);
  }
  // The default id is the one chunk() stamps on its rows and the one the commands fall back to
  // when no agentId is given, so a test that names no agent seeds and queries the same database.
  storage::StorePtr agent_store(const std::string& id = "vovoreroder") const {
    return (*handles->context->db->get_agent_store(id))->store;
  }
  storage::StorePtr shared_store() const {
    return (*handles->context->db->get_shared_store())->store;
  }

  // Declaration order carries the lifetimes: home is initialised from dir.path(), so dir has to
  // come first. Destruction runs the other way, so the state goes first and the directory outlives
  // the handles and subsystems built on it.
  testing::TempDir dir;
  core::HomeLayout home{dir.path()};
  std::shared_ptr<CoreHandles> handles;
  Subsystems subsystems;
  std::unique_ptr<DesktopState> state;
};

// Only the id, document path and text vary. Two chunks given the same path are parts of one
// document, which is how a test gets one listed document whose deletion reports two rows.
storage::MemoryChunk chunk(std::string id, std::string doc, std::string text) {
  storage::MemoryChunk c;
  c.id = std::move(id);
  c.doc_path = std::move(doc);
  c.doc_hash = "h";
  c.kind = "memory";
  c.content = std::move(text);
  c.agent_id = "vovoreroder";
  c.visibility = "private";
  c.token_count = 3;
  return c;
}

// Counts documents rather than chunks, on one page of at most 200 from offset 0. A failed query
// also answers 0, which would satisfy a test expecting no match, so the EXPECT is what makes such
// a failure visible.
std::uint64_t docs_matching(const storage::StorePtr& store, const std::string& text) {
  auto page = storage::list_persisted_memories(*store, text, std::nullopt, 200, 0);
  EXPECT_TRUE(page) << page.error().message();
  return page ? page->items.size() : 0;
}

// Folds success and failure into one string so that a single EXPECT_EQ covers both. A reply of 2
// becomes "(ok) 2", and the prefix keeps a success from being taken for an error text.
std::string error_of(const CommandReply& r) {
  return r ? std::string("(ok) ") + json::write_compact(*r) : r.error();
}

// --- Bundles -------------------------------------------------------------------------------

const std::string kNoisyNote =
    "# Decisions\n\nkeep the retry budget at three\n## Latest page snapshot\nuid=1_1 "
    "RootWebArea\n  StaticText\nafter the snapshot\n";

TEST(BundleCommands, RoundTripRestoresNotesAndReindexesWithoutPageSnapshots) {
  WiredHome from;
  // The note goes to disk only, while the row seeded below holds nothing but snapshot text for a
  // decisions.md document. Later hits for "retry budget" therefore show that the note itself was
  // indexed, not that an old row was copied across.
  write_file(from.home.memory_dir() / "decisions.md", kNoisyNote);
  // A database indexed before the noise filter existed carries the snapshot lines; the
  // restore's rebuild must not keep them.
  ASSERT_TRUE(storage::upsert_chunks(
      *from.agent_store(),
      {chunk("old-1", "01_MEMORY/decisions.md", "uid=1_1 RootWebArea StaticText")},
      "2026-01-01T00:00:00Z"));
  // Written to the home's stored record without going through from.state, whose live preferences
  // still hold the defaults it was built with. The Light theme that arrives in the other home thus
  // comes from the stored record.
  auto prefs = ui_prefs::default_ui_prefs();
  prefs.theme = ui_prefs::ThemeMode::Light;
  ASSERT_TRUE(ui_prefs::persist_ui_prefs(prefs, from.home));
  testing::TempDir out;
  const fs::path bundle = out.path() / "backup.zorv-bundle";

  // Each argument is padded on purpose, and the three are treated differently: the output path is
  // trimmed, the passphrase keeps its spaces, and a key path of blanks counts as not given, so the
  // reply's pq_keyfile_path is null.
  auto exported = call_command(*from.state, "export_bundle",
                               args_of(R"({"outputPath":"  )" + bundle.string() +
                                       R"(  ","passphrase":"  two words  ","pqKeyPath":"   "})"));
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_EQ((*exported)["output_path"], bundle.string());
  EXPECT_EQ((*exported)["encrypted"], true);
  // A non-empty passphrase has to select a suite other than the sealed one, which is what an
  // export with an empty passphrase answers.
  EXPECT_NE((*exported)["cipher_suite"], bundle::kSealedSuite);
  EXPECT_TRUE((*exported)["pq_keyfile_path"].is_null());
  EXPECT_EQ((*exported)["include_db"], true);
  EXPECT_GE((*exported)["db_files_included"].get<std::uint64_t>(), 1u);
  // items() walks the object in its stored order, so comparing the collected vector pins the order
  // of the keys as well as their names. An added, dropped or moved key fails here.
  std::vector<std::string> keys;
  for (const auto& [k, v] : exported->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"output_path", "encrypted", "cipher_suite",
                                            "pq_keyfile_path", "include_db", "db_files_included",
                                            "file_count", "total_bytes", "manifest_sha256"}));

  WiredHome to;
  // Not trimmed: the spaces are part of the passphrase.
  auto wrong = call_command(
      *to.state, "import_bundle",
      args_of(R"({"bundlePath":")" + bundle.string() + R"(","passphrase":"two words"})"));
  // The refused attempt runs against the same home as the successful import below, so the test
  // also shows that a wrong passphrase does not stand in the way of a later correct one.
  EXPECT_FALSE(wrong);

  auto imported = call_command(
      *to.state, "import_bundle",
      args_of(R"({"bundlePath":")" + bundle.string() + R"(","passphrase":"  two words  "})"));
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ((*imported)["was_encrypted"], true);
  // Compared both as a value and as text, so that an empty list reaches the page as [] and not as
  // null.
  EXPECT_EQ((*imported)["missing_models"], json::Value::array());
  EXPECT_EQ(json::write_compact((*imported)["missing_models"]), "[]");

  // Reads the live record of a state that was built before the import, so the theme has to reach
  // the open window without a restart.
  EXPECT_EQ(to.state->ui_prefs->read().theme, ui_prefs::ThemeMode::Light);
  // The restored file must equal the original byte for byte, snapshot lines included. The filter
  // shapes what is indexed and leaves the note on disk as it was.
  std::ifstream restored(to.home.memory_dir() / "decisions.md");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(restored), {}), kNoisyNote);
  // The text on both sides of the snapshot stays searchable, so the filter cuts the snapshot lines
  // and not the rest of the note after them. The two zero counts cover the old row as well as the
  // note's own snapshot lines.
  const auto store = to.agent_store();
  EXPECT_EQ(docs_matching(store, "retry budget"), 1u);
  EXPECT_EQ(docs_matching(store, "after the snapshot"), 1u);
  EXPECT_EQ(docs_matching(store, "RootWebArea"), 0u);
  EXPECT_EQ(docs_matching(store, "uid=1_1"), 0u);
}

// The preferences and the model configuration each live in a settings row and a file beside
// it. Whatever the restored database brings (rows that differ from this home's files, rows
// that do not decode, no rows), the window, the files and the next start all hold one record.
TEST(BundleCommands, RestoreLeavesTheWindowAndTheNextStartOnOneRecord) {
  // Only the embedding model varies, so "embed-bundle" or "embed-home" in a record tells which
  // side it came from.
  const auto api = [](std::string model) {
    models::ApiModelConfig a;
    a.endpoint_url = "http://127.0.0.1:9/v1";
    a.embed_model = std::move(model);
    return models::ModelConfig{std::move(a), std::nullopt, true};
  };
  const auto prefs_with = [](ui_prefs::ThemeMode theme) {
    auto p = ui_prefs::default_ui_prefs();
    p.theme = theme;
    return p;
  };
  // State of the two settings rows when the bundle is exported: as the save functions left them,
  // replaced by values that do not decode, or deleted. The files beside them are not altered after
  // the save, so in the last two cases row and file disagree.
  enum class Rows { Valid, Undecodable, Absent };
  struct Case {
    Rows rows;
    // True when the exported record must replace the one in the target home. This holds for valid
    // rows only; with undecodable or absent rows the target keeps its own values.
    bool bundle_wins;
  };
  for (const Case c :
       {Case{Rows::Valid, true}, Case{Rows::Undecodable, false}, Case{Rows::Absent, false}}) {
    // The trace shows the enumerator's number: 0 for Valid, 1 for Undecodable, 2 for Absent.
    SCOPED_TRACE(static_cast<int>(c.rows));
    WiredHome from;
    ASSERT_TRUE(models::save_model_config(api("embed-bundle"), from.home));
    ASSERT_TRUE(ui_prefs::persist_ui_prefs(prefs_with(ui_prefs::ThemeMode::Light), from.home));
    if (c.rows == Rows::Undecodable) {
      // Both replacement rows are well-formed JSON and fail on their content: a mode that does not
      // decode, and a number where the theme belongs. The test thus reaches the decoding step
      // instead of stopping at a syntax error.
      ASSERT_TRUE(storage::set_app_setting(from.home, models::kModelsConfigSetting,
                                           R"({"mode":"warp_drive"})"));
      ASSERT_TRUE(
          storage::set_app_setting(from.home, ui_prefs::kUiPrefsSettingKey, R"({"theme": 7})"));
    } else if (c.rows == Rows::Absent) {
      // The result and the handle inside it are both tested before use. The handle is local to
      // this branch, so it is given up before the export starts.
      auto db = storage::open_shared_db_direct(from.home);
      ASSERT_TRUE(db && *db);
      ASSERT_TRUE((*db)->exec("DELETE FROM app_settings"));
    }
    testing::TempDir out;
    const fs::path bundle = out.path() / "b.zorv-bundle";
    ASSERT_TRUE(call_command(*from.state, "export_bundle",
                             json::Value{{"outputPath", bundle.string()}, {"passphrase", "p"}}));

    WiredHome to;
    // These saves write the home's records after its core and state were built, so the live copies
    // do not hold them yet. Where this home wins, the import still has to bring "embed-home" and
    // the Dark theme into force; leaving the live copies untouched would not pass.
    ASSERT_TRUE(models::save_model_config(api("embed-home"), to.home));
    ASSERT_TRUE(ui_prefs::persist_ui_prefs(prefs_with(ui_prefs::ThemeMode::Dark), to.home));
    auto imported = call_command(*to.state, "import_bundle",
                                 json::Value{{"bundlePath", bundle.string()}, {"passphrase", "p"}});
    ASSERT_TRUE(imported) << imported.error();

    // Both expected values follow from the one flag, so the configuration and the preferences must
    // be decided for the same side. A mix such as "embed-bundle" with the Dark theme fails.
    const models::ModelConfig config = api(c.bundle_wins ? "embed-bundle" : "embed-home");
    const auto theme = c.bundle_wins ? ui_prefs::ThemeMode::Light : ui_prefs::ThemeMode::Dark;
    // The window: the configuration in force, the one its set-up page reads, its preferences.
    EXPECT_EQ(to.handles->context->model_config->read(), config);
    auto shown = call_command(*to.state, "get_bootstrap_state", json::Value::object());
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ((*shown)["model_config"], *json::parse(*models::model_config_window_json(config)));
    EXPECT_EQ(to.state->ui_prefs->read().theme, theme);
    // Each file says what its row says.
    for (const auto& [key, file] :
         {std::pair{models::kModelsConfigSetting, std::string("models.json")},
          std::pair{ui_prefs::kUiPrefsSettingKey, std::string(ui_prefs::kUiPrefsFileName)}}) {
      // The row has to exist in the Absent case too, so the import must write one where the bundle
      // brought none. Both sides are parsed before they are compared, so a difference in
      // whitespace between file and row does not count.
      auto row = storage::get_app_setting(to.home, key);
      ASSERT_TRUE(row && *row) << key;
      EXPECT_EQ(*json::parse(read_file(to.home.root() / file)), *json::parse(**row)) << file;
    }
    // The next start.
    const auto profile = compute::probe_machine_profile(to.home);
    auto next_config = models::load_or_init_model_config(to.home, profile);
    ASSERT_TRUE(next_config) << next_config.error().message();
    EXPECT_EQ(*next_config, config);
    auto next_prefs = ui_prefs::init_ui_prefs(to.home, profile);
    ASSERT_TRUE(next_prefs) << next_prefs.error().message();
    EXPECT_EQ(next_prefs->theme, theme);
  }
}

// A restored configuration naming another endpoint is put in force without this home's API
// key, and the set-up page shows no key, so the user enters the one for that endpoint.
TEST(BundleCommands, RestoreToAnotherEndpointLeavesTheKeyBehind) {
  const auto api = [](std::string endpoint, std::optional<std::string> key) {
    models::ApiModelConfig a;
    a.endpoint_url = std::move(endpoint);
    a.api_key = std::move(key);
    a.embed_model = "m";
    return models::ModelConfig{std::move(a), std::nullopt, false};
  };
  WiredHome from;
  // The exported configuration holds no key, so any key in the restored record could only have
  // been carried over from the importing home.
  ASSERT_TRUE(models::save_model_config(api("http://127.0.0.1:9/theirs", std::nullopt), from.home));
  testing::TempDir out;
  const fs::path bundle = out.path() / "b.zorv-bundle";
  ASSERT_TRUE(call_command(*from.state, "export_bundle",
                           json::Value{{"outputPath", bundle.string()}, {"passphrase", "p"}}));

  WiredHome to;
  const auto before = api("http://127.0.0.1:9/mine", "sk-this-home-0123456789abcdef");
  // Saving changes the stored record and the reload brings it into force. The ASSERT on the live
  // value is the precondition for the rest: unless the key is in use before the import, finding
  // none afterwards would prove nothing.
  ASSERT_TRUE(models::save_model_config(before, to.home));
  ASSERT_TRUE(models::reload_live_config(to.home, *to.handles->context->model_config));
  ASSERT_EQ(to.handles->context->model_config->read(), before);
  ASSERT_TRUE(call_command(*to.state, "import_bundle",
                           json::Value{{"bundlePath", bundle.string()}, {"passphrase", "p"}}));

  const auto restored = api("http://127.0.0.1:9/theirs", std::nullopt);
  EXPECT_EQ(to.handles->context->model_config->read(), restored);
  auto shown = call_command(*to.state, "get_bootstrap_state", json::Value::object());
  ASSERT_TRUE(shown) << shown.error();
  // The reply for the page is checked apart from the live record, since a key could be shown by
  // one and not by the other.
  EXPECT_TRUE((*shown)["model_config"]["api_key"].is_null());
}

// An empty passphrase still yields an encrypted bundle, under the sealed suite. With it the pq2fa
// request has no effect: the reply names no key file and none appears beside the bundle.
TEST(BundleCommands, EmptyPassphraseSealsAndIncludeDbFalseLeavesDatabasesOut) {
  WiredHome home;
  testing::TempDir out;
  const fs::path bundle = out.path() / "sealed.zorv-bundle";
  auto exported = call_command(*home.state, "export_bundle",
                               args_of(R"({"outputPath":")" + bundle.string() +
                                       R"(","passphrase":"","includeDb":false,"pq2fa":true})"));
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_EQ((*exported)["cipher_suite"], bundle::kSealedSuite);
  EXPECT_EQ((*exported)["encrypted"], true);
  EXPECT_EQ((*exported)["include_db"], false);
  EXPECT_EQ((*exported)["db_files_included"], 0u);
  EXPECT_TRUE((*exported)["pq_keyfile_path"].is_null());
  EXPECT_FALSE(fs::exists(bundle.string() + ".zorv-pqkey"));

  // The bundle goes back into the home that exported it, with the passphrase argument left out
  // altogether rather than passed as empty. The zero count of extracted databases mirrors
  // includeDb being false at export.
  auto imported = call_command(*home.state, "import_bundle",
                               args_of(R"({"bundlePath":")" + bundle.string() + "\"}"));
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ((*imported)["cipher_suite"], bundle::kSealedSuite);
  EXPECT_EQ((*imported)["db_files_extracted"], 0u);
}

TEST(BundleCommands, BlankOrRelativeKeyPathFallsBackToTheKeyBesideTheBundle) {
  WiredHome home;
  testing::TempDir out;
  for (const char* key_path : {"   ", "key.bin"}) {
    // Each round writes a bundle of its own name, so the key file expected in the second round
    // cannot be one left over from the first.
    const fs::path bundle = out.path() / (key_path[0] == ' ' ? "blank" : "relative");
    auto exported = call_command(*home.state, "export_bundle",
                                 json::Value{{"outputPath", bundle.string()},
                                             {"passphrase", "p"},
                                             {"pq2fa", true},
                                             {"pqKeyPath", key_path}});
    ASSERT_TRUE(exported) << exported.error();
    // The key path is the whole bundle path with a suffix added, so the bundle "relative" gives
    // "relative.zorv-pqkey" in the same directory.
    EXPECT_EQ((*exported)["pq_keyfile_path"], bundle.string() + ".zorv-pqkey") << key_path;
  }
  // A relative key path must be dropped, not resolved against the working directory of the
  // process.
  EXPECT_FALSE(fs::exists("key.bin"));
}

// The path is trimmed first and then has to be absolute. Blank, empty and relative paths all end
// in the same error, which quotes the trimmed path: three spaces are reported as ''. The path
// "./x/../y" is quoted as it was given and not shortened to "y".
TEST(BundleCommands, RelativeOrBlankPathsCountAsMissing) {
  WiredHome home;
  const std::string cwd_file = "relative.zorv-bundle";
  struct Case {
    bool export_side;
    std::string path;
  };
  for (const Case& c : {Case{true, cwd_file}, Case{true, "   "}, Case{true, "./x/../y"},
                        Case{false, cwd_file}, Case{false, ""}}) {
    const auto r =
        c.export_side
            ? call_command(*home.state, "export_bundle",
                           json::Value{{"outputPath", c.path}, {"passphrase", "p"}})
            : call_command(*home.state, "import_bundle", json::Value{{"bundlePath", c.path}});
    const std::string trimmed(util::trim_unicode_whitespace(c.path));
    EXPECT_EQ(error_of(r), c.export_side
                               ? "Bundle output path '" + trimmed + "' must be an absolute path"
                               : "Bundle path '" + trimmed + "' must be an absolute path")
        << c.path;
  }
  // The first case names this file as its export target, so its absence shows that the refusal
  // came before anything was written to the working directory.
  EXPECT_FALSE(fs::exists(cwd_file));
}

// --- Persisted memories --------------------------------------------------------------------

TEST(PersistedMemoryCommands, ChoosesTheDatabaseByAgentIdAndDeletesOnce) {
  WiredHome home;
  // Two chunks share one document path: the listing shows "mine.md" once, while deleting it
  // reports 2.
  ASSERT_TRUE(storage::upsert_chunks(*home.agent_store(),
                                     {chunk("a1", "mine.md", "one"), chunk("a2", "mine.md", "two")},
                                     "2026-01-02T00:00:00Z"));
  ASSERT_TRUE(storage::upsert_chunks(*home.shared_store(), {chunk("s1", "common.md", "three")},
                                     "2026-01-02T00:00:00Z"));
  // Answers the listed document paths, or the error text as the only element, so a refusal can be
  // compared in the same way as a listing.
  auto paths = [&](std::string_view args) {
    auto page = call_command(*home.state, "list_persisted_memories_cmd", args_of(args));
    std::vector<std::string> out;
    if (!page) return std::vector<std::string>{page.error()};
    for (const auto& item : (*page)["items"]) out.push_back(item["doc_path"].get<std::string>());
    return out;
  };
  EXPECT_EQ(paths("{}"), std::vector<std::string>{"mine.md"});
  EXPECT_EQ(paths(R"({"agentId":"vovoreroder"})"), std::vector<std::string>{"mine.md"});
  EXPECT_EQ(paths(R"({"agentId":"Shared"})"), std::vector<std::string>{"common.md"});
  EXPECT_EQ(paths(R"({"agentId":"SHARED"})"), std::vector<std::string>{"common.md"});
  // The id is checked against the pattern, and dots and slashes are outside its character set.
  // Only "shared" itself, in whatever letter case, selects the shared database, so a path that
  // ends in the word is refused.
  EXPECT_EQ(paths(R"({"agentId":"../shared"})"),
            std::vector<std::string>{"Invalid agent identifier '../shared': must match "
                                     "[a-z0-9][a-z0-9_-]{0,63}"});

  // The document path is matched as given: with a leading space it names another document, and the
  // answer is a count of 0 rather than an error. The same holds for the repeated deletion further
  // down.
  EXPECT_EQ(error_of(call_command(*home.state, "delete_persisted_memory_doc",
                                  args_of(R"({"docPath":" mine.md"})"))),
            "(ok) 0");
  EXPECT_EQ(error_of(call_command(*home.state, "delete_persisted_memory_doc",
                                  args_of(R"({"docPath":"mine.md"})"))),
            "(ok) 2");
  EXPECT_EQ(error_of(call_command(*home.state, "delete_persisted_memory_doc",
                                  args_of(R"({"docPath":"mine.md"})"))),
            "(ok) 0");
  // The shared copy of a document is another database's.
  EXPECT_EQ(error_of(call_command(*home.state, "delete_persisted_memory_doc",
                                  args_of(R"({"agentId":"shared","docPath":"mine.md"})"))),
            "(ok) 0");
  EXPECT_EQ(paths(R"({"agentId":"shared"})"), std::vector<std::string>{"common.md"});
}

TEST(PersistedMemoryCommands, PageHoldsFortyDocumentsWithoutALimit) {
  WiredHome home;
  std::vector<storage::MemoryChunk> chunks;
  // Each chunk gets its own document path, so 45 chunks make 45 documents and the page limit is
  // measured in documents.
  for (int i = 0; i < 45; ++i) {
    chunks.push_back(chunk("c" + std::to_string(i), "doc" + std::to_string(i) + ".md", "t"));
  }
  ASSERT_TRUE(storage::upsert_chunks(*home.agent_store(), chunks, "2026-01-02T00:00:00Z"));
  auto page = call_command(*home.state, "list_persisted_memories_cmd", args_of("{}"));
  ASSERT_TRUE(page) << page.error();
  // The page stops at 40 while total_docs still counts all 45. With offset 44 only the last
  // document remains, 45 - 44 = 1.
  EXPECT_EQ((*page)["items"].size(), 40u);
  EXPECT_EQ((*page)["total_docs"], 45u);
  page = call_command(*home.state, "list_persisted_memories_cmd", args_of(R"({"offset":44})"));
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ((*page)["items"].size(), 1u);
}

// --- Chat sync -----------------------------------------------------------------------------

TEST(ChatSyncCommands, OtherHomeSyncsNothingAndHealthListsTheStoredAgentsInOrder) {
  // With no sync state saved, health is an empty array and a sync succeeds with every count at
  // zero and both flags false, rather than failing.
  WiredHome home;
  EXPECT_EQ(error_of(call_command(*home.state, "get_agent_sync_health_cmd", args_of("{}"))),
            "(ok) []");
  EXPECT_EQ(error_of(call_command(*home.state, "sync_all_chats_now_cmd", args_of("{}"))),
            R"((ok) {"files_scanned":0,"files_skipped_unchanged":0,"turns_ingested":0,)"
            R"("budget_exhausted":false,"skipped_locked":false})");

  importers::ChatSyncState saved;
  saved.parser_version = importers::kChatParserVersion;
  // "zed" is entered before "cursor" but the reply must list "cursor" first, so the order goes by
  // agent id and not by insertion. The missing time and error of the entries must come out as null
  // instead of being left out.
  saved.agents["zed"] = {"zed", std::nullopt, 0, 0, 0, false, "boom"};
  // The two times name the same instant: 1767225600000 is 2026-01-01T00:00:00Z in milliseconds
  // since the Unix epoch.
  saved.agents["cursor"] = {"cursor",    "2026-01-01T00:00:00Z", 1767225600000, 2, 7, true,
                            std::nullopt};
  ASSERT_TRUE(importers::save_chat_sync_state(home.home, saved));
  EXPECT_EQ(error_of(call_command(*home.state, "get_agent_sync_health_cmd", args_of("{}"))),
            R"((ok) [{"agent_id":"cursor","last_sync_at":"2026-01-01T00:00:00Z",)"
            R"("last_sync_epoch_ms":1767225600000,"files_tracked":2,"turns_total":7,)"
            R"("healthy":true,"last_error":null},{"agent_id":"zed","last_sync_at":null,)"
            R"("last_sync_epoch_ms":0,"files_tracked":0,"turns_total":0,"healthy":false,)"
            R"("last_error":"boom"}])");
}

// --- Logs and the live trace ---------------------------------------------------------------

TEST(LogCommands, ReadFilterClearAndTraceInTheirKeyOrders) {
  WiredHome home;
  const auto log_file = home.home.root() / "mcp_logs.jsonl";
  // Removes any log that wiring the home may have left, so the first clear meets a missing file.
  // It must answer true and must not create one.
  fs::remove(log_file);
  EXPECT_EQ(error_of(call_command(*home.state, "clear_unified_logs_cmd", args_of("{}"))),
            "(ok) true");
  EXPECT_FALSE(fs::exists(log_file));

  // Writes entries 0 to 204, info for even numbers and warn for odd ones. Only the last, 204,
  // names a tool, and as an even number it is an info entry.
  for (int i = 0; i < 205; ++i) {
    ASSERT_TRUE(mcp_log::append_mcp_log(
        home.home, i % 2 ? mcp_log::McpLogLevel::Warn : mcp_log::McpLogLevel::Info, "router",
        i == 204 ? std::optional<std::string>("recall") : std::nullopt,
        "entry " + std::to_string(i)));
  }
  auto all = call_command(*home.state, "get_unified_logs_cmd", args_of("{}"));
  ASSERT_TRUE(all) << all.error();
  // Without a limit the newest 200 of the 205 entries come back, oldest first, so the newest is at
  // the back.
  ASSERT_EQ(all->size(), 200u);
  EXPECT_EQ(all->back()["message"], "entry 204");
  std::vector<std::string> keys;
  for (const auto& [k, v] : all->back().items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "component", "tool", "message",
                                            "detail"}));
  // The level is trimmed and matched without regard to case, and both filters have to hold at
  // once.
  auto warn = call_command(*home.state, "get_unified_logs_cmd",
                           args_of(R"({"level":" WARN ","source":"RECALL","limit":0})"));
  ASSERT_TRUE(warn) << warn.error();
  EXPECT_EQ(warn->size(), 0u);  // the one "recall" entry is an info entry
  // A limit of 0 acts as 1 rather than as none or unlimited: only the newest warn entry comes
  // back, which is 203 because 204 is info.
  warn =
      call_command(*home.state, "get_unified_logs_cmd", args_of(R"({"level":" WARN ","limit":0})"));
  ASSERT_TRUE(warn) << warn.error();
  ASSERT_EQ(warn->size(), 1u);
  EXPECT_EQ((*warn)[0]["message"], "entry 203");

  // The trace lists its keys alphabetically, in the nested log entries and the model as well. The
  // same log entry therefore has another key order here than in the reply of get_unified_logs_cmd,
  // and each order is pinned on its own.
  auto trace = call_command(*home.state, "get_live_trace_snapshot", args_of("{}"));
  ASSERT_TRUE(trace) << trace.error();
  keys.clear();
  for (const auto& [k, v] : trace->items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"logs", "model", "recent_activity", "total_tokens_saved"}));
  ASSERT_EQ((*trace)["logs"].size(), 30u);
  EXPECT_EQ((*trace)["logs"].back()["message"], "entry 204");
  for (const auto* part : {&(*trace)["logs"].back(), &(*trace)["model"]}) {
    keys.clear();
    for (const auto& [k, v] : part->items()) keys.push_back(k);
    EXPECT_TRUE(std::ranges::is_sorted(keys)) << json::write_compact(*part);
  }
  EXPECT_TRUE((*trace)["model"].contains("model_name"));

  EXPECT_EQ(error_of(call_command(*home.state, "clear_unified_logs_cmd", args_of("{}"))),
            "(ok) true");
  // Clearing an existing log empties it and keeps the file, in contrast to the first clear, which
  // left a missing file missing.
  EXPECT_TRUE(fs::exists(log_file));
  EXPECT_EQ(fs::file_size(log_file), 0u);
  EXPECT_EQ(error_of(call_command(*home.state, "get_unified_logs_cmd", args_of("{}"))), "(ok) []");
}

// --- Model-server runtime ------------------------------------------------------------------

TEST(RuntimeCommand, AnInstalledServerIsAnsweredWithoutAnyRequest) {
  WiredHome home;
  const auto server = home.home.root() / "runtime" / "llama-server";
  // A stub script stands in for the server; it only has to exist at this place under the home.
  // owner_all adds the execute permission that a newly written file does not normally have.
  write_file(server, "#!/bin/sh\n");
  fs::permissions(server, fs::perms::owner_all);
  // The expected path goes through json::Value so that it is quoted and escaped exactly as the
  // reply is.
  EXPECT_EQ(error_of(call_command(*home.state, "ensure_gguf_runtime_cmd", args_of("{}"))),
            "(ok) " + json::write_compact(json::Value(server.string())));
}

}  // namespace
}  // namespace zorv::desktop
