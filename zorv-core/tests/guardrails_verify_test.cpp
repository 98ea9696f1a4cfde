#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "guardrails/branch_policy.hpp"
#include "guardrails/guardrail_verify.hpp"
#include "guardrails/loop_checkpoint.hpp"
#include "guardrails_test_support.hpp"
#include "repository_traps.hpp"
#include "scoped_env.hpp"
#include "secret_samples.hpp"
#include "storage/common_ops.hpp"
#include "telemetry/telemetry_event.hpp"
#include "temp_dir.hpp"

namespace zorv::guardrails {
namespace {

using testing::GitRepo;
using zorv::testing::TempDir;

class GuardrailVerifyTest : public ::testing::Test {
 protected:
  TempDir home_dir;
  core::HomeLayout home{home_dir.path() / "home"};
  storage::DbRouter router{home};
  GitRepo repo;

  GuardrailVerifyRequest request(std::string branch) const {
    GuardrailVerifyRequest r;
    r.agent_id = "codex";
    r.project_root = repo.root();
    r.git_branch = std::move(branch);
    r.diff_text = "";  // no git diff unless a test asks for it
    return r;
  }
  GuardrailVerifyResult verify(const GuardrailVerifyRequest& r) {
    auto result = run_guardrail_verify(home, router, r);
    EXPECT_TRUE(result) << result.error().message();
    return result ? *result : GuardrailVerifyResult{};
  }
  void save_baseline(const std::string& branch, const std::string& summary_json) {
    auto store = loop_store(router, repo.root(), "codex").value();
    ASSERT_TRUE(storage::upsert_baseline_snapshot(
        *store, "base:" + branch, loop_project_id(repo.root()), branch, "abc", summary_json, "{}"));
  }
  void allow(std::vector<std::string> commands) {
    auto config = default_repo_config();
    config.command_allowlist = std::move(commands);
    ASSERT_TRUE(save_repo_config(config, repo.root()));
  }
};

std::vector<std::string> paths(std::size_t n, const std::string& prefix = "src/f") {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i) + ".md");
  return out;
}

TEST_F(GuardrailVerifyTest, BranchAndScopeLocks) {
  auto main = request("main");
  main.modified_paths = paths(50);
  main.allowed_scope_prefixes = {"nowhere/"};
  auto blocked = verify(main);
  EXPECT_FALSE(blocked.passed);
  EXPECT_EQ(blocked.scope_lock, std::nullopt);
  EXPECT_EQ(blocked.violations, std::vector<std::string>{"Protected branch edit blocked: 'main'"});

  const std::vector<std::tuple<std::string, std::size_t, std::optional<std::string>>> cases = {
      {"bugfix/b-3", 20, std::nullopt},
      {"bugfix/b-3", 21, "SCOPE_LOCK_VIOLATION (strict): bugfix touched 21 files (max 20)"},
      {"hotfix/h-1", 5, std::nullopt},
      {"hotfix/h-1", 6, "SCOPE_LOCK_VIOLATION (emergency_minimal): hotfix touched 6 files (max 5)"},
      {"feature/f-1", 500, std::nullopt},
  };
  for (const auto& [branch, n, violation] : cases) {
    auto r = request(branch);
    r.modified_paths = paths(n);
    const auto result = verify(r);
    EXPECT_EQ(result.violations.empty() ? std::nullopt
                                        : std::optional<std::string>(result.violations.front()),
              violation)
        << branch << " " << n;
  }

  auto scoped = request("feature/f-1");
  scoped.modified_paths = {"src2/a.rs", "docs/a.md", "src\\lib.rs"};
  scoped.allowed_scope_prefixes = {"src"};
  EXPECT_EQ(verify(scoped).violations,
            std::vector<std::string>{
                "SCOPE_LOCK_VIOLATION: 'docs/a.md' is outside allowed scope prefixes"});
  scoped.allowed_scope_prefixes = {""};
  EXPECT_TRUE(verify(scoped).passed);
}

TEST_F(GuardrailVerifyTest, PathChecks) {
  const auto& sample = test_samples::kSecretSamples[0];
  std::string small(sample.text);
  small.resize(1024, ' ');
  std::string large(sample.text);
  large.resize(600 * 1024, ' ');
  repo.write("small.txt", small);
  repo.write("large.txt", large);

  auto r = request("feature/f-1");
  r.modified_paths = {
      "../outside.txt",  ".env",      ".git/config", "api\\schema.json", "api/schema.json.bak",
      "API/schema.json", "small.txt", "large.txt"};
  r.contract_paths = {"api/schema.json"};
  const auto result = verify(r);
  EXPECT_EQ(result.violations,
            (std::vector<std::string>{
                "Path containment violation: '../outside.txt'",
                "PROTECTED_PATH_BLOCKED: '.env'",
                "PROTECTED_PATH_BLOCKED: '.git/config'",
                "CONTRACT_FREEZE_VIOLATION: 'api\\schema.json' is frozen",
                "SECRET_OR_PII_DETECTED in 'small.txt': [" + std::string(sample.kind) + "]",
            }));
  EXPECT_TRUE(result.secrets_detected);

  // With no paths named, every file git reports as changed is a candidate.
  repo.write(".env", "X=1");
  repo.git({"add", "-f", ".env"});
  repo.write("README.md", "changed\n");
  auto from_git = verify(request("feature/f-1"));
  EXPECT_EQ(from_git.violations, std::vector<std::string>{"PROTECTED_PATH_BLOCKED: '.env'"});
}

TEST_F(GuardrailVerifyTest, TestIntegrityAndCharacterization) {
  auto r = request("feature/f-1");
  r.diff_text = "+++ b/tests/a.rs\n+    #[ignore]\n";
  auto flagged = verify(r);
  EXPECT_TRUE(flagged.anti_cheat_triggered);
  EXPECT_EQ(flagged.violations,
            std::vector<std::string>{
                "IMMUTABLE_TEST_ASSERTION_VIOLATION: test skip/ignore marker added (tests/a.rs)"});
  r.allow_test_mutation = true;
  auto approved = verify(r);
  EXPECT_TRUE(approved.passed);
  EXPECT_FALSE(approved.anti_cheat_triggered);
  EXPECT_EQ(approved.warnings.front(),
            "Approved test mutation override active: IMMUTABLE_TEST_ASSERTION_VIOLATION: test "
            "skip/ignore marker added (tests/a.rs)");

  // The diff comes from git when none is given.
  repo.write("tests/b.rs", "#[test]\nfn test_b() { assert!(ok()); }\n");
  repo.commit("tests");
  repo.write("tests/b.rs", "");
  auto from_git = request("feature/f-1");
  from_git.diff_text.reset();
  from_git.modified_paths = {"tests/b.rs"};
  EXPECT_TRUE(verify(from_git).anti_cheat_triggered);

  // An empty baseline on a bugfix branch asks for a characterization test.
  save_baseline("bugfix/b-1", "{}");
  auto bugfix = request("bugfix/b-1");
  bugfix.modified_paths = {"src/lib.rs"};
  const std::string needed =
      "CHARACTERIZATION_TEST_REQUIRED: add regression/characterization test for untested source "
      "changes";
  EXPECT_EQ(verify(bugfix).violations, std::vector<std::string>{needed});
  bugfix.diff_text = "+fn test_new() {}\n";
  EXPECT_TRUE(verify(bugfix).passed);
}

TEST_F(GuardrailVerifyTest, RepositoryConfiguredDiffProgramsAreNotRun) {
  const auto marker = repo.root().parent_path() / (repo.root().filename().string() + "-ran");
  const auto script = repo.root() / "ext.sh";
  repo.write("ext.sh", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  repo.git({"config", "diff.external", script.string()});
  repo.write("README.md", "changed\n");
  auto r = request("feature/f-1");
  r.diff_text.reset();
  verify(r);
  EXPECT_FALSE(std::filesystem::exists(marker));
  std::filesystem::remove(marker);
}

TEST_F(GuardrailVerifyTest, VerifyAndItsGitCheckCommandsRunNoProgramOfTheRepository) {
  TempDir outside;
  zorv::testing::ScopedEnv secret(zorv::testing::kFakeSecretVariable,
                                  zorv::testing::kFakeSecretValue);
  repo.write(".gitattributes", "*.txt filter=trap diff=trap\n*.dat filter=we=ird.name\n");
  repo.write("a.txt", "one\n");
  repo.write("b.dat", "one\n");
  repo.commit("attributes");
  zorv::testing::RepositoryTraps traps(repo.root() / ".git", outside.path());
  repo.write("a.txt", "two\n");
  repo.write("b.dat", "two\n");

  auto r = request("feature/f-1");
  r.diff_text.reset();
  r.execute_command = true;
  const std::vector<std::vector<std::string>> commands = {
      {"git", "status"},
      {"git", "status", "-v"},
      {"git", "diff"},
      {"git", "diff", "--textconv"},
      {"git", "show", "HEAD"},
      {"git", "show", "--textconv", "HEAD:a.txt"},
      {"git", "log", "-p"},
      {"git", "blame", "a.txt"},
      {"git", "cat-file", "--textconv", "HEAD:a.txt"},
      {"git", "cat-file", "--filters", "HEAD:a.txt"},
      {"git", "describe", "--always", "--dirty"},
  };
  for (const auto& argv : commands) {
    r.command_argv = argv;
    auto result = verify(r);
    ASSERT_TRUE(result.command_output) << argv.back();
  }
  r.command_argv = {"git", "diff"};
  auto diff = verify(r);
  EXPECT_EQ(diff.command_output->exit_code, 0) << diff.command_output->stderr_text;
  EXPECT_NE(diff.command_output->stdout_text.find("+two"), std::string::npos);
  EXPECT_EQ(traps.fired(), std::vector<std::string>{});
}

TEST_F(GuardrailVerifyTest, RegressionsAgainstTheBaseline) {
  auto none = verify(request("feature/f-1"));
  EXPECT_EQ(none.warnings, std::vector<std::string>{
                               "No baseline_snapshots record found for regression comparison"});

  save_baseline("feature/f-1", R"({"passed_tests":["a","b"],"total_passed":2,"total_failed":0})");
  auto r = request("feature/f-1");
  r.current_test_summary = TestSummary{{"a"}, {"b"}, 1, 1};
  auto named = verify(r);
  EXPECT_TRUE(named.regression_detected);
  EXPECT_EQ(named.violations, std::vector<std::string>{"PASS_TO_FAIL_REGRESSION: b"});
  EXPECT_TRUE(named.warnings.empty());

  save_baseline("feature/f-2", R"({"total_passed":10})");
  auto counts = request("feature/f-2");
  counts.current_test_summary = TestSummary{{}, {}, 9, 0};
  EXPECT_EQ(verify(counts).violations,
            std::vector<std::string>{"PASS_TO_FAIL_REGRESSION: passed 9/0 vs baseline 10/0"});
  counts.current_test_summary = TestSummary{{}, {}, 10, 0};
  EXPECT_TRUE(verify(counts).passed);

  const auto log = [&] {
    auto path = telemetry::telemetry_log_path(home, repo.root()).value().path;
    std::ifstream in(path);
    return std::string{std::istreambuf_iterator<char>(in), {}};
  }();
  EXPECT_NE(log.find("\"guardrail_verify\""), std::string::npos);
  EXPECT_NE(log.find("\"blocked\""), std::string::npos);
}

TEST_F(GuardrailVerifyTest, CheckCommand) {
  auto refused = request("feature/f-1");
  refused.command_argv = {"bash", "-c", "ls"};
  refused.execute_command = true;
  auto bash = verify(refused);
  EXPECT_EQ(bash.violations, std::vector<std::string>{"COMMAND_NOT_ALLOWED: 'bash -c ls'"});
  EXPECT_EQ(bash.command_output, std::nullopt);

  allow({"printf", "false", "git"});
  auto not_run = request("feature/f-1");
  not_run.command_argv = {"false"};
  EXPECT_EQ(verify(not_run).command_output, std::nullopt);

  save_baseline("feature/f-1", R"({"passed_tests":["a::x","a::y"],"total_passed":2})");
  auto run = request("feature/f-1");
  run.command_argv = {"printf", "test a::x ... ok\\ntest a::y ... FAILED\\n"};
  run.execute_command = true;
  auto ran = verify(run);
  ASSERT_TRUE(ran.command_output);
  EXPECT_EQ(ran.command_output->exit_code, 0);
  EXPECT_EQ(ran.command_output->parsed_tests, (TestSummary{{"a::x"}, {"a::y"}, 1, 1}));
  EXPECT_EQ(ran.violations, std::vector<std::string>{"PASS_TO_FAIL_REGRESSION: a::y"});

  run.command_argv = {"false"};
  auto failed = verify(run);
  ASSERT_TRUE(failed.command_output);
  EXPECT_EQ(failed.violations, std::vector<std::string>{"COMMAND_FAILED (exit 1)"});
}

// The cwd of every process whose command line is exactly `argv`.
std::vector<std::filesystem::path> processes_running(const std::string& cmdline) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    if (text != cmdline) continue;
    std::error_code link_ec;
    out.push_back(std::filesystem::read_symlink(entry.path() / "cwd", link_ec));
  }
  return out;
}

TEST_F(GuardrailVerifyTest, CheckCommandTimesOutAndLeavesNothingRunning) {
  allow({"sleep"});
  auto r = request("feature/f-1");
  r.command_argv = {"sleep", "60"};
  r.execute_command = true;
  const auto started = std::chrono::steady_clock::now();
  auto result = run_guardrail_verify(home, router, r);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "Sandbox execution error: guardrail_verify command timed out after 30s");
  EXPECT_GE(waited, std::chrono::seconds(29));
  EXPECT_LT(waited, std::chrono::seconds(45));
  const std::string cmdline(
      "sleep\0"
      "60\0",
      9);
  for (const auto& cwd : processes_running(cmdline)) EXPECT_NE(cwd, repo.root());
}

}  // namespace
}  // namespace zorv::guardrails
