/*
 * Checks the repository policy and the test-integrity scan, mostly through tables of inputs and
 * expected answers. The configuration tests write a policy file into a temporary project and load
 * it back, which covers defaults, required keys and error wording together. The branch and command
 * tests start from the default configuration and change a copy in memory. The integrity tests pass
 * in plain strings, such as runner output, paths and diffs, and compare exact results. Each test
 * builds its own state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "guardrails/branch_policy.hpp"
#include "guardrails/git_ops.hpp"
#include "guardrails/test_integrity.hpp"
#include "temp_dir.hpp"

namespace zorv::guardrails {
namespace {

using zorv::testing::TempDir;

// The stream is a temporary, so the text is flushed and the file closed when the statement ends,
// before a loader reads it. Opening truncates, so a later call in the same test replaces the
// earlier text.
void write_config(const TempDir& dir, const std::string& text) {
  std::filesystem::create_directories(dir.path() / ".zorv");
  std::ofstream(dir.path() / ".zorv" / "config.json") << text;
}

// Leaves out the branch templates and the namespace and carries an unknown key, `extra`. Loading
// it shows that the first two are optional and that the third is tolerated.
constexpr const char* kRequiredOnly =
    R"({"protected_branches":["main"],"default_base":"main","integration_base":"dev",)"
    R"("command_allowlist":["cargo"],"protected_paths":[".env"],"extra":{"x":1}})";

TEST(RepoPolicy, LoadsDefaultsRequiredKeysAndRefusesBrokenFiles) {
  TempDir dir;
  // No file has been written yet. A missing file is a success that holds the defaults, not an
  // error.
  auto missing = load_repo_config(dir.path());
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, default_repo_config());
  EXPECT_TRUE(missing->namespace_.empty());

  write_config(dir, kRequiredOnly);
  auto loaded = load_repo_config(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->integration_base, "dev");
  // The fallback works key by key: the integration base above comes from the file, the templates
  // from the defaults.
  EXPECT_EQ(loaded->branch_templates, default_branch_templates());

  // The second text lacks required keys as well, yet the duplicate is what gets reported. The
  // third has every required key, but its templates object is incomplete: templates may be left
  // out as a whole, not in part.
  const std::pair<std::string, std::string> broken[] = {
      {"{}", "missing field `protected_branches`"},
      {R"({"default_base":"a","default_base":"b"})", "duplicate field `default_base`"},
      {R"({"protected_branches":[],"default_base":"m","integration_base":"m",)"
       R"("branch_templates":{"feature":"f","bugfix":"b"},"command_allowlist":[],)"
       R"("protected_paths":[]})",
       "missing field `hotfix`"},
  };
  for (const auto& [text, message] : broken) {
    write_config(dir, text);
    auto r = load_repo_config(dir.path());
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Json);
    // Only a fragment is compared, so the message may carry more text around it.
    EXPECT_NE(r.error().message().find(message), std::string::npos) << r.error().message();
  }
}

TEST(RepoPolicy, SaveWritesPrettyFieldOrderAndReadsBack) {
  TempDir dir;
  auto config = default_repo_config();
  // Differs from the empty default, so a save that dropped this field would fail the comparison at
  // the end.
  config.namespace_ = "alice/";
  auto path = save_repo_config(config, dir.path());
  ASSERT_TRUE(path);
  std::ifstream in(*path);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  // Pins the bytes people see in their own diffs: two-space indent, `protected_branches` first, a
  // newline at the end.
  EXPECT_TRUE(text.starts_with("{\n  \"protected_branches\": [\n    \"main\",")) << text;
  EXPECT_TRUE(text.ends_with("}\n"));
  auto back = load_repo_config(dir.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, config);
}

// The project's policy file and the loop's handoff file go only into the project's own
// `.zorv` as a real folder: one that links elsewhere, out of the project or even into it, is
// refused and nothing is written where it leads.
TEST(RepoPolicy, ProjectFilesAreNeverWrittenThroughALinkedFolder) {
  // Both calls are reduced to whether they succeeded, so that one loop can drive them.
  const std::pair<const char*, std::function<bool(const std::filesystem::path&)>> writers[] = {
      {"config.json",
       [](const std::filesystem::path& root) {
         return save_repo_config(default_repo_config(), root).has_value();
       }},
      {"HANDOFF.md",
       [](const std::filesystem::path& root) {
         return write_handoff_file(root, "# handoff\n").has_value();
       }},
  };
  for (const auto& [name, write] : writers) {
    for (const bool inside : {true, false}) {
      SCOPED_TRACE(std::string(name) + (inside ? " via a link inside" : " via a link outside"));
      TempDir dir;
      const auto root = dir.path() / "project";
      const auto target = inside ? root / "sub" : dir.path() / "elsewhere";
      std::filesystem::create_directories(root);
      // The target exists and is empty, so the link resolves. The refusal therefore cannot come
      // from a dangling link, and a partly written file would show up in the emptiness check.
      std::filesystem::create_directories(target);
      std::filesystem::create_directory_symlink(target, root / ".zorv");
      EXPECT_FALSE(write(root));
      EXPECT_TRUE(std::filesystem::is_empty(target));
    }
  }
}

TEST(RepoPolicy, ProtectedBranchesTemplatesAndNames) {
  const auto config = default_repo_config();
  // `main` has to match as a whole name and in the same case, while `release/` works as a prefix:
  // `release/2.0` is protected, plain `release` is not.
  for (const char* name : {"main", "release/2.0", "release/"}) {
    EXPECT_TRUE(is_protected_branch(config, name)) << name;
  }
  for (const char* name : {"mainline", "Main", "release"}) {
    EXPECT_FALSE(is_protected_branch(config, name)) << name;
  }
  EXPECT_EQ(guard_protected_branch(config, "feature/f-7").value(), BranchIntent::Feature);
  EXPECT_EQ(guard_protected_branch(config, "hotfix/h-٣").value(), BranchIntent::Hotfix)
      << "Unicode digits match the template";
  // The template must cover the whole name: at least one digit after `f-` and nothing behind it.
  for (const char* name : {"feature/f-", "feature/f-7-fix"}) {
    auto r = guard_protected_branch(config, name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidBranchName);
  }
  // This name fits no template either, but the protected check answers first.
  auto master = guard_protected_branch(config, "master");
  ASSERT_FALSE(master);
  EXPECT_EQ(master.error().message(), "Protected branch edit blocked: 'master'");

  // The highest matching number plus one, compared as numbers: 2 and 10 give 11. The name without
  // digits, the bugfix name and the number too large for 64 bits are passed over.
  EXPECT_EQ(next_branch_name(config, BranchIntent::Feature,
                             {"feature/f-2", "feature/f-10", "feature/f-x", "bugfix/b-40",
                              "feature/f-99999999999999999999999"})
                .value(),
            "feature/f-11");
  auto spaced = config;
  // The dot and the plus must be taken literally. Were the dot a wildcard, `aXb+/feature/f-9`
  // would count and the answer would be 10 instead of 5.
  spaced.namespace_ = "a.b+/";
  EXPECT_EQ(
      next_branch_name(spaced, BranchIntent::Feature, {"a.b+/feature/f-4", "aXb+/feature/f-9"})
          .value(),
      "a.b+/feature/f-5");
  // Case and surrounding blanks are ignored, but the rest must be exactly one known word.
  EXPECT_EQ(parse_branch_intent(" BugFix "), BranchIntent::Bugfix);
  EXPECT_EQ(parse_branch_intent(" Hotfix\t"), BranchIntent::Hotfix);
  for (const char* word : {"", "  ", "hot-fix", "features", "feature branch", "fix"}) {
    EXPECT_EQ(parse_branch_intent(std::string(word)), std::nullopt) << word;
  }
  EXPECT_EQ(parse_branch_intent(std::nullopt), std::nullopt);
}

TEST(RepoPolicy, CommandAllowList) {
  // Both names are listed on purpose: `bash` stays refused even then, and `npx` is accepted or
  // refused by its arguments alone.
  auto config = default_repo_config();
  config.command_allowlist.push_back("bash");
  config.command_allowlist.push_back("npx");
  // The program must equal a listed name exactly, without path or drive, and shell characters in
  // an argument refuse the whole command. For git the subcommand must come first, and `branch`
  // passes only in its listing forms. For npm, `--cal` is refused as a short form of `--call`
  // while `--ca` is not, and after `--` the options belong to the tool being run, so its `-c` is
  // accepted.
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{"cargo", "test"}, true},
      {{"./cargo", "test"}, false},
      {{"C:cargo"}, false},
      {{"cargo", "test;ls"}, false},
      {{"cargo", "$(x)"}, false},
      {{"npm", "run", "a>b"}, false},
      {{"Cargo", "test"}, false},
      {{"bash", "-c", "x"}, false},
      {{"BASH"}, false},
      {{}, false},
      {{"git", "status"}, true},
      {{"git", "log", "--oneline"}, true},
      {{"git", "branch", "-a"}, true},
      {{"git", "branch", "--list", "feat*"}, true},
      {{"git"}, false},
      {{"git", "push"}, false},
      {{"git", "-C", "other", "status"}, false},
      {{"git", "log", "-c"}, false},
      {{"git", "branch", "new-topic"}, false},
      {{"git", "branch", "-D", "x"}, false},
      {{"git", "diff", "--output=x"}, false},
      // npm hands the text of -c/--call to a shell.
      {{"npm", "exec", "-c", "ls"}, false},
      {{"npm", "-c", "ls", "exec"}, false},
      {{"npm", "x", "--call=ls"}, false},
      {{"npm", "exec", "--cal", "ls"}, false},
      {{"npm", "exec", "-yc", "ls"}, false},
      {{"npx", "-c", "ls"}, false},
      {{"npx", "--call", "ls"}, false},
      {{"npx", "jest"}, true},
      {{"npm", "exec", "--", "tsc", "-c", "x"}, true},
      {{"npm", "exec", "--ca", "x", "tsc"}, true},
      {{"npm", "test"}, true},
  };
  for (const auto& [argv, allowed] : cases) {
    std::string shown;
    for (const auto& a : argv) shown += a + " ";
    EXPECT_EQ(is_command_allowed(config, argv), allowed) << shown;
  }
}

TEST(TestIntegrity, ParsesRunnerOutputAndTellsPathsApart) {
  auto two = parse_cargo_test_output("running 2 tests\ntest a::x ... ok\ntest a::y ... FAILED\n");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->passed_tests, std::vector<std::string>{"a::x"});
  EXPECT_EQ(two->failed_tests, std::vector<std::string>{"a::y"});
  EXPECT_EQ(two->total_passed, 1u);
  EXPECT_EQ(two->total_failed, 1u);
  EXPECT_EQ(parse_cargo_test_output("  test a::z ... ok  \r\n")->passed_tests,
            std::vector<std::string>{"a::z"});
  // A repeated status word is stripped completely, so it does not end up in the test name.
  EXPECT_EQ(parse_cargo_test_output("x PASSED PASSED")->passed_tests,
            std::vector<std::string>{"x"});
  // Without a single passed or failed line there is no summary at all, rather than one with zero
  // counts. Ignored tests and the closing result line do not count as such lines.
  EXPECT_FALSE(parse_cargo_test_output("hello\nworld"));
  EXPECT_FALSE(parse_cargo_test_output(""));
  EXPECT_FALSE(parse_cargo_test_output("test a::b ... ignored\ntest result: ok. 3 passed"));

  // The match is broad: `contest` contains "test" and `inspect` contains "spec", so both count.
  // Backslashes and capitals make no difference.
  for (const char* p : {"src\\Tests\\A.rs", "tests/a.rs", "src/contest.rs", "src/inspect.rs",
                        "docs/spec-notes.md"}) {
    EXPECT_TRUE(is_test_path(p)) << p;
  }
  EXPECT_FALSE(is_test_path("src/main.rs"));
  for (const char* p : {"src/lib.rs", "SRC/App.TSX", "a.go"}) {
    EXPECT_TRUE(is_production_source_path(p)) << p;
  }
  for (const char* p : {"src/lib_test.rs", "README.md"}) {
    EXPECT_FALSE(is_production_source_path(p)) << p;
  }
  // Blanks inside the attribute are accepted. A commented-out definition is not one, and `testx`
  // lacks the underscore.
  EXPECT_TRUE(is_test_definition_line("# [ test ]"));
  EXPECT_TRUE(is_test_definition_line("fn test_x()"));
  EXPECT_TRUE(is_test_definition_line("test(\"adds\", () => {"));
  EXPECT_FALSE(is_test_definition_line("// fn test_x()"));
  EXPECT_FALSE(is_test_definition_line("fn testx()"));

  // The array form is positional and may stop early, leaving later fields at their defaults. Five
  // elements are too many, and a negative count is refused.
  auto summary = decode_test_summary(json::parse(R"([["a"],[],1])").value());
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->total_passed, 1u);
  EXPECT_FALSE(decode_test_summary(json::parse("[[],[],0,0,0]").value()));
  EXPECT_FALSE(decode_test_summary(json::parse(R"({"total_passed":-1})").value()));
  EXPECT_EQ(parse_test_summary_text("{}").value(), TestSummary{});
}

TEST(TestIntegrity, ScanFindings) {
  // Ends at the open parenthesis because each case adds the path, or `diff` when no file header
  // came before the line.
  const std::string skip = "IMMUTABLE_TEST_ASSERTION_VIOLATION: test skip/ignore marker added (";
  const std::string tautology =
      "IMMUTABLE_TEST_ASSERTION_VIOLATION: trivial/weakened tautology assertion added";
  const std::string deleted =
      "IMMUTABLE_TEST_ASSERTION_VIOLATION: test definition or #[test] attribute deleted without "
      "checkpoint approval";
  const std::string removed =
      "IMMUTABLE_TEST_ASSERTION_VIOLATION: assertions removed or weakened without checkpoint "
      "approval";
  // Arguments are split at the outer comma, so `f(a, b)` stays one operand, and empty operands are
  // no tautology. Removals are weighed against additions: one test replaced by another passes, as
  // does one assertion replaced by another. Any function removed from a test path counts, but not
  // one from `src/lib.rs`. A `/dev/null` header keeps the path seen before it.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"+++ b/tests/a.rs\n+    #[ignore]\n", skip + "tests/a.rs)"},
      {"+    #[ignore]\n", skip + "diff)"},
      {"+#[cfg_attr(ci, ignore)]\n", skip + "diff)"},
      {"+assert_eq!(x, x);\n", tautology},
      {"+assert_eq!(f(a, b), f(a, b), m);\n", tautology},
      {"+  assert!(true);\n", tautology},
      {"+expect(1).toBe(1)\n", tautology},
      {"+assert_eq!(x, y);\n", std::nullopt},
      {"+assert_eq!(, );\n", std::nullopt},
      {"+// assert!(true)\n", std::nullopt},
      {"-#[test]\n-fn test_a() {\n", deleted},
      {"-#[test]\n-fn test_a() {\n+#[test]\n+fn test_b() {\n", std::nullopt},
      {"+++ b/tests/a.rs\n-fn setup() {\n", deleted},
      {"+++ b/src/lib.rs\n-fn setup() {\n", std::nullopt},
      {"-    assert_eq!(a, 1);\n+    assert!(a > 0);\n", std::nullopt},
      {"-    assert_eq!(a, 1);\n", removed},
      {"+++ b/tests/a.rs\n--- a/x\n+++ /dev/null\n+#[ignore]\n", skip + "tests/a.rs)"},
  };
  for (const auto& [diff, finding] : cases) {
    EXPECT_EQ(scan_test_integrity(diff), finding) << diff;
  }
}

}  // namespace
}  // namespace zorv::guardrails
