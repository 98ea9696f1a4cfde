/*
 * Runs the desktop's learning commands by name, with JSON arguments, and checks both their answers
 * and what they leave in the home folder, the search index and the live service context. The
 * fixture wires a core over a test home, builds the desktop state on it and registers the commands
 * on a dispatcher whose jobs run inline, so a reply is complete when the call returns. A test
 * seeds lessons, notes, skills or models, sends calls, then reads files and databases back. State
 * and dispatcher share the same core handles, so they are built after the handles and dropped
 * before those are replaced or torn down.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/service_context.hpp"
#include "commands/frame.hpp"
#include "desktop_state.hpp"
#include "learning/lessons.hpp"
#include "learning/lifecycle.hpp"
#include "learning/suggestions.hpp"
#include "models/model_config.hpp"
#include "storage/common_ops.hpp"
#include "storage/writer_queue.hpp"
#include "temp_dir.hpp"
#include "util/files.hpp"
#include "util/time.hpp"
#include "wired_home.hpp"

namespace zorv::desktop {
namespace {

namespace fs = std::filesystem;

// Lines a browser tool pastes into a chat; they must never reach the search index.
constexpr std::string_view kSnapshotNote =
    "# Notes\n\nUse the staging database for load tests.\n\n## Latest page snapshot\n"
    "uid=1_1 button \"Sign in\"\nuid=1_2 link \"Forgot password\"\n";

// On success the text is JSON and is also parsed into the value; on failure the text is the bare
// error message and the value keeps its default, so check ok before reading the value.
struct Reply {
  bool ok = false;
  std::string text;
  json::Value value;
};

class LearningCommands : public WiredHomeTest {
 protected:
  void SetUp() override {
    // The base setup and the core come first because the desktop state takes the finished handles.
    // The executor passed to the dispatcher runs each job at once on the calling thread, which the
    // call helper depends on.
    WiredHomeTest::SetUp();
    build_core();
    state_ = std::make_unique<DesktopState>(home_, s_, ui_prefs::default_ui_prefs(), handles_);
    dispatcher_ = std::make_unique<CommandDispatcher>([](std::function<void()> job) { job(); });
    register_commands(*dispatcher_, *state_);
  }
  void TearDown() override {
    // The handlers were registered against the state, so the dispatcher goes before it, and both
    // go before the base tears down the home beneath them.
    dispatcher_.reset();
    state_.reset();
    WiredHomeTest::TearDown();
  }

  // Looks the context up through the handles on each use, so after a rewire it gives the
  // replacement. Don't hold the returned reference across a rewire.
  app::ServiceContext& app() { return *handles_->context; }

  // The commands over a core whose context is `context` (a service replaced).
  void rewire(std::shared_ptr<app::ServiceContext> context) {
    // Same order as in teardown: the dispatcher, then the state, and only then are the handles
    // they were built on replaced.
    dispatcher_.reset();
    state_.reset();
    handles_ = CoreHandles::over(std::move(context));
    wire_core_subsystems(s_, handles_);
    // The new state starts from the default preferences again, so a test that needs a preference
    // must set it after rewiring.
    state_ = std::make_unique<DesktopState>(home_, s_, ui_prefs::default_ui_prefs(), handles_);
    dispatcher_ = std::make_unique<CommandDispatcher>([](std::function<void()> job) { job(); });
    register_commands(*dispatcher_, *state_);
  }

  // One call through the real frame: argument checks, body, JSON answer.
  Reply call(const std::string& name, std::string_view args = "{}") {
    Reply r;
    // The callback writes into a local by reference. That works only because the executor runs the
    // job before this call returns; a deferred executor would leave the reply empty and the
    // reference dangling.
    const bool served = dispatcher_->invoke_handler_text(name, std::string(args),
                                                         [&](bool ok, std::string payload) {
                                                           r.ok = ok;
                                                           r.text = std::move(payload);
                                                         });
    // A non-fatal check, since fatal gtest assertions can't be used in a function that returns a
    // value.
    EXPECT_TRUE(served) << name;
    // Only a successful payload is parsed. Error payloads are plain text, which the tests compare
    // literally.
    if (r.ok) r.value = *json::parse(r.text);
    return r;
  }

  // Replaces any existing file. Binary mode keeps line endings exactly as given, and the temporary
  // stream closes at the end of the statement, so the bytes are on disk before the next command
  // reads them.
  void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // Chunks in the shared and the built-in agent's databases whose text holds `needle`.
  std::int64_t indexed_with(std::string_view needle) {
    std::int64_t total = 0;
    // The needle is spliced into the SQL unescaped, so it must not contain a single quote. instr
    // matches literally and by case, which matters for needles such as "uid=1_", where LIKE would
    // treat the underscore as a wildcard.
    const std::string sql =
        "SELECT COUNT(*) FROM chunks WHERE instr(content, '" + std::string(needle) + "') > 0";
    auto count_in = [&](const storage::SqliteStore& store) {
      auto n = storage::run_read_query(
          store, [&](storage::Connection& conn) { return storage::read_count(conn, sql); });
      EXPECT_TRUE(n);
      if (n) total += *n;
    };
    // A store that doesn't open adds nothing and raises no failure. A count of zero therefore
    // means little by itself, and the tests pair it with a positive count for text that should be
    // indexed.
    if (auto db = app().db->get_shared_store()) count_in(*(*db)->store);
    if (auto db = app().db->get_agent_store("vovoreroder")) count_in(*(*db)->store);
    return total;
  }

  void save_lessons(std::vector<learning::LessonRecord> lessons) {
    // On failure this returns from the helper only; the calling test carries on with the failure
    // recorded.
    ASSERT_TRUE(learning::save_lessons(home_, lessons));
  }
  static learning::LessonRecord lesson(std::string title, std::uint64_t seen,
                                       std::uint8_t severity) {
    auto l = learning::make_lesson_record(learning::LessonArchetype::verification_gap, title,
                                          "symptom of " + title, "cause of " + title,
                                          "Always check " + title, "test:fixture", severity,
                                          util::now_rfc3339());
    // The record maker takes no seen count, so it is set here. The severity is written once more
    // so that the record holds exactly the number the test asked for.
    l.seen_count = seen;
    l.severity = severity;
    return l;
  }

  // Initialised when the fixture is constructed, before SetUp runs, from the root the base class
  // already holds.
  const core::HomeLayout home_{root_};
  // Declared ahead of the dispatcher, so even plain member destruction, which runs in reverse,
  // would drop the dispatcher first.
  std::unique_ptr<DesktopState> state_;
  std::unique_ptr<CommandDispatcher> dispatcher_;
};

TEST_F(LearningCommands, EvolutionPromotesOnlyRecurringSevereLessonsAndIndexesNoSnapshot) {
  write(home_.memory_dir() / "reflexes.md", kSnapshotNote);
  fs::remove(home_.memory_dir() / "decisions.md");  // a missing file is created
  // The three lessons sit around both promotion limits. Seen 3 times at severity 4 is enough; seen
  // twice fails even at severity 5, and severity 3 fails even when seen 9 times. Hence exactly one
  // promoted rule below.
  save_lessons({lesson("deploy keys", 3, 4), lesson("rarely seen", 2, 5), lesson("mild", 9, 3)});

  auto r = call("run_auto_evolution_cmd", R"({"autoGitSync":true})");
  ASSERT_TRUE(r.ok) << r.text;
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.value.items()) keys.push_back(k);
  // The comparison covers order as well as names, so adding, dropping or moving a key in the
  // answer fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"lessons_new", "lessons_total", "promoted_rules",
                                            "chunks_deduped", "expired_edges_pruned",
                                            "files_resynced", "vectors_written",
                                            "suggestions_total", "git_synced", "git_sync_note"}));
  EXPECT_EQ(r.value["promoted_rules"], 1);
  // A home without a repository pushes nothing, whatever the flag.
  EXPECT_EQ(r.value["git_synced"], false);
  EXPECT_TRUE(r.value["git_sync_note"].is_null());
  EXPECT_EQ(r.value["vectors_written"], 0);  // the light mode embeds nothing

  const auto decisions = *util::read_file(home_.memory_dir() / "decisions.md");
  // The text starts directly with the appended block because the file was removed beforehand and
  // nothing precedes the block. The marker comment after the heading is what the second pass
  // recognises.
  EXPECT_TRUE(decisions.starts_with("\n## Auto-Evolved Guardrails\n<!-- zorv-lesson:"))
      << decisions;
  EXPECT_NE(decisions.find("deploy keys — Always check deploy keys"), std::string::npos);
  EXPECT_EQ(decisions.find("rarely seen"), std::string::npos);
  EXPECT_EQ(decisions.find("mild"), std::string::npos);

  // The ordinary sentence and the snapshot lines come from the same note, so this count shows that
  // the note was indexed and the zero below shows that just its snapshot part was left out.
  EXPECT_GT(indexed_with("staging database"), 0);
  EXPECT_EQ(indexed_with("uid=1_"), 0);

  // A second pass finds the marker and leaves the file alone.
  r = call("run_auto_evolution_cmd", R"({"autoGitSync":false})");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.value["promoted_rules"], 0);
  EXPECT_EQ(*util::read_file(home_.memory_dir() / "decisions.md"), decisions);
}

TEST_F(LearningCommands, EvolutionPushesOnlyWhenAskedOrPreferredAndReportsAFailedPush) {
  // An empty .git folder is enough for the command to attempt a push; without one, the flag has no
  // effect.
  fs::create_directories(root_ / ".git");
  int pushes = 0;
  // Works on a copy of the outward calls and replaces just the push, so the others stay as they
  // were wired.
  auto outward = app().learning_outward;
  // Counts attempts and then fails, so the test can tell "not tried" from "tried and refused". The
  // counter is a local captured by reference, so no command may push once the test body has ended.
  outward.push_memory_remote =
      [&](const core::HomeLayout&,
          std::optional<std::string> message) -> Result<git_memory::GitSyncResult> {
    ++pushes;
    EXPECT_EQ(message, "chore(memory): auto-evolve lessons & portable memory");
    return fail(CoreError::io("remote hung up"));
  };
  rewire(app().with_learning_outward(std::move(outward)));
  struct Case {
    const char* args;
    bool preferred;
    int pushes;
  };
  // An explicit flag beats the preference in both directions: false with the preference on gives 0
  // pushes, true with it off gives 1. A missing or null flag falls back to the preference, giving
  // 0 when it is off and 1 when it is on.
  for (const Case c :
       {Case{R"({"autoGitSync":false})", true, 0}, Case{"{}", false, 0},
        Case{R"({"autoGitSync":null})", true, 1}, Case{R"({"autoGitSync":true})", false, 1}}) {
    pushes = 0;
    state_->ui_prefs->update([&](ui_prefs::UiPrefs& p) { p.git_auto_sync_memory = c.preferred; });
    auto r = call("run_auto_evolution_cmd", c.args);
    // A failed push doesn't fail the evolution run. The command still answers ok, with git_synced
    // false and the reason in the note.
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(pushes, c.pushes) << c.args;
    EXPECT_EQ(r.value["git_synced"], false);
    if (c.pushes == 0) {
      EXPECT_TRUE(r.value["git_sync_note"].is_null()) << c.args;
    } else {
      EXPECT_EQ(r.value["git_sync_note"], "Skipped remote push: I/O error: remote hung up");
    }
  }
}

TEST_F(LearningCommands, SuggestionActionsSnoozeDismissOrApplyAndAnswerTheLists) {
  write(home_.memory_dir() / "reflexes.md", kSnapshotNote);
  learning::CustomSuggestionRequest req;
  req.kind = retrieval::SuggestionKind::update_memory_rule;
  req.title = "Pin the toolchain";
  req.rationale = "Builds drifted twice";
  req.payload = Json{{"content", "- **Pin the toolchain**: use the lockfile"}};
  auto made = learning::propose_custom_suggestion(home_, std::nullopt, req);
  ASSERT_TRUE(made) << made.error().message();
  const std::string id = made->first.id;
  const std::string quoted = "\"" + id + "\"";
  // Taken before any call, so measured snooze lengths come out longer by the time the test has
  // been running. The tolerance of 0.1 day, about 2.4 hours, absorbs that.
  const auto now = std::chrono::system_clock::now();

  // Looks the suggestion up by id in the lists an action answers with, and gives a visible
  // placeholder when it isn't there, so a failed comparison shows which case occurred.
  auto status_of = [&](const json::Value& lists) {
    for (const auto& s : lists["suggestions"]) {
      if (s["id"] == id) return s["status"].get<std::string>();
    }
    return std::string("<none>");
  };
  // Gives the snooze length in fractional days from the time noted above, or -1 if the suggestion
  // is missing. It expects snoozed_until to be set, so call it for a snoozed suggestion only.
  auto snoozed_days = [&](const json::Value& lists) {
    for (const auto& s : lists["suggestions"]) {
      if (s["id"] != id) continue;
      const auto until = util::parse_rfc3339(s["snoozed_until"].get<std::string>());
      return std::chrono::duration_cast<std::chrono::seconds>(*until - now).count() / 86400.0;
    }
    return -1.0;
  };

  struct Snooze {
    const char* extra;
    double days;
  };
  // Snooze days are clamped to 1 through 90: 0 and -4 become 1, and 1000 becomes 90. In the last
  // case both actions are given and the snooze wins over the dismissal. Every round acts on the
  // same suggestion, so snoozing an already snoozed one simply sets a new end.
  for (const Snooze c :
       {Snooze{R"("snoozeDays":0)", 1}, Snooze{R"("snoozeDays":-4)", 1},
        Snooze{R"("snoozeDays":1000)", 90}, Snooze{R"("snoozeDays":3,"dismiss":true)", 3}}) {
    auto r = call("apply_or_dismiss_suggestion_cmd",
                  std::string(R"({"id":)") + quoted + "," + c.extra + "}");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(status_of(r.value), "snoozed") << c.extra;
    EXPECT_NEAR(snoozed_days(r.value), c.days, 0.1) << c.extra;
  }

  auto r = call("apply_or_dismiss_suggestion_cmd",
                std::string(R"({"id":)") + quoted + R"(,"dismiss":true})");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(status_of(r.value), "dismissed");
  // An id nobody has is no error for snooze and dismiss, and an error for apply.
  EXPECT_TRUE(call("apply_or_dismiss_suggestion_cmd", R"({"id":"nope","dismiss":true})").ok);
  EXPECT_TRUE(call("apply_or_dismiss_suggestion_cmd", R"({"id":"nope","snoozeDays":2})").ok);
  // An explicit false for dismiss counts as no action, so this call goes down the apply path,
  // where an unknown id is an error.
  r = call("apply_or_dismiss_suggestion_cmd", R"({"id":"nope","dismiss":false})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "Invalid configuration: Unknown suggestion id: nope");

  // No action flag applies: the rule reaches decisions.md and the re-index, snapshots left out.
  r = call("apply_or_dismiss_suggestion_cmd", std::string(R"({"id":)") + quoted + "}");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(status_of(r.value), "applied");
  EXPECT_NE(util::read_file(home_.memory_dir() / "decisions.md")->find("use the lockfile"),
            std::string::npos);
  // Applying also refreshes the index, so the new rule can be found without running a separate
  // indexing command. The note seeded at the start may contribute its prose but not its snapshot
  // lines.
  EXPECT_GT(indexed_with("use the lockfile"), 0);
  EXPECT_EQ(indexed_with("uid=1_"), 0);
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.value.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"lessons", "suggestions"}));
}

TEST_F(LearningCommands, AMemoryRuleReachesTheRulesFileOfAFolderTheUserAddedAndNoOther) {
  zorv::testing::TempDir work;
  const fs::path added = work.path() / "added";
  // Gets the same rules file as the other folder but is never registered, so registration is the
  // one difference that can explain the refusal.
  const fs::path stranger = work.path() / "stranger";
  for (const auto& dir : {added, stranger}) write(dir / ".agents" / "AGENTS.md", "Own rules\n");
  // Added in the window only: the scan never catalogued it.
  auto registered =
      call("add_project_folder",
           json::Value{{"folderPath", added.string()}, {"privateLock", false}}.dump());
  ASSERT_TRUE(registered.ok) << registered.text;

  // Proposes a rule for the folder and applies it at once, as a call with no action flag does.
  // Proposing succeeds for both folders; the check on the project root takes place when the
  // suggestion is applied.
  auto rule_for = [&](const fs::path& root) {
    learning::CustomSuggestionRequest req;
    req.kind = retrieval::SuggestionKind::update_memory_rule;
    req.title = "Rule for " + root.filename().string();
    // The target together with the project root sends the rule to that folder's .agents/AGENTS.md
    // rather than to decisions.md in the home.
    req.payload = Json{{"content", "- keep the lockfile " + root.filename().string()},
                       {"project_root", root.string()},
                       {"target", "agents_md"}};
    auto made = learning::propose_custom_suggestion(home_, std::nullopt, req);
    EXPECT_TRUE(made) << made.error().message();
    return call("apply_or_dismiss_suggestion_cmd", R"({"id":")" + made->first.id + R"("})");
  };
  auto applied = rule_for(added);
  ASSERT_TRUE(applied.ok) << applied.text;
  // The rule has to sit directly before the end marker, that is, inside the managed block and not
  // merely somewhere in the file.
  EXPECT_NE(util::read_file(added / ".agents" / "AGENTS.md")
                ->find("\n- keep the lockfile added\n<!-- ZORV_SUGGESTED_RULES_END -->"),
            std::string::npos);

  auto refused = rule_for(stranger);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "Invalid configuration: Project root '" + stranger.string() +
                              "' is not a registered project");
  // A refusal must leave the file exactly as it was, without even an empty managed block.
  EXPECT_EQ(*util::read_file(stranger / ".agents" / "AGENTS.md"), "Own rules\n");
}

TEST_F(LearningCommands, RuleNotesAddressLessonsOrSuggestionsByKindAndRefuseBlankNotes) {
  save_lessons({lesson("flaky ports", 1, 3)});
  const std::string lesson_id = learning::load_lessons(home_)[0].id;
  struct Case {
    std::string args;
    const char* error;  // nullptr: compiled
  };
  // The first case names an id that doesn't exist yet gets the blank-note error, so the note is
  // checked before the lookup. Kinds are matched without regard to case: "GuardRail" and "LESSON"
  // both look among the lessons, while "skill" looks among the suggestions, as the wording of its
  // error shows.
  const Case cases[] = {
      {R"({"itemKind":"lesson","itemId":"x","rawNote":" \t "})",
       "Invalid configuration: Note text cannot be empty"},
      {R"({"itemKind":"GuardRail","itemId":"x","rawNote":"n"})",
       "Invalid configuration: Guardrail 'x' not found"},
      {R"({"itemKind":"skill","itemId":"x","rawNote":"n"})",
       "Invalid configuration: Suggestion 'x' not found"},
      {R"({"itemKind":"LESSON","itemId":")" + lesson_id +
           R"(","rawNote":"never bind port 8080 in tests, it clashes with the proxy"})",
       nullptr},
  };
  for (const auto& c : cases) {
    auto r = call("synthesize_rule_note_cmd", c.args);
    if (c.error) {
      EXPECT_FALSE(r.ok) << c.args;
      EXPECT_EQ(r.text, c.error);
    } else {
      ASSERT_TRUE(r.ok) << r.text;
      std::vector<std::string> keys;
      for (const auto& [k, v] : r.value.items()) keys.push_back(k);
      EXPECT_EQ(keys, (std::vector<std::string>{"title", "do_rule", "do_not_rule", "root_cause",
                                                "prevention_rule", "precise_summary"}));
      // Compiling a note also rewrites the stored lesson, so the answer and the file must carry
      // the same prevention rule.
      EXPECT_EQ(learning::load_lessons(home_)[0].prevention_rule, r.value["prevention_rule"]);
    }
  }
}

TEST_F(LearningCommands, LessonListsReadStoredSuggestionsAndReopenBringsAGuardrailBack) {
  save_lessons({lesson("stale cache", 4, 4)});
  const std::string lesson_id = learning::load_lessons(home_)[0].id;

  auto r = call("reopen_guardrail_cmd", R"({"lessonId":"missing-one"})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "Invalid configuration: Guardrail 'missing-one' not found in lessons.json");
  // A failed reopen must not create the suggestions file as a side effect.
  EXPECT_FALSE(fs::exists(learning::suggestions_json_path(home_)));

  r = call("reopen_guardrail_cmd", R"({"lessonId":")" + lesson_id + "\"}");
  ASSERT_TRUE(r.ok) << r.text;
  const std::string sid = r.value["id"];
  EXPECT_EQ(r.value["title"], "Review Guardrail: stale cache");
  EXPECT_EQ(r.value["status"], "pending");
  // Dismissing first gives the second reopen something to undo. It must bring back the same
  // suggestion, with the same id and pending again, rather than add another; the size check
  // further down confirms that there is just one.
  ASSERT_TRUE(
      call("apply_or_dismiss_suggestion_cmd", R"({"id":")" + sid + R"(","dismiss":true})").ok);
  r = call("reopen_guardrail_cmd", R"({"lessonId":")" + lesson_id + "\"}");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.value["id"], sid);
  EXPECT_EQ(r.value["status"], "pending");

  // Without refresh the stored file is answered and left as it is.
  const auto stored = *util::read_file(learning::suggestions_json_path(home_));
  r = call("list_lessons_and_suggestions_cmd");
  ASSERT_TRUE(r.ok) << r.text;
  ASSERT_EQ(r.value["suggestions"].size(), 1u);
  EXPECT_EQ(r.value["lessons"][0]["id"], lesson_id);
  EXPECT_EQ(*util::read_file(learning::suggestions_json_path(home_)), stored);
  r = call("list_lessons_and_suggestions_cmd", R"({"refresh":true})");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.value["lessons"].size(), 1u);
}

TEST_F(LearningCommands, MinerSkipsUnchangedSourcesUnlessForced) {
  // Gives the miner at least one source to read, so the counts compared below aren't all zero.
  write(home_.memory_dir() / "reflexes.md",
        "error: hallucinated API `fetchAll` does not exist in the client library\n");
  auto first = call("run_mistake_miner_cmd");
  ASSERT_TRUE(first.ok) << first.text;
  EXPECT_GT(first.value["sources_scanned"], 0);
  auto second = call("run_mistake_miner_cmd", R"({"force":false})");
  ASSERT_TRUE(second.ok) << second.text;
  EXPECT_EQ(second.value["sources_scanned"], 0);
  // If the first run scans N sources, the second scans 0 and skips N, and the forced one scans N
  // again and skips 0.
  EXPECT_EQ(second.value["sources_skipped_unchanged"], first.value["sources_scanned"]);
  auto forced = call("run_mistake_miner_cmd", R"({"force":true})");
  ASSERT_TRUE(forced.ok) << forced.text;
  EXPECT_EQ(forced.value["sources_skipped_unchanged"], 0);
  EXPECT_EQ(forced.value["sources_scanned"], first.value["sources_scanned"]);
  EXPECT_EQ(forced.value["lessons_md_path"], learning::lessons_md_path(home_).string());
}

TEST_F(LearningCommands, ArchivingMovesOneSkillFolderAndNeverTheSkillsFolderItself) {
  const auto skills = root_ / "skills";
  const auto archive = root_ / "skills_archive";
  write(skills / "old-helper" / "SKILL.md", "---\nname: old-helper\ndescription: d\n---\nnew\n");
  write(skills / "keep" / "SKILL.md", "---\nname: keep\ndescription: d\n---\n");

  auto r = call("archive_unused_skill_cmd", R"({"skillName":"ghost"})");
  // An unknown skill is not an error: the answer is false, and the archive folder isn't created
  // for nothing.
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.value, false);
  EXPECT_FALSE(fs::exists(archive));

  // Joined to the skills folder, each of these names resolves to that folder itself: an empty name
  // and "." add nothing, and an absolute path replaces the base in std::filesystem. Either an
  // error or a false answer is accepted, as long as the skills stay in place.
  for (const std::string& name : std::vector<std::string>{"", ".", skills.string()}) {
    r = call("archive_unused_skill_cmd", json::write_compact(json::Value{{"skillName", name}}));
    EXPECT_TRUE(!r.ok || r.value == false) << name;
    EXPECT_TRUE(fs::exists(skills / "keep" / "SKILL.md")) << name;
  }
  // Steps out of the skills folder and back to a skill that does exist, so the refusal is due to
  // the form of the path and not to a missing target.
  r = call("archive_unused_skill_cmd", R"({"skillName":"../skills/keep"})");
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.text.starts_with("Path containment violation: ")) << r.text;
  EXPECT_TRUE(fs::exists(skills / "keep"));

  // Puts an older archived copy in the way. Archiving must replace it, which the last check proves
  // by finding "new", a word that the stale text lacks.
  write(archive / "old-helper" / "SKILL.md", "stale copy");
  r = call("archive_unused_skill_cmd", R"({"skillName":"old-helper"})");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.value, true);
  EXPECT_FALSE(fs::exists(skills / "old-helper"));
  EXPECT_NE(util::read_file(archive / "old-helper" / "SKILL.md")->find("new"), std::string::npos);

  r = call("list_skill_analytics_cmd");
  ASSERT_TRUE(r.ok) << r.text;
  // Of the two skills only "keep" is left to count, so archived skills stay out of the analytics.
  EXPECT_EQ(r.value["total_skills"], 1);
  EXPECT_EQ(r.value["skills"][0]["skill_name"], "keep");
  EXPECT_EQ(r.value["skills"][0]["stale"], false);  // written just now
}

TEST_F(LearningCommands, CompressionUsesTheDefaultBudgetAndThePlannerTakesAnyGoal) {
  std::string log;
  // Makes over 13,000 characters of dull lines with a single error at the end, far more than the
  // token budget checked below can hold.
  for (int i = 0; i < 400; ++i) log += "line " + std::to_string(i) + " of an ordinary build log\n";
  log += "error: undefined reference to `frobnicate`\n";
  const auto json_text = json::write_compact(json::Value{{"text", log}});
  auto by_default = call("compress_context_cmd", json_text);
  ASSERT_TRUE(by_default.ok) << by_default.text;
  auto explicit_450 = call("compress_context_cmd",
                           json::write_compact(json::Value{{"text", log}, {"targetTokens", 450}}));
  // Leaving out targetTokens must give the same result as asking for 450, so this fails if the
  // default budget changes.
  EXPECT_EQ(by_default.value, explicit_450.value);
  EXPECT_LE(by_default.value["compressed_tokens"].get<std::uint64_t>(), 450u);
  EXPECT_EQ(by_default.value.begin().key(), "original_tokens");

  auto empty = call("compress_context_cmd", R"({"text":""})");
  ASSERT_TRUE(empty.ok) << empty.text;
  EXPECT_EQ(empty.value["compressed_text"], "");
  EXPECT_EQ(empty.value["original_tokens"], 0);
  EXPECT_EQ(empty.value["lines_in"], 0);

  // A negative budget is rejected as a bad argument, not clamped to zero.
  EXPECT_EQ(call("compress_context_cmd", R"({"text":"x","targetTokens":-1})").ok, false);

  // An empty goal is a valid request and gets a full plan; only leaving the key out, as in the
  // last call, is an error.
  auto plan = call("plan_mcp_chain_cmd", R"({"goal":""})");
  ASSERT_TRUE(plan.ok) << plan.text;
  EXPECT_EQ(plan.value["goal"], "");
  std::vector<std::string> keys;
  for (const auto& [k, v] : plan.value.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"goal", "discovered_servers", "stages", "matched_skills",
                                      "recommended_batch_dag", "warnings", "summary_markdown"}));
  auto missing = call("plan_mcp_chain_cmd", "{}");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text, "command plan_mcp_chain_cmd missing required key goal");
}

TEST_F(LearningCommands, ModelSwitchesSaveThenSwapTheLiveCopy) {
  const auto vision = root_ / "models" / "vision" / "tiny-vl";
  fs::create_directories(vision);
  const auto before = app().model_config->read();

  struct Case {
    std::string path;
    const char* error;  // nullptr: activated
  };
  // The first path exists below the home root but is relative, and it is refused, so paths aren't
  // resolved against the home. The last is the same folder as an absolute path wrapped in blanks,
  // a tab and a newline, which are trimmed off.
  const Case cases[] = {
      {"models/vision/tiny-vl",
       "Model error: Vision model directory does not exist: "
       "models/vision/tiny-vl"},
      {(root_ / "nothing-here").string(), "Model error: Vision model directory does not exist: "},
      {"  \t" + vision.string() + " \n", nullptr},
  };
  for (const auto& c : cases) {
    auto r =
        call("activate_vision_model_cmd", json::write_compact(json::Value{{"modelPath", c.path}}));
    if (c.error) {
      EXPECT_FALSE(r.ok);
      // Compares the beginning only, because the second expected message stops before the path,
      // which differs from run to run.
      EXPECT_TRUE(r.text.starts_with(c.error)) << r.text;
      EXPECT_EQ(app().model_config->read(), before) << c.path;
    } else {
      ASSERT_TRUE(r.ok) << r.text;
      // Compares canonical paths because the test root may lie behind a symbolic link, as
      // temporary folders do on macOS.
      EXPECT_EQ(r.value["vision_path"], fs::canonical(vision).string());
      // The live copy and the file on disk are checked separately, since a switch that updated
      // just one of them would be lost on restart or have no effect until then.
      EXPECT_EQ(app().model_config->read().vision_path, fs::canonical(vision));
      EXPECT_EQ(models::load_model_config(home_)->vision_path, fs::canonical(vision));
    }
  }

  auto r = call("set_rerank_enabled_cmd", R"({"enabled":true})");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.value["rerank_enabled"], true);
  EXPECT_TRUE(app().model_config->read().rerank_enabled);

  // The second round shows that deactivating with nothing active succeeds too, and both rounds
  // show that the rerank setting survives.
  for (int i = 0; i < 2; ++i) {  // with and then without a vision model set
    r = call("deactivate_vision_model_cmd");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_TRUE(r.value["vision_path"].is_null());
    EXPECT_EQ(r.value["rerank_enabled"], true);
    EXPECT_FALSE(app().model_config->read().vision_path);
  }
  EXPECT_FALSE(call("set_rerank_enabled_cmd", R"({"enabled":"yes"})").ok);

  // The window never sees a stored API key; the services keep using it.
  models::ApiModelConfig api;
  api.endpoint_url = "http://127.0.0.1:9/v1";
  api.api_key = "sk-e2e-secret-4711";
  api.embed_model = "embed-small";
  // Written straight to disk, so the live copy doesn't know about the API mode yet. The next
  // command has to start from the stored file for that mode to turn up in the live copy
  // afterwards.
  ASSERT_TRUE(models::save_model_config(models::ModelConfig{api, std::nullopt, false}, home_));
  r = call("set_rerank_enabled_cmd", R"({"enabled":false})");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text.find("sk-e2e-secret-4711"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("[REDACTED]"), std::string::npos) << r.text;
  // Redaction applies to the answer alone. The live copy must keep the real key, or later requests
  // by the services would fail.
  const auto live = app().model_config->read();
  ASSERT_TRUE(std::holds_alternative<models::ApiModelConfig>(live.mode));
  EXPECT_EQ(std::get<models::ApiModelConfig>(live.mode).api_key, "sk-e2e-secret-4711");
}

TEST_F(LearningCommands, DigestTakesAnAbsoluteTrimmedPathAndAnswersFromTheCacheAfterwards) {
  auto r = call("digest_media_file_cmd", R"({"filePath":"shot.png"})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "Invalid configuration: Media file 'shot.png' does not exist");
  const auto missing = (root_ / "gone.png").string();
  r = call("digest_media_file_cmd", json::write_compact(json::Value{{"filePath", missing}}));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "Invalid configuration: Media file '" + missing + "' does not exist");

  const auto doc = root_ / "incoming" / "notes.txt";
  write(doc, "Release checklist: tag, build, sign, upload.\n");
  // The blanks around the path must be trimmed before the file is looked up, and the answer
  // reports the path without them.
  const auto padded = json::write_compact(json::Value{{"filePath", " " + doc.string() + "  "}});
  auto first = call("digest_media_file_cmd", padded);
  ASSERT_TRUE(first.ok) << first.text;
  EXPECT_EQ(first.value["file_path"], doc.string());
  EXPECT_EQ(first.value.begin().key(), "media_hash");
  // Uses the unpadded path and a null hint, yet must hit the entry made by the padded call without
  // a hint, so neither difference may lead to a separate cache entry.
  auto again =
      call("digest_media_file_cmd",
           json::write_compact(json::Value{{"filePath", doc.string()}, {"promptHint", nullptr}}));
  ASSERT_TRUE(again.ok) << again.text;
  EXPECT_EQ(again.value["cache_hit"], true);
  EXPECT_EQ(again.value["summary"], first.value["summary"]);
}

}  // namespace
}  // namespace zorv::desktop
