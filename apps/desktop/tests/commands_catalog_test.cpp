/*
 * Exercises the catalog, search, memory scope, privacy and scan commands, checking their replies,
 * the stored state and the events sent. The fixture tests run against a built core with a real
 * store, while the others use a bare directory or a home path that does not exist. The scan tests
 * pass in their own scan body, or none, and watch the claim and control held by the state.
 * Indexing progress is reached through free functions rather than through the state, so each scan
 * test resets it first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "commands/bodies.hpp"
#include "commands/catalog.hpp"
#include "desktop_state.hpp"
#include "handler/tool_router.hpp"
#include "learning/lessons.hpp"
#include "learning/suggestions.hpp"
#include "project_scan_task.hpp"
#include "projects/catalog.hpp"
#include "projects/indexing_progress.hpp"
#include "runtime.hpp"
#include "storage/catalog_ops.hpp"
#include "storage/chunk_catalog.hpp"
#include "storage_ops_test_support.hpp"
#include "test_files.hpp"
#include "wired_home.hpp"

namespace zorv::desktop {
namespace {

namespace fs = std::filesystem;
using commands::CatalogSkillRow;
using storage::testing::make_chunk;
using zorv::testing::read_file;
using zorv::testing::write_file;

// Unwraps without a check, so it is meant for literals known to be valid JSON.
json::Value parse(std::string_view text) {
  return *json::parse(text);
}

// An error reply is recorded as a failure with its text and gives an empty string, so the caller's
// comparison can go on without touching a missing value.
std::string compact(const CommandReply& r) {
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? json::write_compact(*r) : std::string();
}

// The events a state sends, as compact JSON by name.
struct Sent {
  // Guards events: a scan on a runtime thread may send while the test is counting.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
  void attach(DesktopState& state) {
    // The callback holds a pointer to this recorder, which must therefore outlive the last event.
    // The tests that run scans stop the runtime at their end, before the recorder is destroyed.
    state.events = [this](std::string_view event, const json::Value& payload) {
      std::lock_guard lock(mutex);
      events.emplace_back(event, json::write_compact(payload));
    };
  }
  std::size_t count(std::string_view event) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(
        std::ranges::count_if(events, [&](const auto& e) { return e.first == event; }));
  }
};

// A wired home with its core built, as the running program has it.
class CatalogCommandsTest : public WiredHomeTest {
 protected:
  void SetUp() override {
    WiredHomeTest::SetUp();
    // The core comes before the state, which receives the handles; the store helper below goes
    // through the same handles.
    build_core();
    state_ = std::make_unique<DesktopState>(home_, s_, ui_prefs::default_ui_prefs(), handles_);
  }

  storage::StorePtr shared_store() { return (*handles_->context->db->get_shared_store())->store; }

  // Writes a registration straight into the catalog, with no scan. The root follows from the name:
  // "one" gives /src/one, the path the privacy test looks for. A failed ASSERT in here leaves only
  // this helper, not the test that called it.
  void add_project(std::string id, std::string name, std::string stack,
                   std::string status = "indexed") {
    auto conn = storage::open_catalog_db(home_);
    ASSERT_TRUE(conn && *conn);
    storage::CatalogRegistration reg;
    reg.project_id = std::move(id);
    reg.display_name = name;
    reg.root_path = "/src/" + name;
    reg.primary_stack = std::move(stack);
    reg.submodules_json = "[]";
    reg.worktrees_json = "[]";
    reg.index_status = std::move(status);
    reg.now = "2024-05-01T10:00:00Z";
    ASSERT_TRUE(storage::write_catalog_registration(**conn, reg));
  }

  // Chat chunks "chat-0" (the newest) to "chat-<n-1>"; the first may carry its own content.
  void add_chats(int n, std::string_view word, std::string_view first_content = {}) {
    for (int i = 0; i < n; ++i) {
      auto c = make_chunk("chat-" + std::to_string(i), "chat://codex/conv" + std::to_string(i),
                          i == 0 && !first_content.empty() ? std::string(first_content)
                                                           : "turn " + std::string(word));
      // Counts the seconds down so that lower numbers are newer: chat-0 gets :59 and chat-6 gets
      // :53. The text keeps two digits only up to i = 49, so n must not go above 50.
      const std::string now = "2024-05-01T10:00:" + std::to_string(59 - i) + "Z";
      ASSERT_TRUE(storage::upsert_chunks(*shared_store(), {c}, now));
    }
  }

  core::HomeLayout home_{root_};
  std::unique_ptr<DesktopState> state_;
};

TEST(CatalogFilter, TermAndMatchFoldOnlyAsciiAndMatchLiterally) {
  EXPECT_EQ(commands::catalog_query_term(std::nullopt), std::nullopt);
  // The ideographic space counts as blank along with the ASCII ones, so nothing is left and there
  // is no term.
  EXPECT_EQ(commands::catalog_query_term(std::string(" \t\u3000")), std::nullopt);
  // Trimmed and folded, "CtX" becomes "ctx", while the accented capital and the "%" pass through
  // untouched.
  EXPECT_EQ(commands::catalog_query_term(std::string("  CtX_%\u00c9 ")), "ctx_%\u00c9");

  const CatalogSkillRow skill{"Deploy-HELPER", "zorv", "Ships the Docker image", "/p"};
  // The needles are already in lower case, as the query term would be; the matcher has to fold the
  // row's text. "helper" is found in the name and "docker" in the description. An empty needle
  // passes any row, and "%" fails because this row contains no percent sign.
  const struct {
    const char* needle;
    bool passes;
  } skill_cases[] = {{"helper", true},   {"docker", true}, {"", true},
                     {"kubectl", false}, {"%", false},     {"ships%", false}};
  for (const auto& c : skill_cases) {
    EXPECT_EQ(commands::catalog_entry_matches_query(c.needle, skill), c.passes) << c.needle;
  }
  const CatalogSkillRow accented{"caf\u00e9", "zorv", "", "/p"};
  EXPECT_FALSE(commands::catalog_entry_matches_query("caf\u00c9", accented));

  const auto server = [](std::string name, std::string harness, std::string transport) {
    mcp_servers::DiscoveredMcpServer s;
    s.name = std::move(name);
    s.source_harness = std::move(harness);
    s.transport = std::move(transport);
    return s;
  };
  // A server matches by harness or by name, and each of the first two has the word in just one of
  // them. The name is capitalised, so it must be folded as well.
  const auto by_harness = server("github", "cursor", "stdio");
  const auto by_name = server("Cursor-Tools", "claude-code", "stdio");
  const auto neither = server("github", "roo-code", "http");
  EXPECT_TRUE(commands::catalog_entry_matches_query("cursor", by_harness));
  EXPECT_TRUE(commands::catalog_entry_matches_query("cursor", by_name));
  EXPECT_FALSE(commands::catalog_entry_matches_query("cursor", neither));
}

TEST(CatalogTools, EveryRouterToolHeadlessFirstFilteredByName) {
  // Declared before the state, which uses its handles, and so destroyed after it.
  const SpareCore spare;
  DesktopState state(core::HomeLayout("/nonexistent-zorv-home"), Subsystems{},
                     ui_prefs::default_ui_prefs(), spare.handles);
  auto list = [&](std::string_view args) {
    auto r = call_command(state, "list_catalog_tools_cmd", parse(args));
    EXPECT_TRUE(r.has_value());
    return *r;
  };
  const auto all = list("{}");
  // The expected totals come from the router's own list, so a new tool does not upset the counts.
  const auto known = handler::known_tools();
  ASSERT_EQ(all.size(), known.size());
  const auto ui_tools =
      static_cast<std::size_t>(std::ranges::count_if(known, [](const auto& t) { return t.ui; }));
  // A query of blanks must act like no query at all.
  EXPECT_EQ(list(R"({"query":"   "})"), all);
  // Counts the window tools met so far. A headless tool seen after the first one finds the count
  // above zero and fails, which proves the order without naming the tools.
  std::size_t visual = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i]["server"], "zorv");
    if (all[i]["mode"] == "visual-ui") {
      ++visual;
    } else {
      EXPECT_EQ(visual, 0u) << "a headless tool after a window tool: " << all[i]["name"];
    }
  }
  EXPECT_EQ(visual, ui_tools);

  // The capitals are folded, and exactly one tool name contains the term; a second one with "ctx"
  // in its name would need adding here.
  EXPECT_EQ(json::write_compact(list(R"({"query":"CTX"})")),
            R"([{"name":"ctx_retrieve","server":"zorv","mode":"headless"}])");
  const auto ui = list(R"({"query":"ui_"})");
  // One headless tool has "ui_" inside its name, hence the extra one. Headless tools come first,
  // so it is at index 0 and only window tools follow.
  ASSERT_EQ(ui.size(), ui_tools + 1);
  EXPECT_EQ(ui[0]["name"], "tool_probe_ui_bridge");
  for (std::size_t i = 1; i < ui.size(); ++i) EXPECT_EQ(ui[i]["mode"], "visual-ui");
  // A "%" is a literal here, not a wildcard.
  EXPECT_TRUE(list(R"({"query":"%"})").empty());
}

// A home without database files (the core's, elsewhere, are empty): the overview and the lists
// give the defaults, and reading the home creates no database in it.
TEST(CatalogOverview, AHomeWithoutDatabasesGivesTheDefaults) {
  zorv::testing::TempDir dir;
  const SpareCore spare;
  DesktopState state(core::HomeLayout(dir.path()), Subsystems{}, ui_prefs::default_ui_prefs(),
                     spare.handles);
  // Compares the whole text, so the order of the fields is checked too. The vector dimension and
  // the tool and MCP counts are above zero even here, with no database to read.
  EXPECT_EQ(compact(call_command(state, "get_dbms_catalog_overview_cmd", parse("{}"))),
            R"({"shared_db_bytes":0,"wal_bytes":0,"vec_dim":384,"projects_total":0,)"
            R"("projects_indexed":0,"skills_count":0,"tools_count":)" +
                std::to_string(handler::known_tools().size()) +
                R"(,"mcps_count":1,)"
                R"("chats_count":0,"chunks_total":0,"vectors_total":0,"graph_nodes":0,)"
                R"("graph_edges":0})");
  for (const char* cmd : {"projects", "chats", "chunks"}) {
    SCOPED_TRACE(cmd);
    const auto args = parse(R"({"query":"x"})");
    auto r = std::string(cmd) == "projects" ? call_command(state, "list_catalog_projects_cmd", args)
             : std::string(cmd) == "chats"
                 ? call_command(state, "list_catalog_chats_cmd", args)
                 : call_command(state, "list_catalog_chunks_and_graph_cmd", args);
    EXPECT_EQ(compact(r), "[]");
  }
  EXPECT_FALSE(fs::exists(dir.path() / "shared.db"));
}

// The quotas of the four sources, the hit texts, and the filter of lessons and suggestions.
TEST_F(CatalogCommandsTest, QuickSearchFillsTheQuotasInSourceOrder) {
  for (int i = 0; i < 10; ++i) {
    // Project p0 has no stack, which shows how a subtitle looks when its first half is empty.
    add_project("p" + std::to_string(i), "alpha-" + std::to_string(i), i == 0 ? "" : "rust");
  }
  std::vector<learning::LessonRecord> lessons;
  auto lesson = [](std::string id, std::string title, std::string rule) {
    learning::LessonRecord l;
    l.id = std::move(id);
    l.title = std::move(title);
    l.prevention_rule = std::move(rule);
    return l;
  };
  // These two go in first, so a list without a filter starts its lessons with l-off.
  lessons.push_back(lesson("l-off", "Unrelated", "nothing here"));
  lessons.push_back(lesson("l-accent", "\u00e9clair", "pastry"));
  for (int i = 0; i < 30; ++i) {
    // Even lessons carry the word in the title and odd ones in the rule, each in a different case,
    // so both fields have to be searched and folded.
    lessons.push_back(i % 2 == 0 ? lesson("l" + std::to_string(i), "Fix ALPHA drift", "rule")
                                 : lesson("l" + std::to_string(i), "Drift", "check Alpha"));
  }
  ASSERT_TRUE(learning::save_lessons(home_, lessons));
  std::vector<retrieval::ImprovementSuggestion> suggestions;
  for (int i = 0; i < 10; ++i) {
    retrieval::ImprovementSuggestion s;
    s.id = "s" + std::to_string(i);
    s.title = "Suggestion";
    s.rationale = "alpha seen often";
    s.category = "skill";
    s.confidence_pct = 7;
    s.status = i == 0 ? "dismissed" : "pending";
    s.created_at = "2024-05-01T10:00:00Z";
    suggestions.push_back(std::move(s));
  }
  ASSERT_TRUE(learning::save_suggestions(home_, suggestions));
  std::string long_content = "alpha";  // 500 characters, 995 bytes
  for (int i = 0; i < 495; ++i) long_content += "\u00e9";
  // The subtitle is cut by characters: 5 + 115 = 120 of them, in 235 bytes. A cut at 120 bytes
  // would end inside the 58th accented letter.
  std::string first_120 = "alpha";
  for (int i = 0; i < 115; ++i) first_120 += "\u00e9";
  add_chats(7, "alpha", long_content);

  // Counts hits by kind and says nothing of their order; the checks at index 6 cover that, the
  // first place after the six projects.
  auto kinds = [](const std::vector<commands::QuickSearchHit>& hits) {
    std::map<std::string, int> n;
    for (const auto& h : hits) ++n[h.kind];
    return n;
  };
  const std::map<std::string, int> quotas = {
      {"project", 6}, {"guardrail", 18}, {"suggestion", 4}, {"chat", 5}};
  const auto hits = commands::search_everything(home_, "  ALPHA ");
  ASSERT_EQ(hits.size(), 33u);
  EXPECT_EQ(kinds(hits), quotas);
  EXPECT_EQ(hits[6].id, "l0");  // the unrelated lesson is filtered out
  // A blank query filters nothing, so the quotas fill up as before, but the unrelated lesson now
  // leads its group.
  const auto blank = commands::search_everything(home_, " \t ");
  EXPECT_EQ(kinds(blank), quotas);
  EXPECT_EQ(blank[6].id, "l-off");

  for (const auto& h : hits) {
    if (h.kind == "project" && h.id == "p0") {
      EXPECT_EQ(h.subtitle, " \u00b7 /src/alpha-0");
      EXPECT_EQ(h.nav_tab, "catalog");
    }
    if (h.kind == "suggestion") {
      EXPECT_EQ(h.subtitle, "skill (7%)");
      EXPECT_EQ(h.nav_tab, "memory");
    }
    if (h.kind == "chat") {
      EXPECT_EQ(h.title, "codex Chat");
      if (h.id == "chat-0") {
        EXPECT_EQ(h.subtitle, first_120);
      }
    }
  }
  // The subtitle check in the loop runs only if chat-0 is among the hits, so its presence is
  // asserted on its own.
  EXPECT_TRUE(std::ranges::any_of(hits, [](const auto& h) { return h.id == "chat-0"; }));

  // Non-ASCII capitals are not folded in the lesson and suggestion sources.
  for (const auto& h : commands::search_everything(home_, "\u00c9CLAIR")) {
    EXPECT_NE(h.id, "l-accent");
  }
  // With the accent typed in lower case, folding the ASCII rest is enough to find the one lesson.
  EXPECT_EQ(commands::search_everything(home_, "\u00e9CLAIR").size(), 1u);

  // Only p3 contains "alpha-3"; the lessons, suggestions and chats have the word without the
  // number.
  const auto body =
      call_command(*state_, "quick_search_everything_cmd", parse(R"({"query":"alpha-3"})"));
  EXPECT_EQ(compact(body),
            R"([{"kind":"project","id":"p3","title":"alpha-3","subtitle":"rust · /src/alpha-3",)"
            R"("nav_tab":"catalog"}])");
}

TEST(CatalogQuickSearch, ABrokenCatalogStillYieldsLessons) {
  zorv::testing::TempDir dir;
  core::HomeLayout home(dir.path());
  // The file exists but cannot be read as a database, so the sources kept in it give no hits. The
  // lessons are stored apart from it and must still come through.
  write_file(home.shared_db_path(), "this is not a database");
  learning::LessonRecord l;
  l.id = "l1";
  l.title = "Keep going";
  ASSERT_TRUE(learning::save_lessons(home, {l}));
  const auto hits = commands::search_everything(home, "");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].kind, "guardrail");
}

// The skill list rescans the catalog; the overview counts what the catalog holds now.
TEST_F(CatalogCommandsTest, SkillsListRescansWhileTheOverviewCountsTheCatalogAsItIs) {
  add_project("p1", "one", "go", "indexed");
  add_project("p2", "two", "go", "cached");
  add_project("p3", "three", "go", "Indexed");
  add_chats(3, "hello");
  auto overview = [&] {
    auto r = call_command(*state_, "get_dbms_catalog_overview_cmd", parse("{}"));
    EXPECT_TRUE(r.has_value());
    return *r;
  };
  const auto before = overview();
  EXPECT_GT(before["shared_db_bytes"].get<std::uint64_t>(), 0u);
  // Every row counts towards the total whatever its status, but only two of the three count as
  // indexed.
  EXPECT_EQ(before["projects_total"], 3);
  EXPECT_EQ(before["projects_indexed"], 2);
  EXPECT_EQ(before["chats_count"], 3);
  // A lower bound, so chunks other than the three chats do no harm.
  EXPECT_GE(before["chunks_total"].get<std::uint64_t>(), 3u);
  EXPECT_EQ(before["tools_count"], handler::known_tools().size());
  EXPECT_EQ(before["mcps_count"],
            call_command(*state_, "list_catalog_mcps_cmd", parse("{}"))->size());

  write_file(home_.skills_dir() / "release-notes" / "SKILL.md",
             "---\nname: release-notes\ndescription: Drafts the CHANGELOG entry\n---\nBody\n");
  // The new file is on disk, yet the count stays: reading the overview does not scan.
  EXPECT_EQ(overview()["skills_count"], before["skills_count"]);

  // This call is what brings the skill into the catalog. Its term is trimmed and found in the
  // description, where the word is in capitals.
  const auto found =
      call_command(*state_, "list_catalog_skills_cmd", parse(R"({"query":" changelog "})"));
  // Built from values rather than written out, because the path depends on the test's home.
  EXPECT_EQ(compact(found),
            json::write_compact(json::Value::array({json::Value{
                {"name", "release-notes"},
                {"source", "zorv"},
                {"description", "Drafts the CHANGELOG entry"},
                {"path", (home_.skills_dir() / "release-notes" / "SKILL.md").string()}}})));
  // The overview sees the skill now that the list call has recorded it.
  EXPECT_EQ(overview()["skills_count"], before["skills_count"].get<std::uint64_t>() + 1);
  EXPECT_EQ(
      compact(call_command(*state_, "list_catalog_skills_cmd", parse(R"({"query":"kubectl"})"))),
      "[]");

  // The readers' filters reach the lists unchanged: "%" is their wildcard.
  EXPECT_EQ(call_command(*state_, "list_catalog_projects_cmd", parse(R"({"query":"T%O"})"))->size(),
            1u);
  // The chat texts are in lower case and the query is not, so this filter ignores case.
  EXPECT_EQ(call_command(*state_, "list_catalog_chats_cmd", parse(R"({"query":"HELLO"})"))->size(),
            3u);
  EXPECT_EQ(
      call_command(*state_, "list_catalog_chunks_and_graph_cmd", parse(R"({"kindFilter":"Skill"})"))
          ->size(),
      0u);
}

TEST_F(CatalogCommandsTest, ScopeConfigIsClampedDefaultedAndStored) {
  // Nothing has been saved yet, so these are the defaults.
  EXPECT_EQ(compact(call_command(*state_, "get_memory_scope_config_cmd", parse("{}"))),
            R"({"memorize_git_projects":true,"memorize_chat_transcripts":true,)"
            R"("memorize_skills_workflows":true,"memorize_docs_markdown":true,)"
            R"("memorize_code_ast":true,"ignore_nda_walls":true,"hardware_pct":95,)"
            R"("scan_fixed_drives_auto":true,"custom_roots":[],"excluded_paths":[]})");
  // The percentage is held between 10 and 95: 5 is raised to 10 and 100 lowered to 95. The last
  // case leaves it out and gets the default, which is 95 as well.
  const struct {
    const char* config;
    int stored_pct;
  } cases[] = {{R"({"hardware_pct":5})", 10},
               {R"({"hardware_pct":100})", 95},
               {R"({"custom_roots":["/src"],"memorize_code_ast":false})", 95}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    auto args = json::Value::object();
    args["config"] = parse(c.config);
    const auto saved = call_command(*state_, "save_memory_scope_config_cmd", args);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    // The save answers with the configuration as stored, not as sent, and a later read must return
    // the same.
    EXPECT_EQ((*saved)["hardware_pct"], c.stored_pct);
    EXPECT_EQ(compact(call_command(*state_, "get_memory_scope_config_cmd", parse("{}"))),
              json::write_compact(*saved));
  }
  // Looks closer at the third save: the two fields it named keep their values, and one it left out
  // reads as true.
  const auto last = *call_command(*state_, "get_memory_scope_config_cmd", parse("{}"));
  EXPECT_EQ(last["custom_roots"], parse(R"(["/src"])"));
  EXPECT_EQ(last["memorize_code_ast"], false);
  EXPECT_EQ(last["memorize_git_projects"], true);
}

TEST_F(CatalogCommandsTest, PrivacyTierMemorizeAndDeduplicateAnswerWhetherARowChanged) {
  add_project("p1", "one", "go");
  // Returns the reply as text, "true" when a row was changed and "false" when none was.
  auto tier = [&](std::string_view id, std::string_view text) {
    json::Value args = json::Value::object();
    args["projectId"] = id;
    args["privacyTier"] = text;
    return compact(call_command(*state_, "set_project_privacy_tier_cmd", args));
  };
  auto stored = [&] {
    auto rows = projects::list_project_catalog(home_, std::nullopt);
    // One project is registered in this test, so the first row is the one meant.
    return rows->at(0);
  };
  // The registry row of the project's root, whatever id the registry keys it by.
  auto isolated = [&] {
    // A failed read and a missing row both answer false, like a row that is not isolated. The true
    // answer expected first shows that the row is there, which gives the later false its meaning.
    const auto rows = storage::list_registered_projects(*shared_store());
    if (!rows) return false;
    for (const auto& r : *rows) {
      if (r.root_path == "/src/one") return r.isolated;
    }
    return false;
  };
  // The text is trimmed and folded before it is recognised. The locked tier also has to reach the
  // registry, as isolation.
  EXPECT_EQ(tier("p1", "  Work "), "true");
  EXPECT_EQ(stored().privacy_tier, "work_locked");
  EXPECT_TRUE(isolated());
  // A word that names no tier falls back to personal, still counts as a change and lifts the
  // isolation again.
  EXPECT_EQ(tier("p1", "holiday"), "true");
  EXPECT_EQ(stored().privacy_tier, "personal");
  EXPECT_FALSE(isolated());
  EXPECT_EQ(tier("nope", "work"), "false");

  EXPECT_EQ(compact(call_command(*state_, "toggle_project_memorize_cmd",
                                 parse(R"({"projectId":"p1","enabled":false})"))),
            "true");
  EXPECT_FALSE(stored().memorize_enabled);
  // The id is used exactly as received.
  EXPECT_EQ(compact(call_command(*state_, "toggle_project_memorize_cmd",
                                 parse(R"({"projectId":" p1","enabled":true})"))),
            "false");
  // The reply is a number here, and a single project leaves nothing to merge.
  EXPECT_EQ(compact(call_command(*state_, "deduplicate_projects_now_cmd", parse("{}"))), "0");
}

// A scan that blocks until released, counting its runs.
struct HeldScan {
  // Goes up before the wait, so it counts scans that have begun, not scans that have ended.
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  bool throws = false;
  ProjectScanRun run() {
    // The returned function points back at this object, which must stay alive until the run is
    // over.
    return [this](const std::optional<std::vector<std::string>>&,
                  projects::ScanControl*) -> Result<projects::IndexingProgress> {
      ++runs;
      // Gives up after 1000 waits of 10 ms, about ten seconds, so a test that fails before
      // releasing the scan does not hang.
      for (int i = 0; i < 1000 && !release.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // Comes after the wait, so a test that wants the error at once must set release beforehand.
      if (throws) throw std::runtime_error("disk vanished");
      projects::IndexingProgress done;
      done.phase = "Indexed 0 repo(s), 0 file(s), 0 chunk(s)";
      return done;
    };
  }
};

// The scan task's events as the start command hands them on: to the page.
ScanEventSink to_page(DesktopState& state) {
  // Holds the state by reference; the state has to outlive any scan using this sink.
  return [&state](std::string_view event, const json::Value& payload) {
    state.send_event(event, payload);
  };
}

// Polls for about five seconds, 500 times 10 ms, and looks once more after the last sleep. It
// returns as soon as the condition holds, so the limit costs time only on failure.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

TEST(CatalogScan, TwoConcurrentStartsStartOneScan) {
  projects::set_indexing_progress({});
  HeldScan scan;
  const SpareCore spare;
  DesktopState state(core::HomeLayout("/nonexistent-zorv-home"), Subsystems{},
                     ui_prefs::default_ui_prefs(), spare.handles);
  AsyncRuntime runtime;
  state.runtime = &runtime;
  Sent sent;
  sent.attach(state);

  // A starting line: each thread announces itself and spins until both have arrived, so that the
  // two starts come as close together as possible.
  std::atomic<int> ready{0};
  auto start = [&] {
    ++ready;
    while (ready.load() < 2) std::this_thread::yield();
    (void)start_project_scan(state, runtime, std::vector<std::string>{"/src"}, to_page(state),
                             scan.run());
  };
  std::thread a(start);
  std::thread b(start);
  a.join();
  b.join();
  // The scan runs on the runtime, so a start may return before the body has begun.
  ASSERT_TRUE(eventually([&] { return scan.runs.load() >= 1; }));
  // Leaves a second scan time to show itself; a count taken right after the first one began would
  // prove little.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(scan.runs.load(), 1);
  // The body is still held, so the claim must be too.
  EXPECT_TRUE(state.scan_running.load());

  scan.release = true;
  ASSERT_TRUE(eventually([&] { return !state.scan_running.load(); }));
  // The claim is released with the run: the next start runs a scan again.
  scan.release = false;
  (void)start_project_scan(state, runtime, std::nullopt, to_page(state), scan.run());
  // Release was set back to false, so this second run also waits and can be counted while it is
  // under way.
  ASSERT_TRUE(eventually([&] { return scan.runs.load() == 2; }));
  scan.release = true;
  ASSERT_TRUE(eventually([&] { return !state.scan_running.load(); }));
  runtime.stop();
}

TEST(CatalogScan, AScanThatThrowsEndsItsRunWithTheError) {
  projects::set_indexing_progress({});
  HeldScan scan;
  scan.throws = true;
  // Released from the outset, so the body throws without waiting.
  scan.release = true;
  const SpareCore spare;
  DesktopState state(core::HomeLayout("/nonexistent-zorv-home"), Subsystems{},
                     ui_prefs::default_ui_prefs(), spare.handles);
  AsyncRuntime runtime;
  state.runtime = &runtime;
  Sent sent;
  sent.attach(state);
  (void)start_project_scan(state, runtime, std::nullopt, to_page(state), scan.run());
  ASSERT_TRUE(eventually([&] { return sent.count("zorv://indexing-error") == 1; }));
  // Checked without waiting, straight after the event was seen: the claim has to be free by the
  // time the error is sent.
  EXPECT_FALSE(state.scan_running.load());
  {
    // The runtime is still running here, so reading the list needs the lock.
    std::lock_guard lock(sent.mutex);
    for (const auto& [e, p] : sent.events) {
      if (e == "zorv://indexing-error") {
        // The exception's own text must reach the page inside the payload.
        EXPECT_NE(p.find("disk vanished"), std::string::npos) << p;
      }
    }
  }
  runtime.stop();
}

// A scan started the moment a stopped one has ended starts clean, however late its task gets a
// thread: the start answers a running scan that nothing stopped, the stop sent then ends that
// scan, and a stop sent to an ended scan does not reach the next one.
TEST(CatalogScan, AScanStartedRightAfterAStopStartsClean) {
  projects::set_indexing_progress({});
  const SpareCore spare;
  DesktopState state(core::HomeLayout("/nonexistent-zorv-home"), Subsystems{},
                     ui_prefs::default_ui_prefs(), spare.handles);
  AsyncRuntime runtime;
  state.runtime = &runtime;
  Sent sent;
  sent.attach(state);
  // Publishes as the core's scan does, after a wait for its thread longer than the start's.
  const ProjectScanRun scan =
      [](const std::optional<std::vector<std::string>>&,
         projects::ScanControl* control) -> Result<projects::IndexingProgress> {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    projects::IndexingProgress p;
    p.repos_total = 1;
    // Ends by itself after 400 steps of 5 ms, about two seconds. A stop that went astray would
    // then show up as a scan that finished normally.
    for (int i = 0; i < 400 && !control->cancel.load(); ++i) {
      p.active = true;
      p.phase = projects::indexing_scan_phase(p);
      projects::publish_scan_progress(p, control);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    p.active = false;
    p.cancelled = control->cancel.load();
    // The final record tells the two endings apart; the 1 in "Stopped (0/1)" is the repository
    // total set above.
    p.phase = p.cancelled ? "Stopped (0/1)" : "Indexed 0 repo(s), 0 file(s), 0 chunk(s)";
    projects::publish_scan_progress(p, control);
    return p;
  };
  // Keeps the previous round's control alive, so that its stop can be sent again while the next
  // scan is running.
  std::shared_ptr<projects::ScanControl> earlier;
  // Repeated because the outcome depends on thread timing. Each round lasts at least the body's 60
  // ms, so the whole loop takes 2.4 seconds or more.
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const auto started =
        start_project_scan(state, runtime, std::vector<std::string>{"/src"}, to_page(state), scan);
    // The body is still in its opening sleep or has not begun, so this answer must come from the
    // start itself, not from anything the scan published.
    ASSERT_TRUE(started.active);
    ASSERT_FALSE(started.cancelled);
    ASSERT_FALSE(started.paused);
    if (earlier) {
      // The last scan's stop, sent again now, is not this scan's.
      const auto late = projects::cancel_project_scan(*earlier);
      ASSERT_FALSE(late.cancelled);
      // The flag of the running scan is read directly, since an answer alone would not show which
      // control was touched.
      ASSERT_FALSE(state.scan_control.load()->cancel.load());
    }
    // Usually arrives before the body has left its opening sleep, so the stop has to last until
    // the loop first looks at it.
    const auto cancelled = call_command(state, "cancel_project_scan_cmd", parse("{}"));
    ASSERT_TRUE(cancelled);
    ASSERT_EQ((*cancelled)["cancelled"], true);
    ASSERT_EQ((*cancelled)["phase"], "Stopping scan...");
    ASSERT_TRUE(eventually([&] { return !state.scan_running.load(); }));
    // Read as soon as the claim is free, so the scan's last record must have been published before
    // that.
    const auto ended = projects::indexing_progress();
    ASSERT_FALSE(ended.active);
    ASSERT_TRUE(ended.cancelled) << ended.phase;
    // The state still holds the control after its run has ended.
    earlier = state.scan_control.load();
  }
  runtime.stop();
}

// Without a run the flags still change and one event carries the unchanged record.
TEST(CatalogScan, PauseAndCancelWithoutARunSetTheFlagsAndSendOneEvent) {
  projects::set_indexing_progress({});
  const SpareCore spare;
  DesktopState state(core::HomeLayout("/nonexistent-zorv-home"), Subsystems{},
                     ui_prefs::default_ui_prefs(), spare.handles);
  Sent sent;
  sent.attach(state);
  const auto paused =
      call_command(state, "pause_or_resume_project_scan_cmd", parse(R"({"paused":true})"));
  ASSERT_TRUE(paused);
  // The record describes a run, and there is none, so it stays unpaused although the control's
  // flag below is set.
  EXPECT_EQ((*paused)["paused"], false);
  EXPECT_TRUE(state.scan_control.load()->pause.load());
  const auto cancelled = call_command(state, "cancel_project_scan_cmd", parse("{}"));
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, projects::indexing_progress_to_json({}));
  EXPECT_TRUE(state.scan_control.load()->cancel.load());
  // Cancelling also clears the pause, so a paused scan would not go on waiting instead of ending.
  EXPECT_FALSE(state.scan_control.load()->pause.load());
  // One event for the pause and one for the cancel.
  EXPECT_EQ(sent.count("zorv://indexing-progress"), 2u);
  EXPECT_EQ(compact(call_command(state, "get_indexing_progress_cmd", parse("{}"))),
            json::write_compact(projects::indexing_progress_to_json({})));
  // Asking for the progress sends nothing, so the count has not moved.
  EXPECT_EQ(sent.count("zorv://indexing-progress"), 2u);
}

}  // namespace
}  // namespace zorv::desktop
