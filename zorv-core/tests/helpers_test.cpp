/*
 * Checks the core helpers for id and name rules, path containment, skill folders, memory text, the
 * activity clock and the child pid set. Pure text helpers run through tables of cases, with the
 * input or case name streamed into the failure message. The path tests share a fixture that builds
 * a real folder tree under a temporary directory, because following links needs an actual file
 * system. The activity and pid tests work on state that outlives a single call, so they set or
 * record a starting state and compare against it.
 */
#include "core/activity.hpp"
#include "core/child_pids.hpp"
#include "core/contained_path.hpp"
#include "core/ids.hpp"
#include "core/memory_text.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fmt/format.h>
#include <chrono>
#include "temp_dir.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;

using zorv::testing::TempDir;

TEST(Helpers, AgentIdRule) {
  // The length limit is tested on both sides: 64 characters pass and 65 fail. The table also shows
  // that '-' and '_' are allowed inside an id but not as its first character, and that capitals
  // and non-ASCII letters are rejected.
  const std::string max_len(64, 'a');
  const std::string too_long(65, 'a');
  struct Case {
    std::string id;
    bool ok;
  };
  const Case cases[] = {
      {"a", true},    {"7", true},       {"claude-code", true},  {"a1_b-2", true}, {max_len, true},
      {"", false},    {too_long, false}, {"-a", false},          {"_a", false},    {"Abc", false},
      {"a.b", false}, {"a b", false},    {"caf\xc3\xa9", false}, {"a/b", false},
  };
  for (const auto& c : cases) {
    const auto result = core::validate_agent_id(c.id);
    EXPECT_EQ(result.has_value(), c.ok) << c.id;
    if (!c.ok) {
      EXPECT_EQ(result.error(), CoreError::invalid_agent_id(c.id)) << c.id;
    }
  }
}

// A bad skill name is reported as a Config error with the full pattern in its text, so rewording
// that message breaks this test. The pattern allows one leading character plus up to 63 more, 64
// in total.
TEST(Helpers, SkillNameErrorIsConfig) {
  EXPECT_TRUE(core::validate_skill_name("my-skill").has_value());
  const auto result = core::validate_skill_name("my skill");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), CoreError::Kind::Config);
  EXPECT_EQ(result.error().message(),
            "Invalid configuration: Invalid skill name 'my skill': must match "
            "[a-z0-9][a-z0-9_-]{0,63}");
}

// Gives each test a fresh root folder with a sibling folder named outside, so a path that climbs
// out of the root can land on a folder that really exists. Results are compared with root_ as
// built, which requires the temporary path itself to contain no links.
class ContainedPath : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() / "root";
    outside_ = tmp_.path() / "outside";
    fs::create_directories(root_ / "a");
    fs::create_directories(outside_);
  }

  // The error must be of kind PathContainment and carry the root, so a plain Io failure does not
  // count as a refusal. The ASSERT leaves only this helper, so the calling test goes on to its
  // next candidate.
  void expect_escape(const fs::path& candidate) {
    const auto result = core::resolve_contained_path(root_, candidate);
    ASSERT_FALSE(result.has_value()) << candidate << " -> " << result.value_or("");
    EXPECT_EQ(result.error().kind(), CoreError::Kind::PathContainment) << candidate;
    EXPECT_EQ(result.error().root(), root_);
  }

  // name0 -> name1 -> ... -> name<n-1> -> "end", none of which exists.
  void make_dangling_chain(const std::string& prefix, int n) {
    // Link targets are bare names, which resolve against the folder holding the link and so stay
    // inside the root. With prefix "s" and n = 3 this makes s0 -> s1, s1 -> s2 and s2 -> end.
    for (int i = 0; i < n; ++i) {
      const std::string target = i + 1 < n ? fmt::format("{}{}", prefix, i + 1) : "end";
      fs::create_symlink(target, root_ / fmt::format("{}{}", prefix, i));
    }
  }

  TempDir tmp_;
  fs::path root_;
  fs::path outside_;
};

TEST_F(ContainedPath, MissingNamesBelowTheDeepestFolderAreKept) {
  // Folder b does not exist, yet "b/.." still cancels out, leaving a/c.txt.
  EXPECT_EQ(core::resolve_contained_path(root_, "a/./b/../c.txt"), root_ / "a" / "c.txt");
  EXPECT_EQ(core::resolve_contained_path(root_, "new/deeper/file"),
            root_ / "new" / "deeper" / "file");
  EXPECT_EQ(core::resolve_contained_path(root_, "a"), root_ / "a");
  EXPECT_EQ(core::resolve_contained_path(root_, "."), root_);
  // An absolute candidate is accepted as long as it lies under the root.
  EXPECT_EQ(core::resolve_contained_path(root_, root_ / "a" / "x"), root_ / "a" / "x");
  // A root given through a link resolves to its canonical form.
  fs::create_symlink(root_, tmp_.path() / "root-link");
  EXPECT_EQ(core::resolve_contained_path(tmp_.path() / "root-link", "a"), root_ / "a");
}

TEST_F(ContainedPath, EscapesAreRefused) {
  expect_escape("..");
  expect_escape("../outside/x");
  // The first ".." only undoes "a" and returns to the root; the second one leaves it.
  expect_escape("a/../../outside");
  expect_escape(outside_ / "x");
  expect_escape("/etc/passwd");
}

TEST_F(ContainedPath, LinksAreFollowedInsideAndRefusedOutside) {
  fs::create_symlink(root_ / "a", root_ / "in");
  fs::create_symlink(outside_, root_ / "out");
  // The target is missing, so refusal cannot depend on the link's destination existing.
  fs::create_symlink("../outside/missing", root_ / "dangling-out");
  EXPECT_EQ(core::resolve_contained_path(root_, "in/new.txt"), root_ / "a" / "new.txt");
  EXPECT_EQ(core::resolve_contained_path(root_, "in"), root_ / "a");
  expect_escape("out");
  expect_escape("out/file.txt");
  expect_escape("a/../out/x");
  expect_escape("dangling-out");
  expect_escape("dangling-out/below");
  // The same given as absolute paths under the root, which are walked from the root on.
  EXPECT_EQ(core::resolve_contained_path(root_, root_ / "in" / "new.txt"), root_ / "a" / "new.txt");
  expect_escape(root_ / "out" / "file.txt");
  expect_escape(root_ / "a" / ".." / ".." / "outside");
  // A root already canonical, as a caller resolving many paths under one root passes it.
  EXPECT_EQ(core::resolve_contained_path_below(root_, "in/new.txt"), root_ / "a" / "new.txt");
  EXPECT_FALSE(core::resolve_contained_path_below(root_, "out/file.txt").has_value());
}

TEST_F(ContainedPath, DanglingChainsUpToSixteenLinksResolve) {
  // Sixteen links, s0 to s15, are the longest chain accepted. The second chain has one more and
  // uses another prefix so that both fit in the same root.
  make_dangling_chain("s", 16);
  EXPECT_EQ(core::resolve_contained_path(root_, "s0"), root_ / "end");
  make_dangling_chain("l", 17);
  expect_escape("l0");
}

TEST_F(ContainedPath, LinkLoopIsRefused) {
  fs::create_symlink("loop2", root_ / "loop1");
  fs::create_symlink("loop1", root_ / "loop2");
  // A loop has to end in the same PathContainment error as an escape, not in endless following or
  // an Io error.
  expect_escape("loop1/x");
}

TEST_F(ContainedPath, MissingRootIsAnIoError) {
  const auto result = core::resolve_contained_path(tmp_.path() / "nope", "a");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), CoreError::Kind::Io);
}

TEST(Helpers, SkillDirCreatesOnlyTheSkillsFolder) {
  TempDir tmp;
  const core::HomeLayout layout(tmp.path());
  EXPECT_EQ(core::skill_dir(layout, "refactor"), tmp.path() / "skills" / "refactor");
  EXPECT_TRUE(fs::is_directory(tmp.path() / "skills"));
  EXPECT_FALSE(fs::exists(tmp.path() / "skills" / "refactor"));
  // The name rule rejects "../x" first, hence Config rather than PathContainment.
  const auto bad = core::skill_dir(layout, "../x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), CoreError::Kind::Config);
}

TEST(Helpers, EstimateTokens) {
  struct Case {
    std::string text;
    std::uint64_t tokens;
  };
  // The expected counts fit the larger of characters / 4 and words * 1.3, rounded up. "abcdefghi"
  // gives 9 / 4 = 2.25, so 3, while ten single letters give 10 * 1.3 = 13. Characters are code
  // points, not bytes: nine two-byte letters still give 3.
  const Case cases[] = {
      {"", 0},
      {"hello world", 3},
      {"a b c d e f g h i j", 13},
      {"abcdefghi", 3},
      {"abcde", 2},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       3},  // 9 x U+00E9
      {"a\xe3\x80\x80"
       "b\xc2\xa0"
       "c",
       4},  // U+3000 and U+00A0 split words
      {"   \n\t ", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(core::estimate_tokens(c.text), c.tokens) << c.text;
}

TEST(Helpers, DedupeMemoryLines) {
  struct Case {
    std::string name;
    std::string input;
    std::string output;
  };
  // List items share one key whatever their marker, so "* a" and "1. a" both repeat "- a", while
  // plain text lines may repeat. Heading level is part of the key, which keeps "## Title" beside
  // "# Title". Blank runs shrink to one line, but a dropped duplicate between two blanks leaves
  // both standing.
  const Case cases[] = {
      {"headings and list items once", "# T\n\n- a\n- A\n* a\n1. a\ntext\ntext\n\n\n",
       "# T\n\n- a\ntext\ntext\n"},
      {"front matter kept apart", "---\ntitle: x\n---\n- item\n", "---\ntitle: x\n---\n\n- item\n"},
      {"unclosed front matter is all header", "---\n- a\n- a\n", "---\n- a\n- a\n"},
      {"empty text", "", "\n"},
      {"leading and repeated blanks", "\n\n a  \r\n\n\n\nb\n", " a\n\nb\n"},
      {"dropped duplicate ends a blank run", "- x\n\n- x\n\nend", "- x\n\n\nend\n"},
      {"heading keys ignore ASCII case only", "# Title\n# TITLE\n## Title\n",
       "# Title\n## Title\n"},
      {"empty list key keeps the line", "- - -\n- - -\n* -\n", "- - -\n- - -\n* -\n"},
      {"digits need a dot-space", "12. x\n12.x\n3) x\n12. X\n", "12. x\n12.x\n3) x\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::dedupe_memory_lines(c.input), c.output) << c.name;

  std::string many;
  std::string first495;
  for (int i = 0; i < 600; ++i) {
    many += fmt::format("line {}\n", i);
    if (i < 495) first495 += fmt::format("line {}\n", i);
  }
  // Output is cut after the first 495 lines; the later ones are dropped, not the earlier ones.
  EXPECT_EQ(core::dedupe_memory_lines(many), first495);
}

TEST(Helpers, RecordActivityStoresNowAndEndsManualSleep) {
  // Sleep is switched on first so that the final check proves record_activity cleared it.
  core::set_manual_sleep(true);
  const auto now =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  const std::uint64_t stored = core::record_activity();
  EXPECT_GE(stored, now);
  // The clock was read before the call, so the stored value can be slightly later; five seconds
  // leave room for a slow run.
  EXPECT_LE(stored, now + 5);
  EXPECT_EQ(core::last_agent_activity(), stored);
  EXPECT_FALSE(core::manual_sleep());
}

TEST(Helpers, ChildPidSetHasNoDuplicates) {
  // Pids may already be tracked, so checks are relative to this snapshot. New pids are expected
  // after the existing ones, in the order they were added.
  const auto base = core::tracked_child_pids();
  core::track_child_pid(4242001);
  core::track_child_pid(4242002);
  core::track_child_pid(4242001);
  auto pids = core::tracked_child_pids();
  EXPECT_EQ(pids.size(), base.size() + 2);
  EXPECT_EQ(pids[base.size()], 4242001u);
  EXPECT_EQ(pids[base.size() + 1], 4242002u);
  // One untrack removes 4242001 although it was tracked twice, so the set keeps no count per pid.
  // This also restores the starting state for other tests.
  core::untrack_child_pid(4242001);
  core::untrack_child_pid(4242002);
  EXPECT_EQ(core::tracked_child_pids(), base);
}

}  // namespace
}  // namespace zorv
