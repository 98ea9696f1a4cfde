// The program's one git runner: what every git call gets whatever its caller asks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/git.hpp"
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

}  // namespace
}  // namespace zorv::platform
