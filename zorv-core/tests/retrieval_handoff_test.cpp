#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "retrieval/handoff.hpp"
#include "temp_dir.hpp"
#include "util/files.hpp"

namespace zorv::retrieval {
namespace {

namespace fs = std::filesystem;

// The capsule's services over a fixed retrieval result; the requests it was asked are kept.
class HandoffTest : public ::testing::Test {
 protected:
  HandoffServices services() {
    HandoffServices s;
    s.retrieve = [this](const CtxRetrieveRequest& r) -> Result<CtxRetrieveResult> {
      requests.push_back(r);
      if (failure) return std::unexpected(*failure);
      return result;
    };
    s.sanitize_untrusted_text = sanitize;
    return s;
  }
  Result<HandoffCapsule> build(const std::optional<fs::path>& root,
                               const std::optional<std::string>& note = std::nullopt) {
    return build_handoff_capsule(services(), "codex", "claude-code", root, note);
  }

  testing::TempDir dir_;
  CtxRetrieveResult result;
  std::optional<CoreError> failure;
  std::function<std::string(std::string_view)> sanitize;
  std::vector<CtxRetrieveRequest> requests;
};

TEST_F(HandoffTest, TheCapsuleCapsItsSectionsAndReplacesTheFileWhole) {
  result.active_branch = "feature/x";
  result.session_capsule = "\n  carry on  \n";
  result.do_not_rules = {"r1", "r2", "r3", "r4", "r5"};
  std::string long_snippet;
  for (int i = 0; i < 100; ++i) long_snippet += "é";
  long_snippet += "\nline two";
  for (int i = 0; i < 100; ++i) long_snippet += "x";
  for (int i = 0; i < 6; ++i) {
    CtxHit hit;
    hit.doc_path = "d" + std::to_string(i) + ".md";
    hit.snippet = i == 0 ? long_snippet : "s\r\nt";
    result.hits.push_back(hit);
  }
  sanitize = [](std::string_view t) { return "[clean]" + std::string(t); };
  const auto root = dir_.path() / "shop-api";
  fs::create_directories(root / ".zorv");
  ASSERT_TRUE(util::write_file_atomic(root / ".zorv" / "HANDOFF.md", "old"));

  auto capsule = build_handoff_capsule(services(), "codex", "Any Agent", root, "fix the login");
  ASSERT_TRUE(capsule) << capsule.error().message();
  const std::string& md = capsule->handoff_markdown;
  std::string cut;
  for (int i = 0; i < 100; ++i) cut += "é";
  cut += " line two" + std::string(51, 'x');
  EXPECT_EQ(md.substr(0, md.find('\n') + 1), "# Zorv Handoff Capsule (codex -> Any Agent)\n");
  EXPECT_NE(md.find("- **Project:** `shop-api` (branch `feature/x`)\n"), std::string::npos);
  EXPECT_NE(md.find("- **Focus Note:** [clean]fix the login\n"), std::string::npos);
  EXPECT_NE(md.find("\n## Continuity Capsule\ncarry on\n"), std::string::npos);
  EXPECT_NE(md.find("\n## Active Guardrails\n- r1\n- r2\n- r3\n\n## Recent Context Anchors\n"),
            std::string::npos);
  EXPECT_EQ(md.find("r4"), std::string::npos);
  EXPECT_NE(md.find("- `d0.md`: " + cut + "\n"), std::string::npos) << md;
  EXPECT_NE(md.find("- `d2.md`: s\r t\n"), std::string::npos);
  EXPECT_EQ(md.find("d3.md"), std::string::npos);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "fix the login");
  EXPECT_EQ(requests[0].agent_id, "codex");
  EXPECT_EQ(requests[0].project_root, root);
  EXPECT_EQ(capsule->project_name, "shop-api");
  EXPECT_EQ(capsule->branch, "feature/x");
  EXPECT_EQ(capsule->handoff_file_path, (root / ".zorv" / "HANDOFF.md").string());
  EXPECT_EQ(*util::read_file(root / ".zorv" / "HANDOFF.md"), md);
}

TEST_F(HandoffTest, TheFileIsWrittenOnlyInsideAnExistingAbsoluteRoot) {
  const fs::path base = dir_.path();
  fs::create_directories(base / "outside");
  ASSERT_TRUE(util::write_file_atomic(base / "victim.txt", "keep"));
  // A `.zorv` that links out of the project.
  fs::create_directories(base / "linked");
  fs::create_directory_symlink(base / "outside", base / "linked" / ".zorv");
  // A `.zorv` that is a file where the folder should be.
  fs::create_directories(base / "locked");
  ASSERT_TRUE(util::write_file_atomic(base / "locked" / ".zorv", "a file"));
  // A HANDOFF.md that links to another file.
  fs::create_directories(base / "filelink" / ".zorv");
  fs::create_symlink(base / "victim.txt", base / "filelink" / ".zorv" / "HANDOFF.md");
  const fs::path relative = "zorv-handoff-relative-" + std::to_string(::getpid());

  for (const fs::path& root :
       {relative, base / "missing" / "deeper", base / "linked", base / "locked"}) {
    auto capsule = build(root);
    ASSERT_TRUE(capsule) << root;
    EXPECT_FALSE(capsule->handoff_file_path) << root;
    EXPECT_EQ(capsule->project_name, root.filename().string());
  }
  EXPECT_FALSE(fs::exists(relative));
  EXPECT_FALSE(fs::exists(base / "missing"));
  EXPECT_TRUE(fs::is_empty(base / "outside"));

  // The link itself is replaced; the file it pointed at keeps its bytes.
  auto capsule = build(base / "filelink");
  ASSERT_TRUE(capsule);
  const auto file = base / "filelink" / ".zorv" / "HANDOFF.md";
  EXPECT_EQ(capsule->handoff_file_path, file.string());
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(*util::read_file(file), capsule->handoff_markdown);
  EXPECT_EQ(*util::read_file(base / "victim.txt"), "keep");
}

TEST_F(HandoffTest, AFailedRetrievalIsTheAnswerAndWritesNothing) {
  failure = CoreError::invalid_agent_id("Bad");
  const auto root = dir_.path() / "project";
  fs::create_directories(root);
  auto capsule = build(root, "note");
  ASSERT_FALSE(capsule);
  EXPECT_EQ(capsule.error().message(), failure->message());
  EXPECT_FALSE(fs::exists(root / ".zorv"));
}

}  // namespace
}  // namespace zorv::retrieval
