// The program's one git runner: what every git call gets whatever its caller asks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/git.hpp"
#include "repository_traps.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace zorv::platform {
namespace {

namespace fs = std::filesystem;
using zorv::testing::ScopedEnv;
using zorv::testing::TempDir;

constexpr std::chrono::milliseconds kLimit{20'000};

// An alias starting with "!" makes git run a shell command: it shows what git's own children
// see and prints what a test needs on either stream.
Result<ProcessOutput> run_alias(const fs::path& dir, const std::string& command,
                                std::chrono::milliseconds timeout = kLimit,
                                const GitOptions& options = {}) {
  return run_git(dir, {"-c", "alias.t=!" + command, "t"}, timeout, options);
}

TEST(PlatformGit, EnvironmentIsTheAllowListPlusNoPromptAndTheCallersEntries) {
  TempDir dir;
  ScopedEnv secret("ZORV_HOME", "/should/not/leak");
  // A git variable of ours would point git at another repository.
  ScopedEnv other_repo("GIT_DIR", "/should/not/leak");
  auto out = run_alias(dir.path(), "env", kLimit, {.extra_env = {{"GIT_OPTIONAL_LOCKS", "0"}}});
  ASSERT_TRUE(out);
  ASSERT_EQ(out->exit_code, 0) << out->stderr_text;
  const std::string env = "\n" + out->stdout_text;
  EXPECT_NE(env.find("\nGIT_TERMINAL_PROMPT=0\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nGIT_OPTIONAL_LOCKS=0\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("leak"), std::string::npos) << env;
}

TEST(PlatformGit, RepositoryConfigCannotStartTheFsmonitorHook) {
  TempDir dir;
  TempDir outside;
  const fs::path marker = outside.path() / "hook-ran";
  const fs::path hook = outside.path() / "hook.sh";
  std::ofstream(hook) << "#!/bin/sh\ntouch '" << marker.string() << "'\nexit 1\n";
  fs::permissions(hook, fs::perms::owner_all);
  ASSERT_EQ(run_git(dir.path(), {"init", "-q"}, kLimit).value().exit_code, 0);
  std::ofstream(dir.path() / "a.txt") << "a\n";
  ASSERT_EQ(run_git(dir.path(), {"add", "a.txt"}, kLimit).value().exit_code, 0);
  ASSERT_EQ(
      run_git(dir.path(), {"config", "core.fsmonitor", hook.string()}, kLimit).value().exit_code,
      0);
  auto status = run_git(dir.path(), {"status", "--porcelain"}, kLimit);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->stdout_text, "A  a.txt\n");
  EXPECT_FALSE(fs::exists(marker));
}

TEST(PlatformGit, MasksBothStreamsFeedsStdinAndStopsAtTheLimit) {
  TempDir dir;
  auto printed = run_alias(
      dir.path(), "printf '%s\\n' https://u:p@h/x; printf '%s\\n' 'fatal: ssh://tok@h/y' >&2");
  ASSERT_TRUE(printed);
  EXPECT_EQ(printed->stdout_text, "https://***@h/x\n");
  EXPECT_EQ(printed->stderr_text, "fatal: ssh://***@h/y\n");

  auto hashed = run_git(dir.path(), {"hash-object", "--stdin"}, kLimit, {.stdin_text = "hello\n"});
  ASSERT_TRUE(hashed);
  EXPECT_EQ(hashed->stdout_text, "ce013625030ba8dba906f756967f9e9ca394464a\n");

  auto slow = run_alias(dir.path(), "sleep 5", std::chrono::milliseconds(200));
  ASSERT_TRUE(slow);
  EXPECT_TRUE(slow->timed_out);
}

TEST(PlatformGit, MaskingTakesUserInformationUpToTheAt) {
  struct Case {
    std::string text;
    std::string masked;
  };
  const std::vector<Case> cases = {
      {"fatal: https://u:p@h/x and ssh://git@h:22/y, /plain@x",
       "fatal: https://***@h/x and ssh://***@h:22/y, /plain@x"},
      {"no user https://h/x@y, none at all", "no user https://h/x@y, none at all"},
      {"empty https://@h", "empty https://@h"},
      {"white space ends it: https://u p@h", "white space ends it: https://u p@h"},
      {"so does U+00A0: https://u\u00a0p@h", "so does U+00A0: https://u\u00a0p@h"},
      // A character whose last byte is 0xA0, and a stray byte of that value, are no space.
      {"https://\u00e0:secret@h", "https://***@h"},
      {"https://u\xa0:secret@h", "https://***@h"},
      {"end https://u:p", "end https://u:p"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_url_userinfo(c.text), c.masked) << c.text;
}

TEST(PlatformGit, DriverOverridesEmptyEveryListedFilterAndDiffProgram) {
  using namespace std::string_literals;
  const auto listing =
      "filter.we=ird.name.clean\0filter.lfs.process\0filter.we=ird.name.smudge\0"
      "diff.trap.textconv\0diff.trap.funcname\0diff.cpp.command\0diff.external\0"
      "diff.renames\0"s;
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"diff.trap.textconv", ""},
      {"diff.cpp.command", ""},
      {"diff.external", ""},
      {"filter.we=ird.name.clean", ""},
      {"filter.we=ird.name.smudge", ""},
      {"filter.we=ird.name.process", ""},
      {"filter.we=ird.name.required", "false"},
      {"filter.lfs.clean", ""},
      {"filter.lfs.smudge", ""},
      {"filter.lfs.process", ""},
      {"filter.lfs.required", "false"}};
  EXPECT_EQ(git_driver_overrides(listing), expected);
  EXPECT_TRUE(git_driver_overrides("").empty());
}

// Runs git as a plain child with this process's whole environment: what the runner guards
// against.
int unguarded_git(const fs::path& dir, std::vector<std::string> args) {
  ProcessRequest req;
  req.argv = {"git", "-C", dir.string()};
  req.argv.insert(req.argv.end(), args.begin(), args.end());
  req.inherit_env = environment_names();
  return run_process(req).value().exit_code;
}

TEST(PlatformGit, RepositoryProgramsNeverRunAndNeverSeeOurEnvironment) {
  TempDir dir;
  TempDir outside;
  ScopedEnv secret(zorv::testing::kFakeSecretVariable, zorv::testing::kFakeSecretValue);
  const auto git = [&](std::vector<std::string> args) {
    std::vector<std::string> full = {"-c", "user.name=T", "-c", "user.email=t@example.org"};
    full.insert(full.end(), args.begin(), args.end());
    auto out = run_git(dir.path(), full, kLimit);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : ProcessOutput{};
  };
  const auto write = [&](const std::string& rel, const std::string& text) {
    std::ofstream(dir.path() / rel, std::ios::binary) << text;
  };
  const auto read = [&](const std::string& rel) {
    std::ifstream in(dir.path() / rel, std::ios::binary);
    return std::string{std::istreambuf_iterator<char>(in), {}};
  };
  git({"init", "-q", "-b", "main"});
  write(".gitattributes", "*.txt filter=trap diff=trap\n*.dat filter=we=ird.name\n");
  write("a.txt", "one\n");
  write("b.dat", "one\n");
  zorv::testing::RepositoryTraps traps(dir.path() / ".git", outside.path());
  ASSERT_EQ(git({"add", "-A"}).exit_code, 0);
  ASSERT_EQ(git({"commit", "-q", "-m", "first"}).exit_code, 0);
  EXPECT_EQ(traps.fired(), std::vector<std::string>{});

  // The traps are real: plain git runs them and hands them the secret.
  write("a.txt", "two\n");
  unguarded_git(dir.path(), {"status", "--porcelain"});
  const auto fired = traps.fired();
  ASSERT_FALSE(fired.empty());
  EXPECT_NE(fired.front().find(zorv::testing::kFakeSecretValue), std::string::npos);
  traps.reset();

  write("b.dat", "two\n");
  EXPECT_EQ(git({"status", "--porcelain"}).stdout_text, " M a.txt\n M b.dat\n");
  EXPECT_EQ(git({"diff", "--stat"}).exit_code, 0);
  // Where the caller forgets to turn a driver off, git stops instead of running it.
  EXPECT_NE(git({"diff"}).exit_code, 0);
  EXPECT_NE(git({"cat-file", "--textconv", "HEAD:a.txt"}).exit_code, 0);
  EXPECT_EQ(git({"cat-file", "--filters", "HEAD:a.txt"}).stdout_text, "one\n");
  EXPECT_EQ(git({"log", "-p", "--no-ext-diff", "--no-textconv"}).exit_code, 0);
  git({"status", "-v"});
  ASSERT_EQ(git({"checkout", "-q", "-b", "topic"}).exit_code, 0);
  ASSERT_EQ(git({"commit", "-q", "-am", "second"}).exit_code, 0);
  ASSERT_EQ(git({"checkout", "-q", "main"}).exit_code, 0);
  EXPECT_EQ(read("a.txt"), "one\n");
  ASSERT_EQ(git({"merge", "-q", "--ff-only", "topic"}).exit_code, 0);
  ASSERT_EQ(git({"reset", "-q", "--hard", "HEAD~1"}).exit_code, 0);
  ASSERT_EQ(git({"gc", "-q", "--auto"}).exit_code, 0);
  EXPECT_EQ(read("b.dat"), "one\n");
  EXPECT_EQ(traps.fired(), std::vector<std::string>{});
}

TEST(PlatformGit, ASubmodulesOwnDriversAreNotReachedThroughTheSuperproject) {
  TempDir sub;
  TempDir super;
  TempDir outside;
  ScopedEnv secret(zorv::testing::kFakeSecretVariable, zorv::testing::kFakeSecretValue);
  const std::vector<std::string> who = {
      "-c", "user.name=T", "-c", "user.email=t@example.org", "-c", "protocol.file.allow=always"};
  const auto git = [&](const fs::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), who.begin(), who.end());
    auto out = run_git(dir, args, kLimit);
    EXPECT_TRUE(out && out->exit_code == 0) << args.back() << ": " << out->stderr_text;
    return out ? out->stdout_text : std::string();
  };
  git(sub.path(), {"init", "-q", "-b", "main"});
  std::ofstream(sub.path() / ".gitattributes") << "*.txt filter=trap diff=trap\n";
  std::ofstream(sub.path() / "a.txt") << "one\n";
  git(sub.path(), {"add", "-A"});
  git(sub.path(), {"commit", "-q", "-m", "sub"});
  git(super.path(), {"init", "-q", "-b", "main"});
  git(super.path(), {"submodule", "--quiet", "add", sub.path().string(), "sub"});
  git(super.path(), {"commit", "-q", "-m", "super"});
  zorv::testing::RepositoryTraps traps(super.path() / ".git" / "modules" / "sub", outside.path());
  std::ofstream(super.path() / "sub" / "a.txt") << "two\n";

  unguarded_git(super.path(), {"status", "--porcelain"});
  ASSERT_FALSE(traps.fired().empty());
  traps.reset();

  EXPECT_EQ(git(super.path(), {"status", "--porcelain"}), "");
  git(super.path(), {"diff", "--no-ext-diff"});
  git(super.path(), {"reset", "-q", "--hard"});
  EXPECT_EQ(traps.fired(), std::vector<std::string>{});
}

}  // namespace
}  // namespace zorv::platform
