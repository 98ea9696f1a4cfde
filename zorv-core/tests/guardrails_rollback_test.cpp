/*
 * Runs rollbacks on real git repositories and checks that uncommitted work survives, either in the
 * work tree or under a saved ref. The fixture's `roll` commits a target state, commits a second
 * state on top, lets the test leave work uncommitted and then starts the rollback. Results are
 * read in two ways: `user_git` acts with the user's environment and filters, while `stored` shows
 * the raw blobs git holds. The temporary home has to be in place before the repository is used,
 * because it supplies the global git configuration.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "guardrails/git_ops.hpp"
#include "guardrails/loop_checkpoint.hpp"
#include "guardrails_test_support.hpp"
#include "platform/git.hpp"
#include "platform/process.hpp"
#include "scoped_env.hpp"
#include "storage/common_ops.hpp"
#include "temp_dir.hpp"

namespace zorv::guardrails {
namespace {

namespace fs = std::filesystem;
using testing::GitRepo;
using zorv::testing::TempDir;

// git as the user runs it: their whole environment, their filters, nothing emptied.
std::string user_git(const fs::path& root, std::vector<std::string> args,
                     std::optional<std::string> input = std::nullopt) {
  platform::ProcessRequest req;
  req.argv = {"git", "-C", root.native()};
  req.argv.insert(req.argv.end(), args.begin(), args.end());
  req.inherit_env = platform::environment_names();
  req.stdin_text = std::move(input);
  auto out = platform::run_process(req);
  // A non-fatal check, because a fatal one can only be used in a function that returns void. A
  // failed command is recorded and the test goes on, with an empty string if the process did not
  // run at all.
  EXPECT_TRUE(out && out->exit_code == 0)
      << args.front() << ": " << (out ? out->stderr_text : out.error().message());
  if (!out) return {};
  // Trailing newlines and blanks are dropped, so a file holding "v2\n" comes back as "v2".
  // Comparisons of exact bytes go through `stored` instead.
  auto text = out->stdout_text;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The bytes git stores for `spec` (`<commit>:<path>`), filters not applied.
std::string stored(const fs::path& root, const std::string& spec) {
  auto out = run_git_stdout_raw(root, {"cat-file", "blob", spec});
  // A missing object becomes a visible marker, so a comparison fails with a readable value.
  return out.value_or("<missing>");
}

// Mirrors the `tr` call in the filter script, so a test can compute what the filter stores.
// Applying it twice gives the input back: 'p' is 15, plus 13 is 28, modulo 26 is 2, which is 'c'.
std::string rot13(std::string text) {
  for (auto& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>('a' + (c - 'a' + 13) % 26);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>('A' + (c - 'A' + 13) % 26);
  }
  return text;
}

// The fixed seed gives the same bytes on each run, and such bytes hardly compress, so a big file
// stays big once stored. Each 64-bit draw yields eight bytes, lowest first, and the last draw is
// cut short: for n = 10 the second one gives two.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const auto v = gen();
    for (std::size_t j = 0; j < 8 && i + j < n; ++j) out[i + j] = static_cast<char>(v >> (8 * j));
  }
  return out;
}

// A user's home: a global git configuration with an identity, git-lfs installed and an
// encrypting clean/smudge filter (rot13 stands in for the cipher).
class UserHome {
 public:
  // The members are set up before this body runs, so HOME already points at the temporary folder
  // when git is started below.
  UserHome() {
    const auto filter = dir_.path() / "crypt.sh";
    std::ofstream(filter) << "#!/bin/sh\nexec tr 'A-Za-z' 'N-ZA-Mn-za-m'\n";
    // A freshly written file is not executable, and git has to run this one as a command.
    fs::permissions(filter, fs::perms::owner_all);
    // Must be written before the git-lfs install, which adds its own section to this file; written
    // afterwards, it would truncate that section away. `required` makes git fail when the filter
    // fails, instead of storing the content unfiltered.
    std::ofstream(dir_.path() / ".gitconfig")
        << "[user]\n\tname = User\n\temail = user@example.org\n"
        << "[commit]\n\tgpgsign = false\n"
        << "[filter \"crypt\"]\n\tclean = " << filter.native() << "\n\tsmudge = " << filter.native()
        << "\n\trequired = true\n";
    platform::ProcessRequest install;
    // `--skip-repo` limits the install to the global configuration, so no hooks are put into
    // whatever repository the tests are started from.
    install.argv = {"git", "lfs", "install", "--skip-repo"};
    install.inherit_env = platform::environment_names();
    const auto installed = platform::run_process(install);
    // Also false when the command could not be started, which lets a test skip itself.
    lfs_ = installed && installed->exit_code == 0;
  }
  [[nodiscard]] bool has_lfs() const { return lfs_; }

 private:
  // Declared first because `home_` takes its path from it. Members are destroyed in reverse order,
  // so the folder goes last.
  TempDir dir_;
  zorv::testing::ScopedEnv home_{"HOME", dir_.path().c_str()};
  zorv::testing::ScopedEnv global_{"GIT_CONFIG_GLOBAL", nullptr};
  zorv::testing::ScopedEnv xdg_{"XDG_CONFIG_HOME", nullptr};
  bool lfs_ = false;
};

// Both ids are full hashes from `rev-parse`, so they compare directly with a later HEAD.
struct Rollback {
  Result<LoopCheckpointResult> result;
  std::string good;   // the target
  std::string agent;  // HEAD before the rollback
};

// Member order matters: `user` redirects the environment before `repo` exists, and `router` is
// built from `home`, which is built from `home_dir`.
class RollbackTable : public ::testing::Test {
 protected:
  UserHome user;
  TempDir home_dir;
  core::HomeLayout home{home_dir.path() / "home"};
  storage::DbRouter router{home};
  GitRepo repo;

  void commit_all(const char* message) const {
    user_git(repo.root(), {"add", "-A"});
    // `--allow-empty` lets a test pass an empty step and still get a commit of its own. Without it
    // git would exit with an error and `good` and `agent` could not differ.
    user_git(repo.root(), {"commit", "-q", "--allow-empty", "-m", message});
  }

  // Commits `baseline` as the target, `agent` on top, leaves `work` uncommitted, rolls back.
  Rollback roll(const std::function<void()>& baseline, const std::function<void()>& agent,
                const std::function<void()>& work, SaveTimeLimit limit = {},
                const std::function<void()>& during = nullptr) {
    // Creates the branch, so `roll` can run only once per test: a second call would fail here.
    user_git(repo.root(), {"checkout", "-q", "-b", "feature/f-1"});
    baseline();
    commit_all("good");
    // The result is a placeholder until the rollback has run. The target id is taken now, while
    // HEAD is still the baseline commit.
    Rollback out{Result<LoopCheckpointResult>(LoopCheckpointResult{}),
                 user_git(repo.root(), {"rev-parse", "HEAD"}),
                 {}};
    agent();
    commit_all("agent");
    out.agent = user_git(repo.root(), {"rev-parse", "HEAD"});
    work();
    RollbackInput in;
    // Resolved once, so that the store and the project id are both derived from the same spelling
    // of the path.
    in.project_root = fs::canonical(repo.root());
    in.store = loop_store(router, in.project_root, "codex").value();
    in.agent_id = "codex";
    in.project_id = loop_project_id(in.project_root);
    in.branch = "feature/f-1";
    in.target = out.good;
    in.save_limit = limit;
    // Runs after the last setup command, so a background writer started here cannot disturb the
    // commits above.
    if (during) during();
    out.result = execute_atomic_rollback(home, in);
    return out;
  }
  void write(const std::string& path, const std::string& bytes) const { repo.write(path, bytes); }
  std::string read(const std::string& path) const { return repo.read(path); }
  std::string status() const {
    // Looks at tracked files only, so an untracked file never makes the result non-empty.
    return user_git(repo.root(), {"status", "--porcelain", "--untracked-files=no"});
  }
};

TEST_F(RollbackTable, TheIndexIsSavedAsStagedBesideTheWorkTree) {
  auto r = roll([&] { write("f.txt", "v1\n"); }, [&] { write("f.txt", "agent\n"); },
                [&] {
                  write("f.txt", "v2\n");
                  write("n.txt", "staged\n");
                  user_git(repo.root(), {"add", "f.txt", "n.txt"});
                  // Written after the `add`, so three versions of the file exist at once: "agent"
                  // in HEAD, "v2" in the index and "v3" in the work tree.
                  write("f.txt", "v3\n");
                  write("n.txt", "edited\n");
                });
  ASSERT_TRUE(r.result) << r.result.error().message();
  const auto ref = r.result->saved_work_ref.value();
  EXPECT_EQ(read("f.txt"), "v1\n");
  EXPECT_FALSE(repo.exists("n.txt"));
  EXPECT_EQ(status(), "");
  // The saved commit is laid out like a git stash: its own tree holds the work tree, the first
  // parent is the old HEAD and the second parent holds the index.
  EXPECT_EQ(stored(repo.root(), ref + ":f.txt"), "v3\n");
  EXPECT_EQ(stored(repo.root(), ref + ":n.txt"), "edited\n");
  EXPECT_EQ(stored(repo.root(), ref + "^2:f.txt"), "v2\n");
  EXPECT_EQ(stored(repo.root(), ref + "^2:n.txt"), "staged\n");
  EXPECT_EQ(user_git(repo.root(), {"rev-parse", ref + "^1"}), r.agent);
  // `git stash apply` takes it back, index and all.
  user_git(repo.root(), {"reset", "-q", "--hard", r.agent});
  // The reset has put back the commit the save was based on, so the saved changes meet the content
  // they were made against. `--index` also restores what was staged.
  user_git(repo.root(), {"stash", "apply", "-q", "--index", ref});
  EXPECT_EQ(read("f.txt"), "v3\n");
  EXPECT_EQ(user_git(repo.root(), {"show", ":f.txt"}), "v2");
}

TEST_F(RollbackTable, UserFiltersRunAndLfsFilesKeepTheirBytes) {
  if (!user.has_lfs()) GTEST_SKIP() << "git-lfs is not installed";
  // Same size, different seeds: only a comparison of the content can tell the two apart.
  const auto model_a = random_bytes(1 << 20, 1);
  const auto model_b = random_bytes(1 << 20, 2);
  auto r = roll(
      [&] {
        // Part of the baseline, so the attributes already apply when the first commit stages the
        // other files. `-text` keeps line-ending conversion away from the binary data.
        write(".gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n*.sec filter=crypt\n");
        write("model.bin", model_a);
        write("vault.sec", "password: alpha\n");
      },
      [&] {
        write("model.bin", model_b);
        write("vault.sec", "password: beta\n");
      },
      [&] { write("vault.sec", "password: gamma\n"); });
  ASSERT_TRUE(r.result) << r.result.error().message();
  EXPECT_EQ(read("model.bin"), model_a);  // the object's bytes, not the pointer text
  EXPECT_EQ(read("vault.sec"), "password: alpha\n");
  EXPECT_EQ(status(), "");
  // The edit is saved as the filter stores it: never in clear text.
  const auto ref = r.result->saved_work_ref.value();
  // Here that is "cnffjbeq: tnzzn".
  EXPECT_EQ(stored(repo.root(), ref + ":vault.sec"), rot13("password: gamma\n"));

  // A pause's branch switch writes the other branch's files through the same filters.
  user_git(repo.root(), {"branch", "-f", "other", r.agent});
  // The other branch points at the agent's commit, so both filtered files differ from the ones now
  // checked out and have to be written again.
  ASSERT_TRUE(create_git_branch(repo.root(), "feature/f-2", "other"));
  EXPECT_EQ(read("model.bin"), model_b);
  EXPECT_EQ(read("vault.sec"), "password: beta\n");
  EXPECT_EQ(status(), "");
}

TEST_F(RollbackTable, AFilterOnlyTheRepositoryDefinesRefusesBeforeAnythingChanges) {
  // The repository's own driver: never run by us, so whatever needs it is refused.
  user_git(repo.root(), {"config", "filter.mine.clean", "tr a-z A-Z"});
  // Without `--global` these settings land in the repository's own configuration. The user's git
  // still runs the driver, so the commits made by `roll` succeed and only the rollback refuses.
  user_git(repo.root(), {"config", "filter.mine.smudge", "tr A-Z a-z"});
  auto r = roll(
      [&] {
        write(".gitattributes", "*.enc filter=mine\n");
        write("x.enc", "one\n");
      },
      [&] { write("x.enc", "two\n"); }, [&] { write("x.enc", "three\n"); });
  ASSERT_FALSE(r.result);
  EXPECT_NE(r.result.error().message().find("needs the filter 'mine'"), std::string::npos)
      << r.result.error().message();
  EXPECT_NE(r.result.error().message().find("nothing was changed"), std::string::npos);
  // The uncommitted edit, HEAD and the saved refs are all checked, since a refusal must come
  // before the first change to any of them.
  EXPECT_EQ(read("x.enc"), "three\n");
  EXPECT_EQ(user_git(repo.root(), {"rev-parse", "HEAD"}), r.agent);
  EXPECT_EQ(user_git(repo.root(), {"for-each-ref", "refs/zorv"}), "");

  // Puts the uncommitted edit away, so the switch below is refused because of the filter and not
  // because of a modified file. It also brings the file back to "two", the text expected at the
  // end.
  user_git(repo.root(), {"stash", "-q"});
  user_git(repo.root(), {"branch", "-f", "other", r.good});
  auto switched = create_git_branch(repo.root(), "feature/f-2", "other");
  ASSERT_FALSE(switched);
  EXPECT_NE(switched.error().message().find("needs the filter 'mine'"), std::string::npos);
  EXPECT_EQ(user_git(repo.root(), {"rev-parse", "--abbrev-ref", "HEAD"}), "feature/f-1");
  EXPECT_EQ(read("x.enc"), "two\n");
}

TEST_F(RollbackTable, NothingAConcurrentWriterWritesIsLost) {
  // Shared with the writer thread, which holds references to them, so the thread must be joined
  // before this test returns.
  std::atomic<bool> stop{false};
  std::atomic<int> lines{0};
  std::atomic<int> files{0};
  std::thread writer;
  auto r =
      roll([&] { write("log.txt", "base\n"); }, [&] { write("log.txt", "agent\n"); }, [] {}, {},
           [&] {
             writer = std::thread([&] {
               // Only what was written counts: a folder the move empties may be gone
               // for a moment.
               while (!stop) {
                 // Opened by path on each pass, so a line goes to whichever file has that name at
                 // the moment, even if the rollback has just replaced it.
                 if (std::ofstream out(repo.root() / "log.txt", std::ios::app); out) {
                   out << "line " << lines << "\n" << std::flush;
                   // Counted only once the flush has succeeded, so each number below the counter
                   // stands for a line that was really handed over.
                   if (out) ++lines;
                 }
                 std::error_code ec;
                 fs::create_directories(repo.root() / "w", ec);
                 const auto name = repo.root() / fmt::format("w/{}.txt", files.load());
                 if (std::ofstream out(name); out) {
                   out << "file " << files << "\n" << std::flush;
                   // After a failed write the number stays the same and the next pass tries that
                   // name again.
                   if (out) ++files;
                 }
                 std::this_thread::sleep_for(std::chrono::milliseconds(2));
               }
             });
             // The writer is under way before the rollback starts.
             while (lines < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
           });
  // Stop and join come before the first fatal check. That check returns early on failure, and
  // destroying a thread that is still joinable ends the whole program.
  stop = true;
  writer.join();
  ASSERT_TRUE(r.result) << r.result.error().message();
  // If nothing was saved, the lookups below read from HEAD and still have a valid revision.
  const auto saved = r.result->saved_work_ref.value_or("HEAD");
  // A copy moved aside while a write was under way is kept in `.zorv` and named.
  std::string kept;
  std::error_code ec;
  // With the error code, a missing `.zorv` folder gives an empty loop instead of an exception.
  for (const auto& entry : fs::recursive_directory_iterator(repo.root() / ".zorv", ec)) {
    if (entry.is_regular_file()) kept += repo.read(entry.path().lexically_relative(repo.root()));
  }
  const auto log = read("log.txt") + stored(repo.root(), saved + ":log.txt") + kept;
  for (int i = 0; i < lines; ++i) {
    ASSERT_NE(log.find(fmt::format("line {}\n", i)), std::string::npos) << "line " << i;
  }
  for (int i = 0; i < files; ++i) {
    const auto name = fmt::format("w/{}.txt", i);
    const auto want = fmt::format("file {}\n", i);
    // The content has to match in full, so an empty or half-written copy does not count as kept.
    ASSERT_TRUE((repo.exists(name) && read(name) == want) ||
                stored(repo.root(), saved + ":" + name) == want)
        << name;
  }
  EXPECT_EQ(user_git(repo.root(), {"rev-parse", "HEAD"}), r.good);
}

// A folder nothing can be taken out of: immutable (which holds for the superuser too) where the
// file system allows it, else read-only. Undone when the scope ends.
class LockedFolder {
 public:
  explicit LockedFolder(fs::path dir) : dir_(std::move(dir)) {
    platform::ProcessRequest req;
    req.argv = {"chattr", "+i", dir_.native()};
    // Only PATH is passed on, which is needed to find the program.
    req.inherit_env = {"PATH"};
    const auto out = platform::run_process(req);
    immutable_ = out && out->exit_code == 0;
    // Permission bits do not stop the superuser, so the fallback would lock nothing for them. Both
    // flags then stay false and the test skips itself.
    if (!immutable_ && ::geteuid() != 0) {
      fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
      read_only_ = true;
    }
  }
  // The lock has to be lifted before the repository folder is deleted, since it would block that
  // too.
  ~LockedFolder() {
    if (immutable_) {
      platform::ProcessRequest req;
      req.argv = {"chattr", "-i", dir_.native()};
      req.inherit_env = {"PATH"};
      (void)platform::run_process(req);
    }
    if (read_only_) fs::permissions(dir_, fs::perms::owner_all);
  }
  [[nodiscard]] bool locked() const { return immutable_ || read_only_; }

 private:
  fs::path dir_;
  bool immutable_ = false;
  bool read_only_ = false;
};

TEST_F(RollbackTable, AFileTheMoveCannotRemoveIsReportedAndKept) {
  // Filled in place by the work step, once the file exists; a temporary copied in would unlock the
  // folder when destroyed. As a local it ends before the fixture's repository does.
  std::optional<LockedFolder> lock;
  auto r = roll([] {}, [] {},
                [&] {
                  write("locked/mine.txt", "mine\n");
                  lock.emplace(repo.root() / "locked");
                });
  if (!lock->locked()) GTEST_SKIP() << "no folder can be locked here";
  ASSERT_TRUE(r.result) << r.result.error().message();
  const auto ref = r.result->saved_work_ref.value();
  // Fatal, because the next lines read the second note by index.
  ASSERT_EQ(r.result->notes.size(), 2u);
  EXPECT_NE(r.result->notes[1].find("locked/mine.txt"), std::string::npos);
  EXPECT_NE(r.result->notes[1].find(ref), std::string::npos);
  // The rollback still succeeds: the file stays where it was, is saved as well, and HEAD moves to
  // the target.
  EXPECT_EQ(read("locked/mine.txt"), "mine\n");
  EXPECT_EQ(stored(repo.root(), ref + ":locked/mine.txt"), "mine\n");
  EXPECT_EQ(user_git(repo.root(), {"rev-parse", "HEAD"}), r.good);
}

TEST_F(RollbackTable, AFailureAfterTheSaveNamesTheSavedRef) {
  // The handoff file cannot be written where a folder stands.
  auto r = roll([] {}, [&] { write("f.txt", "agent\n"); },
                [&] {
                  write("f.txt", "mine\n");
                  // The inner `x` keeps the folder from being empty, so a plain remove cannot
                  // clear the way for the file.
                  fs::create_directories(repo.root() / ".zorv/HANDOFF.md/x");
                });
  ASSERT_FALSE(r.result);
  // Used below as a single ref name, so this also relies on exactly one saved ref: two would be
  // joined by a newline and match nothing.
  const auto refs = user_git(repo.root(), {"for-each-ref", "--format=%(refname)", "refs/zorv"});
  ASSERT_FALSE(refs.empty());
  EXPECT_NE(r.result.error().message().find(refs), std::string::npos) << r.result.error().message();
  EXPECT_EQ(stored(repo.root(), refs + ":f.txt"), "mine\n");
}

TEST_F(RollbackTable, ASaveThatRunsOutOfTimeLeavesNothingAndSaysSo) {
  // Streamed straight into a pack, as git does with a big file.
  user_git(repo.root(), {"config", "core.bigFileThreshold", "1m"});
  std::string objects_before;
  // The limit passed at the end is in effect its 150 ms base: at 2^40 bytes per second, 96 MiB are
  // worth only about 0.09 ms more.
  auto r = roll([] {}, [&] { write("f.txt", "agent\n"); },
                [&] {
                  // Taken before the big file is written. The verbose form covers loose objects,
                  // packs and garbage, so comparing the whole text later shows whatever a
                  // broken-off save left behind.
                  objects_before = user_git(repo.root(), {"count-objects", "-v"});
                  write("big.dat", random_bytes(96u << 20, 3));
                },
                {.base = std::chrono::milliseconds(150), .bytes_per_second = 1ull << 40});
  ASSERT_FALSE(r.result);
  const auto message = r.result.error().message();
  EXPECT_NE(message.find("could not be saved"), std::string::npos) << message;
  EXPECT_NE(message.find("timed out"), std::string::npos) << message;
  EXPECT_NE(message.find("nothing was changed"), std::string::npos) << message;
  EXPECT_TRUE(repo.exists("big.dat"));
  EXPECT_EQ(read("f.txt"), "agent\n");
  EXPECT_EQ(user_git(repo.root(), {"rev-parse", "HEAD"}), r.agent);
  EXPECT_EQ(user_git(repo.root(), {"for-each-ref", "refs/zorv"}), "");
  EXPECT_EQ(user_git(repo.root(), {"count-objects", "-v"}), objects_before);
  std::error_code ec;
  // Looks for temporary objects, the save's own files and lock files; a leftover lock would make
  // later git commands fail.
  for (const auto& entry : fs::recursive_directory_iterator(repo.root() / ".git", ec)) {
    const auto name = entry.path().filename().native();
    EXPECT_FALSE(name.starts_with("tmp_") || name.starts_with("zorv-save") ||
                 name.ends_with(".lock"))
        << entry.path();
  }
  // With the time the bytes need, the same save goes through.
  auto again = [&] {
    // Built by hand because `roll` would create the branch again and commit the big file. The time
    // limit is left at its default.
    RollbackInput in;
    in.project_root = fs::canonical(repo.root());
    in.store = loop_store(router, in.project_root, "codex").value();
    in.agent_id = "codex";
    in.project_id = loop_project_id(in.project_root);
    in.branch = "feature/f-1";
    in.target = r.good;
    return execute_atomic_rollback(home, in);
  }();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(repo.exists("big.dat"));
  // `-s` prints only the size, so the content does not pass through the pipe. The expected text is
  // 100663296.
  EXPECT_EQ(user_git(repo.root(), {"cat-file", "-s", again->saved_work_ref.value() + ":big.dat"}),
            std::to_string(96u << 20));
}

}  // namespace
}  // namespace zorv::guardrails
