/*
 * Tests the self-diagnostics from the single checks up to the MCP tools that report them. The
 * first groups hand crafted observations, fake bridges and temporary homes straight to one check
 * and compare its status, symptom and remedy. The runner tests then combine five checks into one
 * overall result, and the last group calls the tools through a connected client and reads the JSON
 * replies and the log. Many texts are compared word for word, so a changed message in a check
 * needs the same change here.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "diagnostics/harness_check.hpp"
#include "diagnostics/model_config_view.hpp"
#include "diagnostics/self_diagnostics.hpp"
#include "diagnostics/storage_rag.hpp"
#include "diagnostics/window_checks.hpp"
#include "handler/diagnostics_tools.hpp"
#include "handler/tool_router.hpp"
#include "mcp_log/mcp_log.hpp"
#include "mcp_test_support.hpp"
#include "storage/db_router.hpp"

namespace zorv::diagnostics {
namespace {

using testing::TempDir;

// Creates the parent folders first, since an output stream does not. An existing file is replaced,
// and the temporary stream closes at the end of the statement, so the text can be read by the next
// line of the test.
void write(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Runs the test body from a folder of its own, so the working-directory lookups see only
// what the test puts there.
class CwdGuard {
 public:
  // The old folder is saved in the initialiser, before the body changes it. The working directory
  // belongs to the whole process, so two guards on different threads would disturb each other.
  explicit CwdGuard(const std::filesystem::path& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  // Declare the guard after the TempDir it points into: locals are destroyed in reverse order, so
  // the process leaves the folder before the TempDir object goes away.
  ~CwdGuard() { std::filesystem::current_path(saved_); }
  CwdGuard(const CwdGuard&) = delete;
  CwdGuard& operator=(const CwdGuard&) = delete;

 private:
  std::filesystem::path saved_;
};

// Stands in for the window's bridge with canned answers. Tests set health_record and answer
// directly, and read get_state_calls to learn whether a check asked the page or settled for the
// health record.
class FakeBridge final : public UiBridgeClient {
 public:
  [[nodiscard]] const std::filesystem::path& session_path() const override { return path; }
  UiBridgeHealth health() override { return health_record; }
  UiGetStateResponse get_state() override {
    ++get_state_calls;
    return answer;
  }

  // Gives a reachable and authenticated record. Only the two values the web view check judges are
  // parameters; the port and latency are fixed because they appear in the expected symptom as
  // 41234 and 3ms.
  static UiBridgeHealth live(std::string throttling, std::string args) {
    UiBridgeHealth h;
    h.reachable = h.authenticated = true;
    h.session_path = "/h/ui-bridge.json";
    h.port = 41234;
    h.latency_ms = 3;
    h.background_throttling = std::move(throttling);
    h.additional_browser_args = std::move(args);
    return h;
  }

  std::filesystem::path path = "/h/ui-bridge.json";
  UiBridgeHealth health_record;
  UiGetStateResponse answer;
  int get_state_calls = 0;
};

// The pieces join into one string, so the space at the end of the first line is what keeps the
// second and third flags apart.
constexpr std::string_view kAllFlags =
    "--disable-background-timer-throttling --disable-renderer-backgrounding "
    "--disable-backgrounding-occluded-windows";

// ---- storage and retrieval ----

TEST(StorageRagCheck, HealthyFreshHomePassesWithTheEngineSettings) {
  TempDir dir;
  storage::DbRouter router(core::HomeLayout(dir.path()));
  // The third argument asks for a deep check, so the given reranker really runs and reranker_ok
  // reports its result.
  const auto check = check_storage_rag(&router, ModelConfigView{}, true, &lexical_rerank);
  EXPECT_EQ(check.id, "storage_rag_health");
  EXPECT_EQ(check.component, "storage_rag");
  EXPECT_EQ(check.status, "pass");
  EXPECT_EQ(check.symptom,
            "SQLite 3.54.1 + sqlite-vec v0.1.9 (wal, chunks=0, vecs=0, mode=InstantLight, "
            "reranker_ok=true).");
  EXPECT_EQ(check.root_cause,
            "Database pragmas, FTS5/vec extension, and model config are healthy.");
  EXPECT_EQ(check.suggested_fix, "No action required.");
  EXPECT_FALSE(check.auto_fixable);
}

TEST(StorageRagCheck, BrokenHomesGiveTheirSymptomsAndRemedies) {
  // The base row that passes every check; the cases below each start from a copy of it.
  const storage::DbHealth healthy{"3.54.1", "v0.1.9", "wal", 5000, 1};
  const std::string remedy =
      "Run `zorv init` and `zorv rebuild-index`, or check ~/.zorv/models.json.";
  struct Case {
    std::string name;
    storage::DbHealth health;
    std::optional<std::string> model_issue;
    std::string status;
    std::string symptom;
  };
  // Copies the healthy row before changing it, so a case differs from a good one in just the field
  // it names.
  auto with = [&](auto change) {
    auto h = healthy;
    change(h);
    return h;
  };
  // wal_ok covers more than the journal mode: with a busy time-out of 3000 it turns false although
  // the journal mode is still wal. The last case has both a model issue and an old SQLite and
  // expects warn, so a model issue decides the status even when another condition fails too.
  const std::vector<Case> cases = {
      {"no vec extension", with([](auto& h) { h.vec_version = ""; }), std::nullopt, "fail",
       "Storage/RAG issue: sqlite_ok=true, vec_ok=false, wal_ok=true, rerank_passed=true, "
       "model_issue=None"},
      {"vec version without v", with([](auto& h) { h.vec_version = "0.1.9"; }), std::nullopt,
       "fail",
       "Storage/RAG issue: sqlite_ok=true, vec_ok=false, wal_ok=true, rerank_passed=true, "
       "model_issue=None"},
      {"journal mode delete", with([](auto& h) { h.journal_mode = "delete"; }), std::nullopt,
       "fail",
       "Storage/RAG issue: sqlite_ok=true, vec_ok=true, wal_ok=false, rerank_passed=true, "
       "model_issue=None"},
      {"busy time-out 3000", with([](auto& h) { h.busy_timeout = 3000; }), std::nullopt, "fail",
       "Storage/RAG issue: sqlite_ok=true, vec_ok=true, wal_ok=false, rerank_passed=true, "
       "model_issue=None"},
      {"model missing and old sqlite", with([](auto& h) { h.sqlite_version = "3.53.9"; }),
       "Configured local embed_path missing: /m/e.onnx", "warn",
       "Storage/RAG issue: sqlite_ok=false, vec_ok=true, wal_ok=true, rerank_passed=true, "
       "model_issue=Some(\"Configured local embed_path missing: /m/e.onnx\")"},
  };
  for (const auto& c : cases) {
    // Fields that are not set here keep their defaults, which is why every expected symptom says
    // rerank_passed=true.
    StorageRagObservation o;
    o.health = c.health;
    o.model_issue = c.model_issue;
    const auto check = storage_rag_finding(o);
    EXPECT_EQ(check.status, c.status) << c.name;
    EXPECT_EQ(check.symptom, c.symptom) << c.name;
    EXPECT_EQ(check.root_cause, "SQLite pragma/extension mismatch or missing model artifact.");
    EXPECT_EQ(check.suggested_fix, remedy);
    EXPECT_FALSE(check.auto_fixable);
  }
}

TEST(StorageRagCheck, ModelConfiguredButMissingOnARealHomeWarns) {
  TempDir dir;
  const core::HomeLayout home(dir.path());
  const auto missing = dir.path() / "models" / "gone.onnx";
  write(dir.path() / "models.json",
        R"({"mode":"local_path","embed_path":")" + missing.string() + R"(","rerank_path":null})");
  storage::DbRouter router(home);
  auto loaded = models::load_model_config(home);
  ASSERT_TRUE(loaded);
  const auto model = model_config_view(*loaded);
  // The reranker is empty, which is allowed here because the check is shallow and does not call
  // it.
  const auto check = check_storage_rag(&router, model, false, {});
  EXPECT_EQ(check.status, "warn");
  EXPECT_EQ(check.symptom,
            "Storage/RAG issue: sqlite_ok=true, vec_ok=true, wal_ok=true, rerank_passed=true, "
            "model_issue=Some(\"Configured local embed_path missing: " +
                missing.string() + "\")");

  // Present, a folder counts as well; the pass message shows the configuration's debug form.
  std::filesystem::create_directories(missing);
  // Uses the same router and model view as before. The message changes because the check looks for
  // the path on each run and does not remember what it found at load time.
  EXPECT_EQ(check_storage_rag(&router, model, false, {}).symptom,
            "SQLite 3.54.1 + sqlite-vec v0.1.9 (wal, chunks=0, vecs=0, mode=LocalPath("
            "LocalModelConfig { embed_path: Some(\"" +
                missing.string() +
                "\"), rerank_path: None, compute_mode: CudaFirst }), reranker_ok=true).");
}

TEST(StorageRagCheck, ModelIssuesOfEachMode) {
  // An endpoint made of spaces counts as empty. In the third case nothing needs to listen on the
  // address: a filled-in endpoint is enough to have no issue.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"mode":"instant_light"})", std::nullopt},
      {R"({"mode":"api","endpoint_url":"   ","embed_model":"e"})",
       "Model mode is api but endpoint_url is empty"},
      {R"({"mode":"api","endpoint_url":"http://127.0.0.1:9","embed_model":"e"})", std::nullopt},
      {R"({"mode":"local_path","embed_path":null})",
       "Model mode is local_path but embed_path is unset"},
  };
  for (const auto& [text, issue] : cases) {
    auto view = parse_model_config_view(text);
    ASSERT_TRUE(view) << text;
    EXPECT_EQ(model_issue(*view), issue) << text;
  }
}

TEST(StorageRagCheck, ApiKeyNeverShowsAndTheRerankerIsOnlyAskedInDeepMode) {
  TempDir dir;
  storage::DbRouter router(core::HomeLayout(dir.path()));
  auto model = parse_model_config_view(
      R"({"mode":"api","endpoint_url":"http://127.0.0.1:9","api_key":"sk-live-123",
          "embed_model":"e","provider_hint":"ollama"})");
  ASSERT_TRUE(model);
  int calls = 0;
  // Returns positions in the given document list, best first. The answer {1, 0} puts the
  // irrelevant document ahead of the relevant one, which is the wrong order the deep check must
  // catch.
  const RerankFn bread_first =
      [&](const ModelConfigView&, std::string_view,
          const std::vector<std::string>& docs) -> Result<std::vector<std::uint64_t>> {
    ++calls;
    // Pins the order in which the check passes the pair. If the documents were swapped, {1, 0}
    // would become the right answer and the test would lose its meaning.
    EXPECT_EQ(docs.at(1), kRerankIrrelevantDoc);
    return std::vector<std::uint64_t>{1, 0};
  };
  // A shallow check passes without calling the reranker, so it says nothing about the quality of
  // its ranking.
  const auto shallow = check_storage_rag(&router, *model, false, bread_first);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(shallow.status, "pass");
  EXPECT_EQ(shallow.symptom.find("sk-live"), std::string::npos);
  // A configured key is shown as a redacted value and not as None, so the report still tells that
  // one is set.
  EXPECT_NE(shallow.symptom.find(
                "mode=Api(ApiModelConfig { endpoint_url: \"http://127.0.0.1:9\", api_key: "
                "Some(\"[REDACTED]\"), api_key_env: None, embed_model: \"e\", rerank_model: None, "
                "vision_model: None, provider_hint: Ollama })"),
            std::string::npos)
      << shallow.symptom;

  // The same model and database now fail, and the ranking is the sole difference. The last line
  // swaps in the lexical reranker and the check passes again.
  const auto deep = check_storage_rag(&router, *model, true, bread_first);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(deep.status, "fail");
  EXPECT_NE(deep.symptom.find("rerank_passed=false"), std::string::npos);
  EXPECT_EQ(check_storage_rag(&router, *model, true, &lexical_rerank).status, "pass");
}

TEST(StorageRagCheck, SanityPairHasTheSpecifiedShape) {
  EXPECT_EQ(kRerankSanityQuery.size(), 43u);
  EXPECT_EQ(kRerankRelevantDoc.size(), 81u);
  // Position 0 is the relevant document, so {0, 1} is the ranking a deep check accepts. The empty
  // first argument is a default model view.
  auto ranked = lexical_rerank(
      {}, kRerankSanityQuery, {std::string(kRerankRelevantDoc), std::string(kRerankIrrelevantDoc)});
  ASSERT_TRUE(ranked);
  EXPECT_EQ(*ranked, (std::vector<std::uint64_t>{0, 1}));
}

TEST(StorageRagCheck, UnopenableHomeIsTheOpenFailedRow) {
  TempDir dir;
  // A plain file takes the place of the home folder, so no database can be opened below it.
  const auto file = dir.path() / "not-a-folder";
  write(file, "x");
  // Building the router on such a path does not fail here; the error appears when the check opens
  // the database. Unlike the other failing storage rows, this one is marked as fixable, since
  // initialising the home is its remedy.
  storage::DbRouter router{core::HomeLayout(file)};
  const auto check = check_storage_rag(&router, ModelConfigView{}, false, {});
  EXPECT_EQ(check.status, "fail");
  EXPECT_TRUE(check.symptom.starts_with("Failed to open shared.db: ")) << check.symptom;
  EXPECT_EQ(check.root_cause, "Zorv data layout uninitialized or inaccessible.");
  EXPECT_EQ(check.suggested_fix, "Run `zorv init` to initialize ~/.zorv/.");
  EXPECT_TRUE(check.auto_fixable);
}

TEST(StorageRagCheck, VersionAndSettingPredicates) {
  // The comparison goes part by part: 4.0.0 passes although its minor number is lower than 54, and
  // 3.53.9 fails although its patch number is higher. The patch number may be absent, the minor
  // number may not, and a part that is not a number fails.
  for (auto [v, ok] : std::vector<std::pair<std::string, bool>>{{"3.54.1", true},
                                                                {"3.53.9", false},
                                                                {"3.54", true},
                                                                {"4.0.0", true},
                                                                {"3", false},
                                                                {"3.x.1", false},
                                                                {"", false}}) {
    EXPECT_EQ(sqlite_version_ok(v), ok) << v;
  }
  EXPECT_TRUE(vec_version_ok("v0.1.9"));
  EXPECT_FALSE(vec_version_ok("0.1.9"));
  EXPECT_FALSE(vec_version_ok(""));
  // The journal mode is compared without regard to letter case. The next line differs in its last
  // value, 0 for 1, and that alone makes the settings unacceptable.
  EXPECT_TRUE(wal_settings_ok({"", "", "WAL", 5000, 1}));
  EXPECT_FALSE(wal_settings_ok({"", "", "wal", 5000, 0}));
}

// ---- UI bridge and web view ----

TEST(WindowChecks, DesktopClosedWarnsAndTheWebViewCheckGoesStatic) {
  TempDir dir;
  CwdGuard cwd(dir.path());
  // A real client, pointed at a session file that does not exist. The closed desktop is thus found
  // by the client itself and not played by the fake.
  auto client = build_bridge_http_client(dir.path() / "ui-bridge.json");
  // The check returns its row together with the health record it obtained. The web view check
  // takes that record as an argument, so both rows judge the same observation.
  auto [bridge, health] = check_ui_bridge(*client, true);
  EXPECT_EQ(bridge.status, "warn");
  EXPECT_EQ(bridge.symptom, "Zorv Desktop is closed (" + (dir.path() / "ui-bridge.json").string() +
                                " not present); ui_* tools offline while headless tool_* tools "
                                "remain active.");
  EXPECT_FALSE(bridge.auto_fixable);
  // With no project root and an empty working directory there is no window configuration to read
  // either, so the row can just warn that the engine cannot be checked.
  const auto webview = check_desktop_webview(*client, health, std::nullopt);
  EXPECT_EQ(webview.id, "desktop_webview_runtime");
  EXPECT_EQ(webview.status, "warn");
  EXPECT_EQ(webview.symptom, "Zorv Desktop is not running, so its web engine cannot be checked.");
  EXPECT_EQ(webview.suggested_fix, "Start zorv-desktop (scripts/run.sh) and run the check again.");
}

TEST(WindowChecks, StaleSessionIsRejectedWithTheClientsTexts) {
  FakeBridge fake;
  fake.health_record.stale_session = true;
  fake.health_record.session_path = "/h/ui-bridge.json";
  // The record has no code or message yet, so the check supplies its own symptom and prints the
  // absent code as None.
  auto check = check_ui_bridge(fake, true).first;
  EXPECT_EQ(check.status, "fail");
  EXPECT_TRUE(check.auto_fixable);
  EXPECT_EQ(check.symptom, "UI bridge session is stale or unauthorized");
  EXPECT_EQ(check.root_cause,
            "Session file '/h/ui-bridge.json' is stale, malformed, or rejected bearer auth "
            "(code=None).");
  fake.health_record.error_code = "unauthorized";
  fake.health_record.error_message = "token rejected";
  fake.health_record.remediation_hint = "restart it";
  // Once the client gives a message and a hint, they replace the check's own texts, while the code
  // goes into the root cause.
  check = check_ui_bridge(fake, true).first;
  EXPECT_EQ(check.symptom, "token rejected");
  EXPECT_EQ(check.suggested_fix, "restart it");
  EXPECT_NE(check.root_cause.find("(code=Some(\"unauthorized\"))."), std::string::npos);
  // Both runs asked for a deep check, but a rejected session ends it before the page is asked.
  EXPECT_EQ(fake.get_state_calls, 0);
}

TEST(WindowChecks, LiveBridgeLabelsTheWindowOnlyInDeepMode) {
  FakeBridge fake;
  // The capital letter is deliberate input: the throttling value is accepted in any letter case.
  fake.health_record = FakeBridge::live("Disabled", std::string(kAllFlags));
  fake.answer.ok = true;
  // The first value is the window's focus and the second the number of registered targets, which
  // come back below as window=focused and 12.
  fake.answer.state = UiStateAnswer{true, 12};

  auto [shallow, health] = check_ui_bridge(fake, false);
  EXPECT_EQ(shallow.symptom,
            "Loopback UI bridge reachable on 127.0.0.1:41234 (3ms, window=unknown).");
  // A shallow bridge check does not ask for the state, so the window stays unknown even though the
  // fake has an answer ready.
  EXPECT_EQ(fake.get_state_calls, 0);
  // The web view check asks the page even in shallow mode.
  const auto live = check_desktop_webview(fake, health, std::nullopt);
  EXPECT_EQ(fake.get_state_calls, 1);
  EXPECT_EQ(live.status, "pass");
  EXPECT_EQ(live.symptom,
            "Background throttling disabled, all 3 Qt WebEngine throttling-disable flags active, "
            "and 12 [data-zorv-id] targets registered.");

  EXPECT_NE(check_ui_bridge(fake, true).first.symptom.find("window=focused"), std::string::npos);
  // An answer that is ok but carries no state leaves the window unknown; it is not an error.
  fake.answer.state.reset();
  EXPECT_NE(check_ui_bridge(fake, true).first.symptom.find("window=unknown"), std::string::npos);

  // Here the page itself refuses. The bridge is still reachable, so the row fails with the page's
  // message and blames the event loop, not the session.
  fake.answer.ok = false;
  fake.answer.error_message = "page did not answer";
  const auto failed = check_ui_bridge(fake, true).first;
  EXPECT_EQ(failed.status, "fail");
  EXPECT_EQ(failed.symptom, "page did not answer");
  EXPECT_EQ(failed.root_cause, "WebView event loop did not respond to zorv:ui-cmd.");
}

TEST(WindowChecks, LiveWebViewFailsOnEachMissingCondition) {
  struct Case {
    std::string throttling;
    std::string args;
    std::uint64_t targets;
    std::string symptom;
  };
  // Each case breaks one of the three conditions and leaves the other two true: no registered
  // targets, a throttling value with a trailing space, which is not trimmed, and a missing third
  // flag. The upper-case value in the last case is still accepted.
  const std::vector<Case> cases = {
      {"disabled", std::string(kAllFlags), 0,
       "Live WebView check failed: background_throttling_ok=true, webview_args_ok=true, "
       "target_count=0."},
      {"disabled ", std::string(kAllFlags), 3,
       "Live WebView check failed: background_throttling_ok=false, webview_args_ok=true, "
       "target_count=3."},
      {"DISABLED", "--disable-background-timer-throttling --disable-renderer-backgrounding", 3,
       "Live WebView check failed: background_throttling_ok=true, webview_args_ok=false, "
       "target_count=3."},
  };
  for (const auto& c : cases) {
    FakeBridge fake;
    fake.health_record = FakeBridge::live(c.throttling, c.args);
    fake.answer.ok = true;
    fake.answer.state = UiStateAnswer{false, c.targets};
    const auto check = check_desktop_webview(fake, fake.health_record, std::nullopt);
    EXPECT_EQ(check.status, "fail");
    EXPECT_EQ(check.symptom, c.symptom);
  }
}

TEST(WindowChecks, StaticFormReadsTheCheckoutsWindowConfiguration) {
  TempDir dir;
  CwdGuard cwd(dir.path());
  const auto relative = std::filesystem::path("apps/desktop/ui/window.conf.json");
  const auto run = [&](const std::optional<std::filesystem::path>& root) {
    // A default health record is neither reachable nor stale, which sends the check to its static
    // form, where it reads the configuration file.
    FakeBridge f;
    return check_desktop_webview(f, f.health_record, root);
  };
  write(dir.path() / relative,
        R"({"app":{"windows":[{"backgroundThrottling":"disabled","additionalBrowserArgs":")" +
            std::string(kAllFlags) + R"("}]}})");
  // A project root without the file falls back to the working directory's relative path.
  auto check = run(dir.path() / "elsewhere");
  EXPECT_EQ(check.status, "pass");
  EXPECT_EQ(
      check.symptom,
      "Verified apps/desktop/ui/window.conf.json sets backgroundThrottling='disabled' and all "
      "3 Chromium background-throttling flags (desktop currently closed).");

  // Valid JSON without any window fails with the list of what is missing, which differs from the
  // parse failure tested next.
  write(dir.path() / relative, R"({"app":{"windows":[]}})");
  check = run(std::nullopt);
  EXPECT_EQ(check.status, "fail");
  EXPECT_EQ(
      check.symptom,
      "apps/desktop/ui/window.conf.json missing backgroundThrottling='disabled' or required "
      "additionalBrowserArgs ([\"--disable-background-timer-throttling\", "
      "\"--disable-renderer-backgrounding\", \"--disable-backgrounding-occluded-windows\"]).");

  const auto project = dir.path() / "proj";
  // The comma before the closing brace makes the file invalid. The working directory still holds a
  // readable one, yet the expected text names the project's file: falling back is for an absent
  // file, not for a broken one.
  write(project / relative, R"({"app":{"windows":[{"backgroundThrottling":"disabled",}]}})");
  check = run(project);
  EXPECT_EQ(check.status, "fail");
  EXPECT_EQ(check.symptom, "Failed to parse " + (project / relative).string());
  EXPECT_EQ(check.root_cause, "Malformed window.conf.json");

  // The project's file is read no further than its cap: this link reports 0 bytes and never
  // ends.
  std::filesystem::remove(project / relative);
  // The old file had to be removed first, because a symlink cannot be created over an existing
  // name. The link's target exists on Linux.
  std::filesystem::create_symlink("/proc/self/pagemap", project / relative);
  check = run(project);
  EXPECT_EQ(check.status, "fail");
  EXPECT_EQ(check.root_cause, "Malformed window.conf.json");
}

// ---- tool schemas and harnesses ----

std::vector<ToolInfo> tools_named(const std::vector<std::string>& names) {
  // The smallest tools that the schema check accepts: a unique name, a description that is not
  // blank and a schema with a type. Tests spoil single entries of this list to provoke one fault
  // each.
  std::vector<ToolInfo> out;
  for (const auto& n : names) out.push_back({n, "does " + n, Json{{"type", "object"}}});
  return out;
}

// The router's table is the one list of tools: its UI flags split it into the two lists.
std::vector<std::string> names_of(bool ui) {
  std::vector<std::string> out;
  // Keeps the order of the router's table, so a position in the returned list refers to the same
  // tool on each call.
  for (const auto& tool : handler::known_tools()) {
    if (tool.ui == ui) out.push_back(tool.name);
  }
  return out;
}
std::vector<std::string> headless_names() {
  return names_of(false);
}
std::vector<std::string> ui_names() {
  return names_of(true);
}
std::vector<std::string> full_names() {
  // Headless tools come first and the window's tools are appended, giving the set a full-mode
  // server must offer.
  auto names = headless_names();
  for (auto& n : ui_names()) names.push_back(n);
  return names;
}

// Each tool once; the window's tools, and only they, are the `ui_` ones.
TEST(ToolSchemaCheck, TheRouterKnowsTheHeadlessAndTheUiTools) {
  std::set<std::string> seen;
  for (const auto& tool : handler::known_tools()) {
    // The insertion reports false for a name that is already in the set, so a duplicate fails here
    // with its name.
    EXPECT_TRUE(seen.insert(tool.name).second) << tool.name;
    EXPECT_EQ(tool.ui, tool.name.starts_with("ui_")) << tool.name;
  }
  // The loop above would also pass on an empty table. These two lines rule that out, and with it
  // empty tool lists in the tests that follow.
  EXPECT_FALSE(headless_names().empty());
  EXPECT_FALSE(ui_names().empty());
}

TEST(ToolSchemaCheck, EachModePassesWithItsOwnTools) {
  using records::McpMode;
  // The mode decides which part of the router's table is expected: the headless part, both parts
  // for full, and just the window's part for visual. The counts come from the table, so adding a
  // tool does not change this test.
  auto check =
      check_tool_schemas(McpMode::headless, tools_named(headless_names()), handler::known_tools());
  EXPECT_EQ(check.status, "pass");
  EXPECT_EQ(check.symptom, fmt::format("All {} registered tools in 'headless' mode have unique "
                                       "names, descriptions, and valid JSON schemas.",
                                       headless_names().size()));
  EXPECT_EQ(
      check_tool_schemas(McpMode::full, tools_named(full_names()), handler::known_tools()).symptom,
      fmt::format("All {} registered tools in 'full' mode have unique names, descriptions, and "
                  "valid JSON schemas.",
                  full_names().size()));
  EXPECT_EQ(
      check_tool_schemas(McpMode::visual, tools_named(ui_names()), handler::known_tools()).status,
      "pass");
}

TEST(ToolSchemaCheck, FaultsAreListedInDebugForm) {
  using records::McpMode;
  auto tools = tools_named(headless_names());
  // The list already contains ctx_retrieve once. Two more copies make three, and the second and
  // third are each reported, so the name appears twice under dupes.
  tools.push_back(tools_named({"ui_click"})[0]);
  tools.push_back(tools_named({"ctx_retrieve"})[0]);
  tools.push_back(tools_named({"ctx_retrieve"})[0]);
  tools[1].description = "   ";
  tools[2].input_schema = Json{{"properties", Json::object()}};
  // This entry is absent from the expected faults: the check asks whether the schema has a type
  // key, not whether its value is a string.
  tools[3].input_schema = Json{{"type", 5}};
  auto check = check_tool_schemas(McpMode::headless, tools, handler::known_tools());
  EXPECT_EQ(check.status, "fail");
  EXPECT_EQ(check.symptom,
            "Schema issues: dupes=[\"ctx_retrieve\", \"ctx_retrieve\"], bad_schemas=[\"" +
                tools[1].name + ": missing description\", \"" + tools[2].name +
                ": missing input_schema.type\"], missing=[], unexpected=[\"ui_click\"]");
  EXPECT_EQ(check.root_cause, "ToolRouter schema mismatch or duplicate tool name detected.");

  // With one tool taken out of a complete list, its name must appear as missing.
  auto names = full_names();
  std::erase(names, "truth_lookup");
  EXPECT_NE(check_tool_schemas(McpMode::full, tools_named(names), handler::known_tools())
                .symptom.find("missing=[\"truth_lookup\"]"),
            std::string::npos);
  // ctx_retrieve is a known tool, but not one of the window's, so in visual mode it is unexpected.
  auto visual = tools_named(ui_names());
  visual.push_back(tools_named({"ctx_retrieve"})[0]);
  EXPECT_EQ(check_tool_schemas(McpMode::visual, visual, handler::known_tools()).symptom,
            "Schema issues: dupes=[], bad_schemas=[], missing=[], unexpected=[\"ctx_retrieve\"]");
}

TEST(HarnessCheck, RowsFollowTheAudit) {
  EXPECT_EQ(
      harness_finding(fail(CoreError::config("Could not determine user home directory"))).symptom,
      "Could not audit harness configs: Invalid configuration: Could not determine user home "
      "directory");
  harnesses::HarnessAuditReport report;
  // A default report has no wired harness and no findings, which is a warning and not a failure,
  // and wiring one is an automatic remedy.
  auto check = harness_finding(report);
  EXPECT_EQ(check.status, "warn");
  EXPECT_EQ(check.symptom, "No AI agent harnesses currently have 'zorv' wired.");
  EXPECT_TRUE(check.auto_fixable);
  report.wired_count = 2;
  EXPECT_EQ(harness_finding(report).symptom,
            "All 2 wired AI harness config(s) valid (zero syntax/schema/path errors).");
  // A file without a Zorv entry is a note, whether it parses or not; an unparsable one counts
  // when its text names `zorv`, and only a hand repairs it.
  const auto row = [](std::string harness, std::string status, std::vector<std::string> issues,
                      bool zorv, bool names_zorv = false) {
    // The order of these lines matters. The path is built from the stored name because the
    // argument has been moved from, and healthy is worked out before the issues are moved away.
    harnesses::HarnessAuditFinding f;
    f.harness = std::move(harness);
    f.config_path = "/u/." + f.harness;
    f.status = std::move(status);
    f.healthy = issues.empty();
    f.issues = std::move(issues);
    f.zorv_configured = zorv;
    f.may_hold_zorv_entry = names_zorv;
    return f;
  };
  const auto noted = row("cursor", "malformed", {"Invalid JSON syntax: x"}, false);
  report.healthy = false;
  // The symptom below says 2 although this says 3: the check counts the findings that concern Zorv
  // and does not repeat the report's own number.
  report.error_count = 3;
  // Codex counts because its unparsable text names zorv, and claude-code because it has an entry.
  // Grok is healthy and cursor holds no entry, so the count is 2 and cursor moves to the note at
  // the end.
  report.findings = {row("codex", "malformed", {"bad toml", "line 3"}, false, true),
                     row("grok", "ok", {}, true), noted,
                     row("claude-code", "legacy_key", {"url key"}, true)};
  check = harness_finding(report);
  EXPECT_EQ(check.status, "fail");
  EXPECT_EQ(check.symptom,
            "2 harness config issue(s): codex (malformed): bad toml; line 3 | claude-code "
            "(legacy_key): url key Not counted, as they hold no Zorv entry: cursor (malformed, "
            "/u/.cursor): Invalid JSON syntax: x");
  // The remedy depends on the kind of fault. A file that cannot be parsed needs a hand repair,
  // while one with an outdated key can also be wired again by the named command.
  EXPECT_EQ(check.suggested_fix,
            "Repair /u/.codex by hand: it cannot be parsed, so wiring cannot rewrite it either. "
            "Repair /u/.claude-code, or wire it again: `zorv wire-harnesses --target "
            "claude-code`.");
  // One repairable finding is enough to mark the row as fixable, even though the codex file beside
  // it is not. The next report holds codex alone and loses the mark.
  EXPECT_TRUE(check.auto_fixable);
  report.findings = {row("codex", "malformed", {"bad toml"}, false, true)};
  EXPECT_FALSE(harness_finding(report).auto_fixable) << "wiring cannot mend it";

  // The report still says it is unhealthy with 3 errors from above, but neither remaining finding
  // concerns Zorv. The status then rests on the number of wired harnesses alone: 1 passes and 0
  // warns, with the same note at the end of both.
  for (const std::uint64_t wired : {1, 0}) {
    report.wired_count = wired;
    report.findings = {noted,
                       row("roo-code", "invalid_schema", {"Missing 'mcpServers' object."}, false)};
    check = harness_finding(report);
    EXPECT_EQ(check.status, wired ? "pass" : "warn");
    EXPECT_TRUE(check.symptom.ends_with(
        " Not counted, as they hold no Zorv entry: cursor (malformed, /u/.cursor): Invalid JSON "
        "syntax: x | roo-code (invalid_schema, /u/.roo-code): Missing 'mcpServers' object."))
        << check.symptom;
  }
}

// ---- the runner ----

TEST(SelfDiagnostics, HealthyServiceIsOnePassAndLeavesNoLogEntry) {
  TempDir dir;
  auto state = *handler::build_mcp_state(dir.path() / "home", std::nullopt);
  auto get_state_calls = std::make_shared<int>(0);
  // This hook replaces the real client, so the run needs no desktop. It is a factory that builds a
  // new bridge each time it is called; the counter is shared from outside because the test reads
  // it after the run.
  state->diagnostics.bridge_client = [&](const std::filesystem::path&) {
    auto fake = std::make_unique<FakeBridge>();
    fake->health_record = FakeBridge::live("disabled", std::string(kAllFlags));
    fake->answer.ok = true;
    fake->answer.state = UiStateAnswer{false, 4};
    // The count outlives the client, which the run drops at its end.
    auto counted = std::shared_ptr<FakeBridge>(std::move(fake));
    // Forwards every call to the inner fake and adds one to the shared counter when the state is
    // asked for.
    struct Counting final : UiBridgeClient {
      std::shared_ptr<FakeBridge> inner;
      std::shared_ptr<int> calls;
      [[nodiscard]] const std::filesystem::path& session_path() const override {
        return inner->session_path();
      }
      UiBridgeHealth health() override { return inner->health(); }
      UiGetStateResponse get_state() override {
        ++*calls;
        return inner->get_state();
      }
    };
    auto wrapper = std::make_unique<Counting>();
    wrapper->inner = counted;
    wrapper->calls = get_state_calls;
    return std::unique_ptr<UiBridgeClient>(std::move(wrapper));
  };
  // Replaces the audit with a healthy report of one wired harness, so the row passes whatever is
  // installed on the machine.
  state->diagnostics.audit_harnesses = [](const core::HomeLayout&, const auto&, const auto&) {
    return Result<harnesses::HarnessAuditReport>(harnesses::HarnessAuditReport{true, 1, 0, {}});
  };
  const auto result = run_self_diagnostics(*state, tools_named(full_names()), true, std::nullopt);
  EXPECT_EQ(result.overall_status, "pass");
  EXPECT_EQ(result.summary, "Zorv self-diagnostics (pass): 5 pass, 0 warn, 0 fail (deep=true).");
  // Two calls from one deep run: the bridge check asks for the window label, and the web view
  // check asks for its targets.
  EXPECT_EQ(*get_state_calls, 2);
  // The log file must not exist at all, which also rules out an empty one being created.
  EXPECT_FALSE(std::filesystem::exists(state->context->home.mcp_log_path()));

  // One warning (no harness wired) makes the whole run a warning, still without a log entry.
  state->diagnostics.audit_harnesses = {};
  // With the hook cleared, the harness row comes from the default audit. The user home given here
  // is a folder the test never creates, so no wired harness is found and that row is the one
  // warning among the five.
  const auto warned =
      run_self_diagnostics(*state, tools_named(full_names()), false, dir.path() / "user");
  EXPECT_EQ(warned.overall_status, "warn");
  EXPECT_EQ(warned.summary, "Zorv self-diagnostics (warn): 4 pass, 1 warn, 0 fail (deep=false).");
  EXPECT_FALSE(std::filesystem::exists(state->context->home.mcp_log_path()));
}

// ---- through the MCP handler ----

class DiagnosticsToolsTest : public testing::RoutedServiceTest {};

TEST_F(DiagnosticsToolsTest, SelfDiagnoseAnswersTheChecksInOrderAndLogsTheFailure) {
  TempDir cwd_dir;
  CwdGuard cwd(cwd_dir.path());
  // A session opened in headless mode has no window tools; checked as a full-mode server, its
  // tool list misses them, so the schema check fails.
  state_->mcp_mode = records::McpMode::headless;
  // Connect between the two mode assignments. The session keeps the tool list of the mode it was
  // opened in, while the check compares that list with the mode in force when the tool is called.
  auto c = connected();
  state_->mcp_mode = records::McpMode::full;
  const Json reply = c.call_tool("tool_self_diagnose", Json{{"deep", false}, {"user_home", "  "}});
  const Json& result = reply["result"]["structuredContent"];
  ASSERT_TRUE(result.is_object()) << reply.dump();
  // The same result is delivered twice, as structured content and as its JSON text, and the two
  // must agree.
  EXPECT_EQ(reply["result"]["content"][0]["text"], result.dump());
  std::vector<std::string> ids;
  for (const auto& check : result["checks"]) ids.push_back(check["id"]);
  // The order is part of the answer; the assertions below pick single checks by their position in
  // it.
  EXPECT_EQ(ids, (std::vector<std::string>{"mcp_tool_schema_integrity", "ui_bridge_health",
                                           "desktop_webview_runtime", "storage_rag_health",
                                           "harness_config_health"}));
  const std::string summary = result["summary"];
  EXPECT_TRUE(std::regex_match(
      summary, std::regex(R"(Zorv self-diagnostics \((pass|warn|fail)\): \d+ pass, \d+ warn, )"
                          R"(\d+ fail \(deep=false\)\.)")))
      << summary;
  EXPECT_EQ(result["deep"], false);
  EXPECT_EQ(result["checks"][0]["status"], "fail");
  // One of the window's tools stands for all of them here: it is in the list of names that the
  // headless session lacks.
  EXPECT_NE(result["checks"][0]["symptom"].get<std::string>().find("\"ui_get_state\""),
            std::string::npos);
  EXPECT_EQ(result["checks"][1]["status"], "warn");
  EXPECT_EQ(result["checks"][2]["status"], "warn");
  EXPECT_EQ(result["checks"][3]["status"], "pass");
  EXPECT_EQ(result["overall_status"], "fail");
  // Rows 0 to 3 account for one failure, two warnings and one pass. The third warning is therefore
  // the harness row, and the single failure decides the overall status.
  EXPECT_EQ(summary, "Zorv self-diagnostics (fail): 1 pass, 3 warn, 1 fail (deep=false).");

  auto entries = mcp_log::read_mcp_logs(state_->context->home, 10, "all");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  const auto& entry = entries->front();
  // The entry has the level Warn although the run as a whole failed. Its message is the summary,
  // and its detail keeps all five checks in the order of the reply.
  EXPECT_EQ(entry.level, mcp_log::McpLogLevel::Warn);
  EXPECT_EQ(entry.component, "self_diagnose");
  EXPECT_EQ(entry.tool, "tool_self_diagnose");
  EXPECT_EQ(entry.message, summary);
  EXPECT_EQ(entry.detail["checks"].size(), 5u);
  EXPECT_EQ(entry.detail["checks"][3]["id"], "storage_rag_health");

  // The default is a deep run.
  EXPECT_EQ(c.call_tool("tool_self_diagnose", std::nullopt)["result"]["structuredContent"]["deep"],
            true);
}

TEST_F(DiagnosticsToolsTest, SelfDiagnoseParameterErrors) {
  auto c = connected();
  // Null is refused for deep, although leaving deep out is allowed and means a deep run. The other
  // two cases each hold two wrong values, and the reply names the type error of one: deep or
  // project_root, not user_home.
  const std::vector<std::pair<Json, std::string>> table = {
      {Json{{"deep", nullptr}}, "invalid type: null, expected a boolean"},
      {Json{{"deep", 1}, {"user_home", 5}}, "invalid type: integer `1`, expected a boolean"},
      {Json{{"project_root", 5}, {"user_home", true}},
       "invalid type: integer `5`, expected a string"},
  };
  for (const auto& [args, message] : table) {
    const Json reply = c.call_tool("tool_self_diagnose", args);
    EXPECT_EQ(reply["error"]["code"], -32602);
    EXPECT_EQ(reply["error"]["message"], "failed to deserialize parameters: " + message)
        << args.dump();
  }
}

TEST_F(DiagnosticsToolsTest, SelfDiagnoseProjectRootStaysWithTheCall) {
  const auto project = dir_.path() / "proj";
  // An empty object is no usable session, so the bridge row has to explain itself, and its root
  // cause names the file. That makes the path in use visible to the test.
  write(project / ".zorv" / "ui-bridge.json", "{}");
  auto c = connected();
  const Json result = c.call_tool(
      "tool_self_diagnose",
      Json{{"project_root", project.string()}, {"deep", false}})["result"]["structuredContent"];
  // The project's own session file is the one the bridge check looked at.
  EXPECT_NE(result["checks"][1]["root_cause"].get<std::string>().find(
                (project / ".zorv" / "ui-bridge.json").string()),
            std::string::npos)
      << result["checks"][1].dump();
  // The root given with the call must not become the server's default, or later calls without one
  // would look into this project.
  EXPECT_FALSE(state_->context->default_project_root.has_value());
}

TEST_F(DiagnosticsToolsTest, GetConfigReportsTheStateAndRedactsTheKey) {
  // Holds a secret and the name of an environment variable. The report must hide the first and may
  // show the second.
  write(state_->context->home.root() / "models.json",
        R"({"mode":"api","endpoint_url":"http://127.0.0.1:9/v1","api_key":"sk-secret",
            "api_key_env":"ZORV_KEY","embed_model":"e5"})");
  write(state_->context->home.network_config_path(), R"({"bind_ip":"127.0.0.1","port":2443})");
  auto c = connected();
  // The report shows the configuration in force, not what the files say since the build.
  Json config = c.call_tool("tool_get_config", Json{{"ignored", 1}})["result"]["structuredContent"];
  // The file already says api, but the state was built before it was written, so the report still
  // shows the mode from the build.
  EXPECT_EQ(config["model_mode"], Json::parse(R"({"mode":"instant_light"})"));
  auto loaded = models::load_model_config(state_->context->home);
  ASSERT_TRUE(loaded);
  // Puts the loaded configuration in force by hand. From here on the same running service reports
  // it, with no new connection.
  state_->context->model_config->replace(std::move(*loaded));
  config = c.call_tool("tool_get_config", Json{{"ignored", 1}})["result"]["structuredContent"];
  EXPECT_EQ(config["default_project_root"], nullptr);
  EXPECT_EQ(config["mcp_mode"], "full");
  EXPECT_EQ(config["transport"], "https");
  EXPECT_EQ(config["zorv_home"], state_->context->home.root().string());
  EXPECT_EQ(config["ui_bridge_session_path"],
            (state_->context->home.root() / "ui-bridge.json").string());
  EXPECT_EQ(config["model_mode"]["mode"], "api");
  EXPECT_EQ(config["model_mode"]["api_key"], "[REDACTED]");
  EXPECT_EQ(config["model_mode"]["api_key_env"], "ZORV_KEY");
  // Searches the whole reply and not just the key's own field, so the secret cannot slip out
  // through another part of it.
  EXPECT_EQ(config.dump().find("sk-secret"), std::string::npos);
  const std::string url = config["https_url"];
  EXPECT_TRUE(url.starts_with("https://")) << url;
  EXPECT_TRUE(url.ends_with(".sslip.io:2443/mcp") || url.ends_with(":2443/mcp")) << url;

  // A forbidden bind address falls back to the defaults on port 2026.
  write(state_->context->home.network_config_path(), R"({"bind_ip":"0.0.0.0","port":2443})");
  // Nothing was reloaded between the write and this call, so the network file is read anew for
  // each report, unlike the model configuration. The forbidden address discards the whole file:
  // its port 2443 is dropped too, and the URL ends in 2026.
  config = c.call_tool("tool_get_config", std::nullopt)["result"]["structuredContent"];
  EXPECT_TRUE(config["https_url"].get<std::string>().ends_with(":2026/mcp")) << config.dump();
}

}  // namespace
}  // namespace zorv::diagnostics
