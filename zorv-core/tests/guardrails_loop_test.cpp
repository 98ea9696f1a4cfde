/*
 * Drives the loop checkpoint end to end against temporary Git repositories and checks what it
 * leaves behind: the result fields, the checked-out branch and HEAD, the handoff file, the
 * telemetry log and the rows in the store. The fixture builds a request, runs it, and reads those
 * effects back through the same home and router. Strikes and baselines persist in the store
 * between runs, so the strike tests depend on the order of their calls. The survival test builds
 * its own repository for each case and looks for the user's bytes in the tree or in the saved
 * commit. The last test calls the Git helpers directly.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "core/memory_text.hpp"
#include "guardrails/git_ops.hpp"
#include "guardrails/loop_checkpoint.hpp"
#include "guardrails_test_support.hpp"
#include "platform/git.hpp"
#include "repository_traps.hpp"
#include "scoped_env.hpp"
#include "storage/common_ops.hpp"
#include "telemetry/telemetry_event.hpp"
#include "temp_dir.hpp"

namespace zorv::guardrails {
namespace {

using testing::GitRepo;
using zorv::testing::TempDir;
using Action = LoopCheckpointAction;

// The members are initialised in the order they are declared, and each of the first three is used
// by the next: the router needs the layout, which needs the directory. Keep that order when adding
// one. Destruction runs the other way, so the router goes before its directory does.
class LoopCheckpointTest : public ::testing::Test {
 protected:
  TempDir home_dir;
  core::HomeLayout home{home_dir.path() / "home"};
  storage::DbRouter router{home};
  GitRepo repo;

  // Names a branch without checking it out. The repository starts on main, so a test for another
  // branch must check it out itself or ask the checkpoint to create it.
  LoopCheckpointRequest request(std::string branch, Action action = Action::Checkpoint) const {
    LoopCheckpointRequest r;
    r.agent_id = "codex";
    r.project_root = repo.root();
    r.git_branch = std::move(branch);
    r.action = action;
    return r;
  }
  Result<LoopCheckpointResult> run(const LoopCheckpointRequest& r) {
    return run_loop_checkpoint(home, router, r);
  }
  // Looks the store up with the same root and agent id that request() fills in, so it sees the
  // rows those runs wrote. A test that changes the root has to look up its own store.
  storage::StorePtr store() { return loop_store(router, repo.root(), "codex").value(); }
  std::string project_id() const { return loop_project_id(repo.root()); }
  // Reads the whole log as text. When the log does not exist the stream fails to open and the
  // iterators yield an empty string, which is how a test can assert that nothing was logged.
  std::string telemetry() const {
    auto path = telemetry::telemetry_log_path(home, repo.root()).value().path;
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

TEST_F(LoopCheckpointTest, ProtectedBranchIsBlockedWithoutWritingAnything) {
  auto r = request("main");
  r.capsule_md = std::string(2000, 'x');  // the capsule limit does not apply to a refusal
  auto result = run(r);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->status, "BLOCKED: 'main' is a protected branch");
  EXPECT_FALSE(result->branch_allowed);
  // No kind was requested and no feature branch exists, so the proposal is a feature branch with
  // the first number.
  EXPECT_EQ(result->recommended_branch, "feature/f-1");
  EXPECT_EQ(result->base_branch, "main");
  EXPECT_EQ(result->scope_lock, "standard");
  EXPECT_FALSE(repo.exists(".zorv/HANDOFF.md"));
  EXPECT_EQ(telemetry(), "");
  // value() unwraps the read itself; what must be empty is the row inside it.
  EXPECT_FALSE(storage::get_session_state(*store(), project_id(), "main").value());
}

TEST_F(LoopCheckpointTest, RoutesOffProtectedBranchOntoNextBugfixBranch) {
  auto r = request("main");
  r.create_branch = true;
  // Intent names are matched without regard to case or surrounding spaces.
  r.kind = parse_branch_intent(" BugFix ");
  // The next number is one past the highest, so 1 and 4 give 5 and the gap at 2 is not filled.
  // These names exist in the request alone; the repository has no such branches.
  r.existing_branches = {"bugfix/b-1", "bugfix/b-4"};
  r.capsule_md = "working";
  auto result = run(r);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->status, "CHECKPOINT_SAVED");
  EXPECT_EQ(result->active_branch, "bugfix/b-5");
  EXPECT_EQ(result->created_branch, "bugfix/b-5");
  // A bugfix branch tightens the scope to strict, where the refused request above, which set no
  // kind, got standard.
  EXPECT_EQ(result->scope_lock, "strict");
  EXPECT_EQ(result->notes,
            std::vector<std::string>{"Routed off protected branch onto 'bugfix/b-5'"});
  EXPECT_EQ(repo.git({"rev-parse", "--abbrev-ref", "HEAD"}), "bugfix/b-5");
  EXPECT_EQ(repo.read(".zorv/HANDOFF.md"), "working");
  EXPECT_NE(telemetry().find("\"loop_checkpoint\""), std::string::npos);
}

TEST_F(LoopCheckpointTest, IntentSwitchPausesTheBranch) {
  repo.git({"checkout", "-q", "-b", "feature/f-1"});
  auto r = request("feature/f-1");
  r.requested_intent = BranchIntent::Hotfix;
  // At four characters a token this is 750 tokens, three times the cap. A pause must still
  // succeed, so the oversized capsule is not rejected here, and the handoff that gets written has
  // to fit the cap by itself.
  r.capsule_md = std::string(3000, 'y');
  auto result = run(r);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->status, "PAUSED_BRANCH_HANDOFF");
  EXPECT_FALSE(result->branch_allowed);
  EXPECT_TRUE(result->handoff_written);
  EXPECT_EQ(result->paused_branch, "feature/f-1");
  EXPECT_EQ(result->recommended_branch, "hotfix/h-1");
  EXPECT_TRUE(repo.read(".zorv/HANDOFF.md").starts_with("# Zorv Handoff (Paused)"));
  EXPECT_LE(core::estimate_tokens(repo.read(".zorv/HANDOFF.md")), kCapsuleTokenCap);
}

TEST_F(LoopCheckpointTest, CapsuleCapIs250Tokens) {
  repo.git({"checkout", "-q", "-b", "feature/f-1"});
  auto r = request("feature/f-1");
  // Tokens are characters divided by four, rounded up: 1000 gives exactly 250 and passes, while
  // 1001 gives 251 and is refused.
  r.capsule_md = std::string(1000, 'a');
  ASSERT_TRUE(run(r));
  r.capsule_md = std::string(1001, 'a');
  auto over = run(r);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "Invalid configuration: capsule_md exceeds 250-token cap (251 tokens)");
}

// Records a baseline, breaks the tree in several ways, then fails three times. The first two
// failures just count; the third resets to the baseline commit and sets the count back to zero.
TEST_F(LoopCheckpointTest, ThirdStrikeRollsBackToTheBaseline) {
  repo.git({"checkout", "-q", "-b", "feature/f-1"});
  // Committed as part of the baseline, so build/ is ignored both before and after the rollback.
  // That is why build/out.o survives below while the untracked scratch file goes.
  repo.write(".gitignore", "build/\n");
  const auto good = repo.commit("good");
  auto baseline = request("feature/f-1", Action::Baseline);
  baseline.test_summary_json = R"({"passed_tests":["a"],"total_passed":1})";
  auto saved = run(baseline);
  ASSERT_TRUE(saved) << saved.error().message();
  // The id joins the project, the branch and the first 12 characters of the commit, so a later
  // strike can be matched to the baseline it counts against.
  EXPECT_EQ(saved->baseline_id, "base:" + project_id() + ":feature/f-1:" + good.substr(0, 12));
  const auto row = storage::latest_baseline_snapshot(*store(), project_id(), "feature/f-1");
  // The first test is that the read succeeded, the second that a row was found; both must hold
  // before the row is dereferenced.
  ASSERT_TRUE(row && *row);
  EXPECT_NE((*row)->file_hashes_json.find("\"README.md\":\""), std::string::npos);

  // One of each kind of change a rollback meets: a later commit, an uncommitted edit, an untracked
  // file, an ignored file and a file under .zorv. The last two must be left alone.
  repo.write("README.md", "broken\n");
  repo.commit("bad");
  repo.write("README.md", "worse\n");
  repo.write("scratch/new.txt", "untracked");
  repo.write("build/out.o", "ignored");
  repo.write(".zorv/notes.md", "kept");

  auto failure = request("feature/f-1", Action::RecordFailure);
  for (int strike = 1; strike <= 2; ++strike) {
    auto r = run(failure);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, "STRIKE_RECORDED");
    EXPECT_EQ(r->strike_count, strike);
    EXPECT_EQ(r->baseline_id, saved->baseline_id);
  }
  // Set before the third strike because the rollback copies it into the handoff checked below.
  failure.failure_reason = "tests failed";
  auto third = run(failure);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(third->status, "ATOMIC_ROLLBACK_EXECUTED");
  EXPECT_TRUE(third->rolled_back);
  EXPECT_EQ(third->strike_count, 0);
  EXPECT_EQ(third->rollback_target_sha, good);
  EXPECT_EQ(third->notes, std::vector<std::string>{"Rolled back atomically to " + good});
  EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), good);
  EXPECT_EQ(repo.read("README.md"), "hello\n");
  EXPECT_FALSE(repo.exists("scratch/new.txt"));
  EXPECT_TRUE(repo.exists("build/out.o"));
  EXPECT_EQ(repo.read(".zorv/notes.md"), "kept");
  EXPECT_EQ(repo.read(".zorv/HANDOFF.md"),
            "# Zorv Handoff (Rolled Back)\n\n- **Branch:** `feature/f-1`\n- **Target SHA:** `" +
                good.substr(0, 12) + "`\n- **Reason:** tests failed\n");
  // The reset count must be stored as well as returned, or the next failure would count as a
  // fourth strike.
  EXPECT_EQ(
      storage::get_branch_strikes(*store(), project_id(), "feature/f-1").value()->strike_count, 0);
  const auto log = telemetry();
  for (const char* type : {"\"loop_baseline\"", "\"loop_strike\"", "\"loop_rollback\""}) {
    EXPECT_NE(log.find(type), std::string::npos) << type;
  }
}

TEST_F(LoopCheckpointTest, RollbackKeepsUncommittedWorkUnderARefTheResultNames) {
  repo.git({"checkout", "-q", "-b", "feature/f-1"});
  repo.write("src/lib.rs", "fn a() {}\n");
  const auto good = repo.commit("good");
  repo.write("src/lib.rs", "fn a() { edited }\n");
  repo.write("README.md", "staged edit\n");
  // Staged, while the edit to src/lib.rs is not, so the saved commit has to gather work from both
  // the index and the tree.
  repo.git({"add", "README.md"});
  repo.write("notes/new.md", "untracked work\n");
  repo.write(".zorv/isolated.db", "store");
  // Compared again after the rollback: saved work goes under its own ref and must not show up
  // among the user's stashes.
  const auto stashes_before = repo.git({"stash", "list"});

  auto r = request("feature/f-1", Action::Rollback);
  // No baseline was recorded in this test, so the target comes from the request.
  r.rollback_sha = good;
  auto result = run(r);
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_TRUE(result->saved_work_ref);
  EXPECT_TRUE(result->saved_work_ref->starts_with("refs/zorv/rollback/"));
  EXPECT_EQ(repo.read("src/lib.rs"), "fn a() {}\n");
  EXPECT_FALSE(repo.exists("notes/new.md"));
  EXPECT_EQ(repo.git({"stash", "list"}), stashes_before);
  // Our own files under .zorv stay where they are and out of the saved commit.
  EXPECT_EQ(repo.read(".zorv/isolated.db"), "store");
  EXPECT_EQ(repo.git({"ls-tree", "-r", "--name-only", *result->saved_work_ref, "--", ".zorv"}), "");
  // The saved commit sits directly on the commit that was HEAD when the rollback began, which here
  // is also the target.
  EXPECT_EQ(repo.git({"rev-parse", *result->saved_work_ref + "^"}), good);

  // Restoring from the ref brings back all three files, the untracked one included, since the
  // saved commit's tree holds them all.
  repo.git({"checkout", *result->saved_work_ref, "--", "."});
  EXPECT_EQ(repo.read("src/lib.rs"), "fn a() { edited }\n");
  EXPECT_EQ(repo.read("README.md"), "staged edit\n");
  EXPECT_EQ(repo.read("notes/new.md"), "untracked work\n");

  // A clean tree has nothing to save.
  repo.git({"reset", "-q", "--hard", good});
  // The checkout above also put the restored files in the index, so the hard reset removes
  // notes/new.md too. The files under .zorv are still there, but they do not count as work to
  // save.
  auto clean = run(r);
  ASSERT_TRUE(clean) << clean.error().message();
  EXPECT_EQ(clean->saved_work_ref, std::nullopt);
}

// Where a file of the user's is after a rollback: where it was, or in the saved commit.
enum class Kept { InTree, InSavedRef, Either };

// The three steps run in the order baseline, agent, user, and the first two are each followed by a
// commit. Each entry in files gives a path, the exact bytes the user left there, and where those
// bytes must be found afterwards.
struct SurvivalCase {
  const char* name;
  std::function<void(const GitRepo&)> baseline;  // committed as the rollback's target
  std::function<void(const GitRepo&)> agent;     // committed after it
  std::function<void(const GitRepo&)> user;      // left uncommitted
  std::vector<std::tuple<std::string, std::string, Kept>> files;
  // May be left out of a case, so it is tested for null before the call.
  std::function<void(const GitRepo&)> after = nullptr;  // further checks of the rolled-back tree
};

std::vector<SurvivalCase> survival_cases() {
  const auto nothing = [](const GitRepo&) {};
  SurvivalCase many{"thousands of files ignored now, one with a name git quotes",
                    nothing,
                    [](const GitRepo& r) { r.write(".gitignore", "*.tmp\n"); },
                    nothing,
                    {}};
  // Long names, as many as once overflowed what a clean could be told to keep.
  for (int i = 0; i < 3000; ++i) {
    // Zero-padding to 90 digits makes each name 9 + 90 + 4 = 103 characters, so the 3000 names
    // come to about 309,000 bytes.
    many.files.emplace_back(fmt::format("artefact-{:0>90}.tmp", i), "cache\n", Kept::Either);
  }
  // A name git quotes when it lists files.
  many.files.emplace_back("zz\tnote \xc3\xa9.tmp", "quoted\n", Kept::Either);
  // Captures a copy of the finished list, so this has to come after both the loop and the quoted
  // name: a file added later would be expected but not written. The copy also keeps the function
  // valid once the case is moved into the result.
  many.user = [names = many.files](const GitRepo& r) {
    for (const auto& [name, bytes, kept] : names) r.write(name, bytes);
  };
  // In the first two cases the ignore rule exists at the time of the rollback but not in the
  // target commit. Judged by the target's rules, the user's file would be plain untracked and
  // could be cleaned away, so it must be judged by the rules in force before the reset.
  return {
      {"a rule the agent's commit added",
       nothing,
       [](const GitRepo& r) { r.write(".gitignore", "local.cfg\n"); },
       [](const GitRepo& r) { r.write("local.cfg", "user=me\n"); },
       {{"local.cfg", "user=me\n", Kept::InTree}}},
      {"an uncommitted ignore rule",
       [](const GitRepo& r) { r.write(".gitignore", "build/\n"); },
       nothing,
       [](const GitRepo& r) {
         r.write(".gitignore", "build/\n.env.local\n");
         r.write(".env.local", "DB_PASSWORD=hunter2\n");
       },
       {{".env.local", "DB_PASSWORD=hunter2\n", Kept::InTree},
        {".gitignore", "build/\n.env.local\n", Kept::InSavedRef}}},
      {"a file tracked at the baseline and ignored now",
       [](const GitRepo& r) { r.write("config/settings.json", "{\"base\":1}\n"); },
       [](const GitRepo& r) {
         // Untracks the file but leaves it on disk, and the rule on the next line stops the
         // commit's add from tracking it again. The target commit still tracks it, so the reset
         // writes the old version over the user's, whose bytes then survive in the saved commit.
         r.git({"rm", "-q", "--cached", "config/settings.json"});
         r.write(".gitignore", "config/settings.json\n");
       },
       [](const GitRepo& r) { r.write("config/settings.json", "{\"mine\":2}\n"); },
       {{"config/settings.json", "{\"mine\":2}\n", Kept::InSavedRef}}},
      {"an assume-unchanged file",
       [](const GitRepo& r) { r.write("tool.cfg", "default\n"); },
       [](const GitRepo& r) { r.write("README.md", "agent\n"); },
       [](const GitRepo& r) {
         // This mark tells Git to take the file as unmodified, so ordinary change listings miss
         // the edit that follows. The rollback has to find it some other way to save it.
         r.git({"update-index", "--assume-unchanged", "tool.cfg"});
         r.write("tool.cfg", "personal\n");
       },
       {{"tool.cfg", "personal\n", Kept::InSavedRef}},
       // The reset writes the file back; the user's mark stays.
       [](const GitRepo& r) {
         // In this listing a lower-case letter marks an assume-unchanged file.
         EXPECT_EQ(r.git({"ls-files", "-v", "tool.cfg"}), "h tool.cfg");
       }},
      {"a skip-worktree file",
       [](const GitRepo& r) { r.write("local.cfg", "default\n"); },
       [](const GitRepo& r) { r.write("README.md", "agent\n"); },
       [](const GitRepo& r) {
         // Unlike the case above, the edited file is expected to stay in the tree untouched.
         r.git({"update-index", "--skip-worktree", "local.cfg"});
         r.write("local.cfg", "mine\n");
       },
       {{"local.cfg", "mine\n", Kept::InTree}},
       [](const GitRepo& r) {
         // S is the letter for a skip-worktree file, so the mark must outlive the rollback too.
         EXPECT_EQ(r.git({"ls-files", "-v", "local.cfg"}), "S local.cfg");
       }},
      {"a plain edit",
       [](const GitRepo& r) { r.write("src.txt", "v1\n"); },
       [](const GitRepo& r) { r.write("src.txt", "v2\n"); },
       [](const GitRepo& r) { r.write("src.txt", "v3\n"); },
       {{"src.txt", "v3\n", Kept::InSavedRef}}},
      std::move(many),
  };
}

TEST(RollbackSurvival, NoFileOfTheUsersIsLostWhateverTheIgnoreRulesSay) {
  for (const auto& c : survival_cases()) {
    SCOPED_TRACE(c.name);
    TempDir home_dir;
    core::HomeLayout home{home_dir.path() / "home"};
    storage::DbRouter router{home};
    GitRepo repo;
    repo.git({"checkout", "-q", "-b", "feature/f-1"});
    // Some cases do nothing in a step, hence the permission for an empty commit: the target and
    // the agent's commit then still differ. Returns the new HEAD.
    const auto commit = [&](const char* message) {
      repo.git({"add", "-A"});
      repo.git({"commit", "-q", "--allow-empty", "-m", message});
      return repo.git({"rev-parse", "HEAD"});
    };
    c.baseline(repo);
    const auto good = commit("good");
    c.agent(repo);
    commit("agent");
    c.user(repo);

    LoopCheckpointRequest r;
    r.agent_id = "codex";
    r.project_root = repo.root();
    r.git_branch = "feature/f-1";
    r.action = Action::Rollback;
    r.rollback_sha = good;
    auto result = run_loop_checkpoint(home, router, r);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->status, "ATOMIC_ROLLBACK_EXECUTED");
    EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), good);

    // The saved commit's blobs by path, and the blob id of given bytes.
    std::map<std::string, std::string> saved;
    if (result->saved_work_ref) {
      // With -z the entries end in a zero byte and names come out unquoted, so the name that holds
      // a tab can be compared as it is.
      const auto listing =
          run_git_stdout_raw(repo.root(), {"ls-tree", "-r", "-z", *result->saved_work_ref});
      ASSERT_TRUE(listing);
      // An entry reads "mode type id, tab, path". The first tab ends the metadata, even if the
      // path has tabs of its own, and the id runs from the last space before that tab up to it.
      // The views point into listing, which must stay alive through the loop.
      std::string_view rest = *listing;
      while (!rest.empty()) {
        const auto end = rest.find('\0');
        const auto entry = rest.substr(0, end);
        const auto tab = entry.find('\t');
        const auto oid = entry.rfind(' ', tab) + 1;
        saved.emplace(std::string(entry.substr(tab + 1)),
                      std::string(entry.substr(oid, tab - oid)));
        // The end must be tested before adding one: npos + 1 wraps to 0 and would parse the same
        // entry forever.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      }
    }
    std::map<std::string, std::string> blob_of;
    // Each new content costs a Git process, so ids are cached by bytes: the 3001 files of the
    // large case hold two distinct contents and need at most two runs. A failed run gives an empty
    // id, which matches no saved blob.
    const auto blob = [&](const std::string& bytes) {
      if (!blob_of.contains(bytes)) {
        auto out = platform::run_git(repo.root(), {"hash-object", "--stdin"}, kGitRunTimeout,
                                     {.stdin_text = bytes});
        blob_of[bytes] = out ? out->stdout_text.substr(0, out->stdout_text.find('\n')) : "";
      }
      return blob_of[bytes];
    };
    int in_tree = 0;
    int in_ref = 0;
    for (const auto& [path, bytes, kept] : c.files) {
      // Existing is not enough, as the reset may have put the committed version at the same path;
      // the bytes must be the user's.
      const bool tree = repo.exists(path) && repo.read(path) == bytes;
      const auto it = saved.find(path);
      const bool ref = it != saved.end() && it->second == blob(bytes);
      in_tree += tree;
      in_ref += ref;
      switch (kept) {
        case Kept::InTree:
          EXPECT_TRUE(tree) << path;
          break;
        case Kept::InSavedRef:
          EXPECT_TRUE(ref) << path;
          break;
        case Kept::Either:
          // Stops at the first lost file, where the other two cases go on, so a failure in the
          // large case does not print thousands of lines.
          ASSERT_TRUE(tree || ref) << path;
          break;
      }
    }
    if (c.after) c.after(repo);
    // Just the generated case is this large. Its files accept either place above, but here all of
    // them must still be in the tree.
    if (c.files.size() > 1000) {
      // What is ignored now is never touched, however many such files there are.
      EXPECT_EQ(in_tree, static_cast<int>(c.files.size()));
    }
  }
}

TEST_F(LoopCheckpointTest, BranchesAndRollbacksRunNoProgramOfTheRepository) {
  TempDir outside;
  zorv::testing::ScopedEnv secret(zorv::testing::kFakeSecretVariable,
                                  zorv::testing::kFakeSecretValue);
  // The second filter name holds '=' and '.', which also separate the parts of a setting passed to
  // Git as section.name=value, so it cannot be handled like a plain name.
  repo.write(".gitattributes", "*.txt filter=trap diff=trap\n*.dat filter=we=ird.name\n");
  repo.write("a.txt", "one\n");
  repo.write("b.dat", "one\n");
  repo.commit("attributes");
  zorv::testing::RepositoryTraps traps(repo.root() / ".git", outside.path());

  auto route = request("main", Action::Baseline);
  // One run both creates feature/f-1 from main and records its baseline, so HEAD read afterwards
  // is the rollback target.
  route.create_branch = true;
  route.test_summary_json = R"({"passed_tests":["a"],"total_passed":1})";
  auto routed = run(route);
  ASSERT_TRUE(routed) << routed.error().message();
  ASSERT_EQ(routed->created_branch, "feature/f-1");
  const auto good = repo.git({"rev-parse", "HEAD"});
  repo.write("a.txt", "two\n");
  repo.write("b.dat", "two\n");
  const auto bad = repo.commit("bad");
  repo.write("a.txt", "three\n");
  repo.write("c.txt", "untracked\n");

  auto failure = request("feature/f-1", Action::RecordFailure);
  for (int strike = 1; strike <= 2; ++strike) ASSERT_TRUE(run(failure)) << strike;
  // Moving back would need the repository's own filters, which never run: the rollback is
  // refused before anything changes, rather than leaving stored bytes in the tree.
  auto third = run(failure);
  ASSERT_FALSE(third);
  EXPECT_NE(third.error().message().find("needs the filter"), std::string::npos)
      << third.error().message();
  EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), bad);
  // Without this the HEAD check above would prove nothing, since a rollback to the same commit
  // would look like no move.
  EXPECT_NE(bad, good);
  EXPECT_EQ(repo.read("a.txt"), "three\n");
  EXPECT_EQ(repo.read("b.dat"), "two\n");
  EXPECT_TRUE(repo.exists("c.txt"));
  // Covers the whole sequence: branch creation, baseline, two strikes and the refused rollback.
  EXPECT_EQ(traps.fired(), std::vector<std::string>{});
}

TEST_F(LoopCheckpointTest, RollbackTargetsThatCouldBeOptionsOrOtherBranchesAreRefused) {
  repo.git({"checkout", "-q", "-b", "feature/f-1"});
  const auto head = repo.git({"rev-parse", "HEAD"});
  // The first two begin with a dash and would be taken as options if passed to Git bare. They must
  // fail as unknown commits do, with the target named in the message.
  for (const char* target : {"-h", "--upload-pack=x", "no-such-commit"}) {
    auto r = request("feature/f-1", Action::Rollback);
    r.rollback_sha = target;
    auto result = run(r);
    ASSERT_FALSE(result) << target;
    EXPECT_TRUE(result.error().message().starts_with(
        std::string("Invalid configuration: git reset --hard ") + target + " failed: "))
        << result.error().message();
  }
  auto other = request("feature/f-2", Action::Rollback);
  // The target itself is valid, so the mismatch between the checked-out branch and the requested
  // one is the sole ground for refusing.
  other.rollback_sha = head;
  auto refused = run(other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Invalid configuration: Rollback refused: HEAD is on 'feature/f-1', the loop runs on "
            "'feature/f-2'");
  EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), head);
  // A refusal must not leave session state for the branch it named.
  EXPECT_FALSE(storage::get_session_state(*store(), project_id(), "feature/f-2").value());
}

TEST_F(LoopCheckpointTest, ErrorTable) {
  repo.git({"checkout", "-q", "-b", "feature/f-1"});
  auto no_target = run(request("feature/f-1", Action::Rollback));
  ASSERT_FALSE(no_target);
  EXPECT_EQ(no_target.error().message(),
            "Invalid configuration: No baseline SHA available for atomic rollback");

  // Not a Git repository, so a baseline has no HEAD to fall back on.
  TempDir plain;
  auto baseline = request("feature/f-1", Action::Baseline);
  baseline.project_root = plain.path();
  auto no_head = run(baseline);
  ASSERT_FALSE(no_head);
  EXPECT_EQ(no_head.error().message(),
            "Invalid configuration: Baseline requires head_sha or a Git repository with HEAD");
  // A given head_sha replaces the lookup, so the baseline now works outside Git. At 6 characters
  // it is shorter than the 12-character cut and appears whole in the id.
  baseline.head_sha = "abc123";
  auto short_head = run(baseline);
  ASSERT_TRUE(short_head) << short_head.error().message();
  EXPECT_EQ(short_head->baseline_id,
            "base:" + loop_project_id(plain.path()) + ":feature/f-1:abc123");

  // Valid JSON that lacks a required field: the run fails instead of falling back to default
  // branch rules.
  repo.write(".zorv/config.json", "{}");
  auto broken = run(request("feature/f-1"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), CoreError::Kind::Json);
  EXPECT_NE(broken.error().message().find("missing field `protected_branches`"), std::string::npos);

  auto bad_agent = request("feature/f-1");
  // The broken configuration is still in place, so getting this error and not the JSON one shows
  // that the agent id is checked first.
  bad_agent.agent_id = "Bad Agent";
  EXPECT_EQ(run(bad_agent).error().kind(), CoreError::Kind::InvalidAgentId);
}

// Each strike is stored before the rollback is tried, so failing for want of a target does not
// undo it. The third and fourth runs both return errors, yet the count reaches 4.
TEST_F(LoopCheckpointTest, ThirdStrikeWithoutTargetKeepsCounting) {
  TempDir plain;
  auto r = request("feature/f-1", Action::RecordFailure);
  r.project_root = plain.path();
  for (int i = 1; i <= 2; ++i) ASSERT_TRUE(run(r));
  auto third = run(r);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(),
            "Invalid configuration: 3rd strike reached, but no baseline SHA is available for "
            "atomic rollback");
  auto fourth = run(r);
  ASSERT_FALSE(fourth);
  // These strikes belong to the plain directory, so the fixture's store() and project_id(), which
  // use the repository's root, would look in the wrong place.
  auto strikes = storage::get_branch_strikes(*loop_store(router, plain.path(), "codex").value(),
                                             loop_project_id(plain.path()), "feature/f-1");
  EXPECT_EQ(strikes.value()->strike_count, 4);
}

TEST(GitOps, BranchesHeadAndFingerprint) {
  TempDir plain;
  // Outside a repository the helpers report nothing found: no branches, no HEAD and an empty JSON
  // object, the last as a success.
  EXPECT_TRUE(list_git_branches(plain.path()).empty());
  EXPECT_FALSE(git_head_sha(plain.path()));
  EXPECT_EQ(hash_tracked_files(plain.path()).value(), "{}");

  GitRepo repo;
  repo.git({"branch", "feature/f-1"});
  EXPECT_EQ(list_git_branches(repo.root()), (std::vector<std::string>{"feature/f-1", "main"}));
  // Makes f/1000 to f/1599, more than the 500 files that get hashed. Git lists by byte order, so
  // README.md comes first and f/1000 and f/1001, changed below, fall within the limit.
  for (int i = 0; i < 600; ++i) repo.write("f/" + std::to_string(1000 + i), "x");
  repo.commit("many");
  repo.write("f/1000", "");
  std::filesystem::remove(repo.root() / "f/1001");
  auto hashes = json::parse(hash_tracked_files(repo.root()).value()).value();
  EXPECT_EQ(hashes.size(), 499u);  // 500 listed lines, one of them deleted from the tree
  // This is the SHA-256 of no bytes. The committed content was "x", so the hash is taken from the
  // file on disk.
  EXPECT_EQ(hashes["f/1000"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_FALSE(hashes.contains("f/1001"));

  auto again = create_git_branch(repo.root(), "feature/f-1", "main");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().starts_with(
      "Invalid configuration: Failed to create branch 'feature/f-1': "));
  // Git does not allow two dots in a row in a branch name.
  EXPECT_FALSE(create_git_branch(repo.root(), "bad..name", "main"));
  // A base that does not exist is no error: the branch is still created and checked out.
  EXPECT_TRUE(create_git_branch(repo.root(), "feature/f-2", "no-such-base"));
  EXPECT_EQ(repo.git({"rev-parse", "--abbrev-ref", "HEAD"}), "feature/f-2");
}

}  // namespace
}  // namespace zorv::guardrails
