/*
 * Runs the desktop's project, onboarding, memory inbox and handoff commands on a wired core in a
 * temporary home, then checks the reply, the events sent and the files left on disk. A test
 * prepares folders under `work_`, sends a named command with JSON arguments through `call()`, and
 * reads the result back from the reply, `events_`, the disk or the chunk index. `start()` builds
 * the home and the program before each test and can be called again inside one, while `work_`
 * lasts for the whole test. Refusal tests also check that the refused command left nothing behind.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "commands/bodies.hpp"
#include "commands/frame.hpp"
#include "core/home_layout.hpp"
#include "core_wiring.hpp"
#include "desktop_state.hpp"
#include "guardrails/branch_policy.hpp"
#include "storage_test_support.hpp"
#include "temp_dir.hpp"
#include "test_files.hpp"
#include "ui_prefs/ui_prefs.hpp"
#include "wired_home.hpp"

namespace zorv::desktop {
namespace {

namespace fs = std::filesystem;
using zorv::testing::read_file;
using zorv::testing::write_file;

// Keys come back in iteration order. The expected lists in the tests are not alphabetical, so
// comparing with them checks the field order of a reply as well as the names.
std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.items()) out.push_back(k);
  return out;
}

// Two staged cards: a heading, a metadata comment, then the body. The first has tier decisions and
// carries a `uid=1_2` page-snapshot line, which the re-index test later looks for. The second has
// tier reflexes. Tests rely on this order when they pass index 1 or 2.
constexpr std::string_view kStagedTwo =
    "# Staging Review\n\n"
    "## [codex] Deploy rule\n"
    "<!-- zorv-sha256: aaa | tier: decisions | domain: engineering | agent: codex | ts: 2026-01-01 "
    "-->\nAlways deploy from main.\nuid=1_2 button \"OK\"\n\n"
    "## [grok] Naming rule\n"
    "<!-- zorv-sha256: bbb | tier: reflexes | domain: research | agent: grok | ts: 2026-01-02 -->\n"
    "Name tests after behaviour.\n\n";

// The program as start-up wires it, on a fresh home, with the page's events recorded.
class ProjectCommands : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  // A new home and a new program on it.
  void start() {
    // The old program goes first, because the next line replaces the temporary home it was running
    // on. On the first call there is no program yet and this does nothing.
    state_.reset();
    home_dir_ = std::make_unique<zorv::testing::TempDir>();
    home_ = core::HomeLayout(home_dir_->path());
    ASSERT_TRUE(core::init_home_layout(home_));
    Subsystems s;
    // The same handles serve the subsystems and the state, so `chunks_like()` reads the very store
    // the commands write to.
    auto handles = build_test_core(home_);
    ASSERT_NE(handles, nullptr);
    wire_home_subsystems(s, home_);
    wire_core_subsystems(s, handles);
    // This has to happen before `s` is moved into the state below.
    s.telemetry.prepare_agent_registry(home_);
    state_ =
        std::make_unique<DesktopState>(home_, std::move(s), ui_prefs::default_ui_prefs(), handles);
    // Import progress can arrive from pool threads, so the append is locked. The name is copied
    // into a string because the view need not outlive the callback. Tests read `events_` without
    // the lock, so they count on a command having sent its events by the time `call()` returns.
    state_->events = [this](std::string_view event, const json::Value& payload) {
      std::lock_guard lock(events_mutex_);
      events_.emplace_back(std::string(event), payload);
    };
  }

  // Through the frame's argument check, as the dispatcher runs it.
  CommandReply call(std::string_view name, const json::Value& args = json::Value::object()) {
    // An EXPECT is used because the fatal ASSERT macros only work in functions returning void. An
    // unknown command name is thus reported by name, and the call still goes ahead.
    EXPECT_NE(find_command(name), nullptr) << name;
    return call_command(*state_, name, args);
  }
  // Asking for the same name twice gives the same folder, since `create_directories` accepts one
  // that already exists.
  fs::path folder(const std::string& name) {
    const auto p = work_.path() / name;
    fs::create_directories(p);
    return p;
  }
  // Counts the chunks in one agent's store whose content contains the text. The text is pasted
  // into a LIKE pattern, so an underscore matches any one character: `uid=7_3` would also find
  // `uid=7x3`. That makes a zero count stricter, not looser. Callers pass fixed text without
  // quotes.
  std::int64_t chunks_like(const std::string& text) {
    auto store = state_->core->context->db->get_agent_store("vovoreroder").value()->store;
    return storage::testing::read_int(
        *store, "SELECT COUNT(*) FROM chunks WHERE content LIKE '%" + text + "%'");
  }

  std::unique_ptr<zorv::testing::TempDir> home_dir_;
  // Declared before `home_`, whose initialiser uses its path. Project folders live here, apart
  // from the home, and survive a second `start()`.
  zorv::testing::TempDir work_;
  // The initial value only lets the member be constructed; `start()` replaces it before a command
  // runs.
  core::HomeLayout home_{work_.path()};
  std::mutex events_mutex_;
  std::vector<std::pair<std::string, json::Value>> events_;
  // Kept last so that it is destroyed first, while the home directory, the mutex and the event
  // list that its callback uses still exist.
  std::unique_ptr<DesktopState> state_;
};

TEST_F(ProjectCommands, OneFolderHasOneRowHoweverItIsSpelledAndItsPolicyIsWrittenOnce) {
  const auto proj = folder("proj");
  fs::create_directory_symlink(proj, work_.path() / "link");

  // The path is given with leading blanks, a trailing `/./` and a tab. The row must still hold the
  // plain path, so the command both trims and normalises it before using it as the project id.
  auto first =
      call("add_project_folder",
           json::Value{{"folderPath", "  " + proj.string() + "/./ \t"}, {"privateLock", false}});
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->size(), 1u);
  const auto row = (*first)[0];
  EXPECT_EQ(keys_of(row), (std::vector<std::string>{"project_id", "root_path", "display_name",
                                                    "isolated", "registered_at", "updated_at"}));
  EXPECT_EQ(row["project_id"], proj.string());
  EXPECT_EQ(row["root_path"], proj.string());
  EXPECT_EQ(row["display_name"], "proj");
  EXPECT_EQ(row["isolated"], false);
  EXPECT_EQ(row["registered_at"], row["updated_at"]);
  EXPECT_TRUE(row["updated_at"].get<std::string>().ends_with("Z"));
  // With default preferences the first registration writes the default policy, compared here as
  // exact text before the test overwrites it.
  EXPECT_EQ(read_file(proj / ".zorv" / "config.json"),
            guardrails::encode_repo_config(guardrails::default_repo_config()));
  EXPECT_FALSE(fs::exists(proj / ".zorv" / "isolated"));

  // The user's own policy is never touched again; the link reaches the same row.
  write_file(proj / ".zorv" / "config.json", "mine");
  // A second project makes the later count meaningful: registering the link must leave two rows,
  // not three, with the first project still in first place.
  const auto other = folder("other");
  ASSERT_TRUE(call("add_project_folder",
                   json::Value{{"folderPath", other.string()}, {"privateLock", false}}));
  // The symlink is resolved to its target, so this updates the existing row. The registration time
  // stays, while `privateLock` now adds the isolation marker.
  auto again =
      call("add_project_folder",
           json::Value{{"folderPath", (work_.path() / "link").string()}, {"privateLock", true}});
  ASSERT_TRUE(again) << again.error();
  ASSERT_EQ(again->size(), 2u);
  EXPECT_EQ((*again)[0]["project_id"], proj.string());
  EXPECT_EQ((*again)[0]["registered_at"], row["registered_at"]);
  EXPECT_EQ((*again)[0]["isolated"], true);
  EXPECT_EQ(read_file(proj / ".zorv" / "isolated"), "nda=true\n");
  EXPECT_EQ(read_file(proj / ".zorv" / "config.json"), "mine");
  // The reply to an add is the whole project list, the same one `list_projects` gives.
  EXPECT_EQ(call("list_projects"), *again);
}

TEST_F(ProjectCommands, PersonalBranchStyleGivesTheNamespaceExactlyOneTrailingSlash) {
  struct Case {
    ui_prefs::BranchStyle style;
    const char* ns;
    const char* written;
  };
  // Three slashes shrink to one and a missing slash is added. The Simple style ignores the
  // namespace even when it is set, and an empty namespace stays empty instead of becoming a lone
  // slash.
  const Case cases[] = {{ui_prefs::BranchStyle::Personal, "me///", "me/"},
                        {ui_prefs::BranchStyle::Personal, "me", "me/"},
                        {ui_prefs::BranchStyle::Simple, "me", ""},
                        {ui_prefs::BranchStyle::Personal, "", ""}};
  int n = 0;
  for (const auto& c : cases) {
    auto prefs = ui_prefs::default_ui_prefs();
    prefs.branch_style = c.style;
    prefs.branch_namespace = c.ns;
    // Preferences are replaced on the running program, so the command has to read them at the time
    // of the call and not keep a copy from start-up.
    state_->ui_prefs->replace(prefs);
    // Each case needs its own folder, because an existing `config.json` is kept and would hide the
    // result of later cases.
    const auto root = folder("ns" + std::to_string(n++));
    ASSERT_TRUE(call("add_project_folder",
                     json::Value{{"folderPath", root.string()}, {"privateLock", false}}));
    auto config = guardrails::load_repo_config(root);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->namespace_, c.written) << c.ns;
  }
}

TEST_F(ProjectCommands, AFolderThatIsNotAnExistingAbsoluteDirectoryIsRefusedAndNothingWritten) {
  const auto file = work_.path() / "file.txt";
  write_file(file, "x");
  // A plain file, a missing path and two relative paths. The dot does name an existing directory,
  // so it shows that a relative path is refused for being relative.
  for (const std::string& given : {file.string(), (work_.path() / "missing").string(),
                                   std::string("proj"), std::string(".")}) {
    SCOPED_TRACE(given);
    auto added =
        call("add_project_folder", json::Value{{"folderPath", " " + given}, {"privateLock", true}});
    ASSERT_FALSE(added);
    // The folder was sent with a leading space, yet the message quotes it without one: trimming
    // comes before the check.
    EXPECT_EQ(added.error(), "Selected folder '" + given + "' does not exist");
    auto toggled =
        call("toggle_project_isolation", json::Value{{"rootPath", given}, {"isolated", true}});
    ASSERT_FALSE(toggled);
    EXPECT_EQ(toggled.error(), "Project folder not found");
  }
  // Both calls asked for isolation, so a relative or parent path wrongly accepted could have left
  // a marker folder here. The empty list below shows that no row was stored either.
  EXPECT_FALSE(fs::exists(work_.path() / ".zorv"));
  EXPECT_EQ(call("list_projects"), json::Value::array());
}

// A marker already on disk wins over `privateLock` being false. Adding a folder can turn isolation
// on but does not turn it off; that takes `toggle_project_isolation`.
TEST_F(ProjectCommands, AnExistingMarkerKeepsTheProjectIsolatedWithoutPrivateLock) {
  const auto root = folder("locked");
  write_file(root / ".zorv" / "isolated", "nda=true\n");
  auto added = call("add_project_folder",
                    json::Value{{"folderPath", root.string()}, {"privateLock", false}});
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ((*added)[0]["isolated"], true);
  EXPECT_TRUE(fs::exists(root / ".zorv" / "isolated"));
}

TEST_F(ProjectCommands, IsolationSwitchWritesAndRemovesTheMarkerAndRegistersTheFolder) {
  const auto root = folder("fresh");
  // Switching off a folder that was not registered still adds its row, but creates no `.zorv`
  // folder since there is no marker to remove.
  auto off = call("toggle_project_isolation",
                  json::Value{{"rootPath", root.string()}, {"isolated", false}});
  ASSERT_TRUE(off) << off.error();
  ASSERT_EQ(off->size(), 1u);
  EXPECT_EQ((*off)[0]["isolated"], false);
  EXPECT_FALSE(fs::exists(root / ".zorv"));

  auto on = call("toggle_project_isolation",
                 json::Value{{"rootPath", root.string()}, {"isolated", true}});
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ((*on)[0]["isolated"], true);
  EXPECT_EQ(read_file(root / ".zorv" / "isolated"), "nda=true\n");
  // Unlike `add_project_folder`, the switch writes only the marker and leaves the branch policy
  // alone.
  EXPECT_FALSE(fs::exists(root / ".zorv" / "config.json"));

  ASSERT_TRUE(call("toggle_project_isolation",
                   json::Value{{"rootPath", root.string()}, {"isolated", false}}));
  EXPECT_FALSE(fs::exists(root / ".zorv" / "isolated"));
}

TEST_F(ProjectCommands, AProjectFolderLinkedOutOfTheProjectIsNeverWrittenThrough) {
  const auto root = folder("proj");
  const auto outside = folder("outside");
  // The project itself is a valid folder; only its `.zorv` entry leads elsewhere. Both commands
  // would write their files into `outside` if they followed the link, so each must refuse and that
  // folder must stay empty.
  fs::create_directory_symlink(outside, root / ".zorv");
  auto added =
      call("add_project_folder", json::Value{{"folderPath", root.string()}, {"privateLock", true}});
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().starts_with("Path containment violation: ")) << added.error();
  auto toggled = call("toggle_project_isolation",
                      json::Value{{"rootPath", root.string()}, {"isolated", true}});
  ASSERT_FALSE(toggled);
  EXPECT_TRUE(toggled.error().starts_with("Path containment violation: ")) << toggled.error();
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(ProjectCommands, FreshOnboardingImportsNothingAndSendsNoEvent) {
  const auto file = work_.path() / "notes.jsonl";
  // The file holds a usable record, so the zero counts below come from the `fresh` flag and not
  // from lack of input.
  write_file(file, "{\"text\":\"Always run the linter.\"}\n");
  auto report = call(
      "run_onboarding",
      json::Value{{"fresh", true}, {"sources", {"generic-md-jsonl"}}, {"paths", {file.string()}}});
  ASSERT_TRUE(report) << report.error();
  // Comparing the compact text pins the field order and the number types as well as the values.
  EXPECT_EQ(json::write_compact(*report),
            json::write_compact(json::Value{
                {"fresh", true},
                {"sources_processed", {"fresh"}},
                {"raw_records_parsed", 0},
                {"deduplicated_records", 0},
                {"secrets_scrubbed", 0},
                {"staged_items", 0},
                {"skills_discovered", 0},
                {"staging_path", (home_.memory_dir() / "staging_review.md").string()}}));
  EXPECT_TRUE(events_.empty());
}

TEST_F(ProjectCommands, OnboardingReportsBothPhasesAndStagesCardsForTheInbox) {
  // Even with nothing to import, the run succeeds and sends one event for each of its two phases.
  auto empty = call("run_onboarding", json::Value{{"fresh", false},
                                                  {"sources", json::Value::array()},
                                                  {"paths", json::Value::array()}});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ((*empty)["fresh"], false);
  EXPECT_EQ((*empty)["sources_processed"], json::Value::array());
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].first, "zorv://import-progress");
  EXPECT_EQ(events_[0].second["phase"], "Scanning & parsing in parallel...");
  EXPECT_EQ(events_[1].second["total_files"], 0);
  // The next part looks at the first and last event, so those of the empty run must go.
  events_.clear();

  const auto file = work_.path() / "notes.jsonl";
  write_file(file,
             "{\"title\":\"Linter\",\"text\":\"Always run the linter before pushing.\"}\n"
             "{\"title\":\"Tests\",\"text\":\"Never merge with failing tests.\"}\n");
  // The second source has no path and is dropped.
  auto report = call("run_onboarding", json::Value{{"fresh", false},
                                                   {"sources", {"generic-md-jsonl", "codex"}},
                                                   {"paths", {file.string()}}});
  ASSERT_TRUE(report) << report.error();
  // Sources and paths are paired by position. Two sources with one path leave a single pair, and
  // the report lists the path, not the source name.
  EXPECT_EQ((*report)["sources_processed"], json::Value::array({file.string()}));
  EXPECT_EQ((*report)["staged_items"], 2);
  // Only a lower bound, since further progress events may come between the first and the last.
  ASSERT_GE(events_.size(), 2u);
  // The thread count is copied from the event itself because it can differ between machines; the
  // other fields are fixed.
  EXPECT_EQ(events_.front().second,
            (json::Value{{"processed_files", 0},
                         {"total_files", 1},
                         {"threads_used", events_.front().second["threads_used"]},
                         {"phase", "Scanning & parsing in parallel..."}}));
  EXPECT_EQ(events_.back().second["phase"], "Deduplicating & staging memories...");
  EXPECT_EQ(events_.back().second["processed_files"], 1);

  auto inbox = call("list_memory_inbox");
  ASSERT_TRUE(inbox) << inbox.error();
  ASSERT_EQ(inbox->size(), 2u);
  EXPECT_EQ(keys_of((*inbox)[0]),
            (std::vector<std::string>{"index", "title", "source", "agent_id", "tier", "domain",
                                      "timestamp", "excerpt", "when_label", "why_label"}));
  // Card indexes start at 1, matching what `resolve_memory_card` accepts.
  EXPECT_EQ((*inbox)[0]["index"], 1);
  EXPECT_EQ((*inbox)[1]["index"], 2);
}

// The folder reports come from the pool's threads, once per 32 files and at the last one.
TEST_F(ProjectCommands, AnAgentFolderReportsItsProgressInSteps) {
  const auto dir = work_.path() / "claude" / "projects";
  // 70 is two full steps of 32 plus 6, so the test covers both the regular reports and the closing
  // one that falls between steps.
  for (int i = 0; i < 70; ++i) {
    write_file(
        dir / ("s" + std::to_string(i) + ".jsonl"),
        "{\"type\":\"user\",\"message\":{\"content\":\"note " + std::to_string(i) + "\"}}\n");
  }
  auto report =
      call("run_onboarding",
           json::Value{{"fresh", false}, {"sources", {"claude-code"}}, {"paths", {dir.string()}}});
  ASSERT_TRUE(report) << report.error();
  // Threads may deliver the reports in any order, so they are compared unordered. A multiset,
  // unlike a set, still notices a report sent twice.
  std::multiset<std::string> steps;
  for (const auto& [name, payload] : events_) {
    const auto phase = payload["phase"].get<std::string>();
    // The scanning and staging phases are recorded in the same list and are passed over here.
    if (!phase.starts_with("Importing ")) continue;
    EXPECT_EQ(phase,
              fmt::format("Importing claude-code ({}/70)", payload["processed_files"].get<int>()));
    EXPECT_EQ(payload["total_files"], 70);
    steps.insert(phase);
  }
  EXPECT_EQ(steps, (std::multiset<std::string>{"Importing claude-code (32/70)",
                                               "Importing claude-code (64/70)",
                                               "Importing claude-code (70/70)"}));
}

TEST_F(ProjectCommands, OnboardingRefusesARelativePathBeforeImportingAnything) {
  // The path is checked even though no source is paired with it. An empty run sends two events, so
  // the empty event list shows the refusal comes before the first phase.
  auto report = call(
      "run_onboarding",
      json::Value{{"fresh", false}, {"sources", json::Value::array()}, {"paths", {"notes.jsonl"}}});
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(),
            "Invalid configuration: Import path 'notes.jsonl' must be an absolute path");
  EXPECT_TRUE(events_.empty());
}

TEST_F(ProjectCommands, ResolvingACardChecksTheProjectFolderFirst) {
  const auto staging = home_.memory_dir() / "staging_review.md";
  write_file(staging, std::string(kStagedTwo));
  const auto file = work_.path() / "file.txt";
  write_file(file, "x");
  // Index and decision are valid here, so the folder is the only reason to refuse. The staging
  // file must come out unchanged, with both cards still waiting.
  for (const std::string& bad :
       {file.string(), (work_.path() / "gone").string(), std::string("rel/dir")}) {
    auto r = call("resolve_memory_card",
                  json::Value{{"index", 1}, {"decision", "this_project"}, {"projectRoot", bad}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Project folder '" + bad + "' does not exist");
  }
  EXPECT_EQ(read_file(staging), kStagedTwo);

  auto zero = call("resolve_memory_card", json::Value{{"index", 0}, {"decision", "skip"}});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), "Invalid configuration: Staging item index must be >= 1");

  // Blank is no project at all.
  auto skipped = call("resolve_memory_card",
                      json::Value{{"index", 2}, {"decision", "skip"}, {"projectRoot", "  "}});
  ASSERT_TRUE(skipped) << skipped.error();
  EXPECT_EQ((*skipped)["remaining_items"], 1);

  const auto project = folder("app");
  // Keeping the last card for this project empties the inbox and puts its text in the project's
  // own memory file.
  auto kept = call(
      "resolve_memory_card",
      json::Value{{"index", 1}, {"decision", "this_project"}, {"projectRoot", project.string()}});
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ((*kept)["remaining_items"], 0);
  EXPECT_NE(read_file(project / ".zorv" / "project_memory.md").find("Always deploy from main."),
            std::string::npos);
}

TEST_F(ProjectCommands, ApproveAllPromotesEveryCardAndAnEmptyInboxGivesZeros) {
  // Removing the file covers an inbox with no staging file at all. `fs::remove` does not complain
  // if it was already absent.
  fs::remove(home_.memory_dir() / "staging_review.md");
  auto none = call("approve_all_memory");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(json::write_compact(*none),
            R"({"approved_items":0,"promoted_skills":0,"remaining_items":0,"updated_files":[]})");
  EXPECT_EQ(call("list_memory_inbox"), json::Value::array());

  write_file(home_.memory_dir() / "staging_review.md", std::string(kStagedTwo));
  auto all = call("approve_all_memory");
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ((*all)["approved_items"], 2);
  EXPECT_EQ((*all)["remaining_items"], 0);
  // The first card lands in `decisions.md`, in line with the tier named in its metadata comment.
  EXPECT_NE(read_file(home_.memory_dir() / "decisions.md").find("Always deploy from main."),
            std::string::npos);
}

// Every path that re-indexes after a change keeps page-snapshot lines out of the index, in
// the notes it wrote and in those it found.
TEST_F(ProjectCommands, ReindexAfterEachChangeIndexesNoPageSnapshotLine) {
  const std::string paths[] = {"add_project_folder", "approve_all_memory", "resolve_memory_card",
                               "clean_noisy_imports_cmd"};
  for (const auto& name : paths) {
    SCOPED_TRACE(name);
    // A new home for each command, so chunks indexed by the previous one cannot satisfy or spoil
    // the counts.
    start();
    // This note exists before the command runs. It mixes an ordinary line with a snapshot line, so
    // the filter must drop the line and keep the rest of the note.
    write_file(home_.memory_dir() / "notes" / "today.md",
               "# Today\nShipped the importer.\nuid=7_3 StaticText \"Shipped\"\n");
    write_file(home_.memory_dir() / "staging_review.md", std::string(kStagedTwo));
    // `work_` is not renewed by `start()`, so the folder name includes the command to keep the
    // rounds apart.
    const auto project = folder("p-" + name);
    json::Value args = json::Value::object();
    if (name == "add_project_folder")
      args = {{"folderPath", project.string()}, {"privateLock", false}};
    // Index 1 is the card with the snapshot line, so resolving it sends that line towards the
    // index.
    if (name == "resolve_memory_card") args = {{"index", 1}, {"decision", "everywhere"}};
    auto r = call(name, args);
    ASSERT_TRUE(r) << r.error();
    // Shows that indexing really took place. Without it, the two zero counts below would also pass
    // on an empty index.
    EXPECT_GE(chunks_like("Shipped the importer"), 1);
    EXPECT_EQ(chunks_like("uid=7_3"), 0);
    EXPECT_EQ(chunks_like("uid=1_2"), 0);
  }
}

TEST_F(ProjectCommands, HandoffWithoutAProjectStaysInTheReply) {
  // Leaving out `projectRoot` is allowed and gives the project name `global`, with the file path
  // present but null. A note of blanks counts as no note, so the Focus Note line is left out.
  auto capsule =
      call("handoff_agent_capsule_cmd",
           json::Value{{"fromAgent", "codex"}, {"toAgent", "claude-code"}, {"note", "  "}});
  ASSERT_TRUE(capsule) << capsule.error();
  EXPECT_EQ(keys_of(*capsule),
            (std::vector<std::string>{"from_agent", "to_agent", "project_name", "branch",
                                      "handoff_markdown", "handoff_file_path", "created_at"}));
  EXPECT_EQ((*capsule)["project_name"], "global");
  EXPECT_TRUE((*capsule)["handoff_file_path"].is_null());
  const auto md = (*capsule)["handoff_markdown"].get<std::string>();
  EXPECT_TRUE(
      md.starts_with("# Zorv Handoff Capsule (codex -> claude-code)\n- **Project:** `global`"))
      << md;
  EXPECT_EQ(md.find("Focus Note"), std::string::npos);
}

TEST_F(ProjectCommands, HandoffIntoAProjectWritesTheCapsuleFileWithTheNoteRedacted) {
  const auto project = folder("app");
  // Shaped like an API key so that the redaction picks it up. Only the key is replaced; the words
  // before it stay in the note.
  const std::string secret = "sk-abcdefghijklmnopqrstuvwxyz123456";
  auto capsule =
      call("handoff_agent_capsule_cmd", json::Value{{"fromAgent", "codex"},
                                                    {"toAgent", "claude-code"},
                                                    {"projectRoot", project.string()},
                                                    {"note", "finish the login page " + secret}});
  ASSERT_TRUE(capsule) << capsule.error();
  const auto file = project / ".zorv" / "HANDOFF.md";
  EXPECT_EQ((*capsule)["project_name"], "app");
  EXPECT_EQ((*capsule)["handoff_file_path"], file.string());
  const auto md = (*capsule)["handoff_markdown"].get<std::string>();
  // The file and the reply hold the same text, so finding no secret in the reply further down
  // covers the file too.
  EXPECT_EQ(read_file(file), md);
  EXPECT_NE(md.find("- **Focus Note:** finish the login page [REDACTED]\n"), std::string::npos)
      << md;
  EXPECT_EQ(md.find(secret), std::string::npos);
}

TEST_F(ProjectCommands, HandoffRefusesABadProjectOrAgentAndWritesNothing) {
  const auto file = work_.path() / "file.txt";
  write_file(file, "x");
  // The empty string is refused here, although leaving the field out is fine, and although
  // `resolve_memory_card` treats a blank root as no project.
  for (const std::string& bad :
       {std::string("app"), (work_.path() / "gone").string(), file.string(), std::string("")}) {
    auto r = call("handoff_agent_capsule_cmd",
                  json::Value{{"fromAgent", "codex"}, {"toAgent", "grok"}, {"projectRoot", bad}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Project folder '" + bad + "' does not exist");
  }
  const auto project = folder("app");
  // The project is valid this time, so the agent name alone causes the refusal. It has to be
  // checked before the `.zorv` folder is created, as the last line confirms.
  auto bad_agent =
      call("handoff_agent_capsule_cmd",
           json::Value{
               {"fromAgent", "Bad Agent"}, {"toAgent", "grok"}, {"projectRoot", project.string()}});
  ASSERT_FALSE(bad_agent);
  EXPECT_TRUE(bad_agent.error().starts_with("Invalid agent identifier 'Bad Agent'"))
      << bad_agent.error();
  EXPECT_FALSE(fs::exists(project / ".zorv"));
}

TEST_F(ProjectCommands, AHandoffThatCannotBeWrittenHasNoFilePath) {
  const auto project = folder("app");
  // A plain file under the name `.zorv` stops the folder from being created. The handoff still
  // succeeds, because the capsule is in the reply; the null path tells the caller that no file was
  // written, and the blocking file keeps its content.
  write_file(project / ".zorv", "a file where the folder goes");
  auto capsule = call(
      "handoff_agent_capsule_cmd",
      json::Value{{"fromAgent", "codex"}, {"toAgent", "grok"}, {"projectRoot", project.string()}});
  ASSERT_TRUE(capsule) << capsule.error();
  EXPECT_TRUE((*capsule)["handoff_file_path"].is_null());
  EXPECT_EQ(read_file(project / ".zorv"), "a file where the folder goes");
}

}  // namespace
}  // namespace zorv::desktop
