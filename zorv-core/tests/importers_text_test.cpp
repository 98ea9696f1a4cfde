// The importers' text steps: the noise filter, message cleaning and turn text, transcript
// line parsing, and the noise cleaning of the memory notes on disk.
#include <gtest/gtest.h>

#include <fstream>

#include "core/memory_text.hpp"
#include "importers/chat_text.hpp"
#include "importers/noise_filter.hpp"
#include "importers/transcripts.hpp"
#include "temp_dir.hpp"
#include "util/files.hpp"

namespace zorv::importers {
namespace {

namespace fs = std::filesystem;

std::string repeat(char c, std::size_t n) {
  return std::string(n, c);
}

TEST(NoiseFilter, JudgesSingleLines) {
  const std::string image_prefix = "data:image/png;base64,";
  struct Case {
    std::string line;
    bool noise;
  } cases[] = {
      {"", false},
      {"   ", false},
      {"uid=1_2 button \"OK\"", true},
      {"  uid=12_0", true},
      {"uid=12 button", false},
      {"uid=12 RootWebArea \"Page\"", true},
      {"uid=abc StaticText \"x\"", true},
      {"the RootWebArea of the page", false},
      {image_prefix + repeat('A', 241 - image_prefix.size()), true},
      {image_prefix + repeat('A', 240 - image_prefix.size()), false},
      {repeat('x', 2001), true},
      {repeat('x', 1000) + " " + repeat('x', 1000), false},
      {repeat('x', 2000), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_noise_line(c.line), c.noise) << c.line.substr(0, 40);
}

TEST(NoiseFilter, StripsSnapshotSections) {
  struct Case {
    std::string in;
    std::string out;
    std::uint64_t removed;
  } cases[] = {
      {"intro\n## LATEST PAGE SNAPSHOT\nuid=1 x\n  indented\n\nafter\n", "intro\nafter\n", 4},
      {"#### Latest page snapshot\nkeep\n", "#### Latest page snapshot\nkeep\n", 0},
      {"## Latest page snapshot:\nkeep\n", "## Latest page snapshot:\nkeep\n", 0},
      {"### Latest page snapshot\n  # Heading\nrest\n", "  # Heading\nrest\n", 1},
      {"## Latest page snapshot\n## Latest page snapshot\n  uid=2\n# page snapshot notes\n",
       "# page snapshot notes\n", 3},
      {"## Latest page snapshot\n  # about page snapshot\nx\n", "x\n", 2},
      {"uid=1_2 a\n", "\n", 1},
      {"", "", 0},
      {"a\n\n", "a\n", 0},
      {"a\r\nb\r", "a\nb\r", 0},
      // A memory block's heading and marker say whose it is: never noise, whatever they hold.
      {"## " + repeat('k', 2001) +
           "\n<!-- zorv-memory id=mem:k:1 agent=a visibility=private -->\n"
           "- **Recorded:** `T`\n\n" +
           repeat('x', 2001) + "\nrest\n",
       "## " + repeat('k', 2001) +
           "\n<!-- zorv-memory id=mem:k:1 agent=a visibility=private -->\n"
           "- **Recorded:** `T`\n\nrest\n",
       1},
      {"## Latest page snapshot\n- **Recorded:** `T`\n\nuid=1_2 a\n",
       "## Latest page snapshot\n- **Recorded:** `T`\n", 1},
  };
  for (const auto& c : cases) {
    const auto got = strip_page_snapshots(c.in);
    EXPECT_EQ(got.text, c.out) << c.in;
    EXPECT_EQ(got.lines_removed, c.removed) << c.in;
  }
}

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(NoiseFilter, CleansMemoryNotesAndReportsWhatItSaved) {
  testing::TempDir dir;
  core::HomeLayout home(dir.path());
  const std::string noisy =
      "# Decisions\r\n\r\nkeep this\r\n## Latest page snapshot\r\nuid=1_1 "
      "RootWebArea\r\n  StaticText\r\nafter\r\n";
  write(home.memory_dir() / "decisions.md", noisy);
  write(home.memory_dir() / "reflexes.md", "# Reflexes\n\nclean\n");
  write(home.domains_dir() / "a" / "b" / "c" / "deep.md", "x\nuid=3_4 y\n");
  write(home.domains_dir() / "UPPER.MD", "x\nuid=3_4 y\n");
  const auto report = clean_noisy_imports(home);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->files_scanned, 3U);
  EXPECT_EQ(report->files_cleaned, 2U);
  EXPECT_EQ(report->lines_removed, 4U);
  const auto cleaned = util::read_file(home.memory_dir() / "decisions.md");
  ASSERT_TRUE(cleaned);
  EXPECT_EQ(*cleaned, "# Decisions\n\nkeep this\nafter\n");
  EXPECT_EQ(report->bytes_saved,
            noisy.size() - cleaned->size() + std::string("uid=3_4 y\n").size());
  EXPECT_EQ(*util::read_file(home.domains_dir() / "UPPER.MD"), "x\nuid=3_4 y\n");
  EXPECT_EQ(*util::read_file(home.memory_dir() / "reflexes.md"), "# Reflexes\n\nclean\n");

  // Nothing left to clean: every existing file is read, none rewritten.
  const auto again = clean_noisy_imports(home);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (NoiseCleanReport{3, 0, 0, 0}));
  EXPECT_EQ(json::write_compact(noise_clean_report_to_json(*again)),
            R"({"files_scanned":3,"files_cleaned":0,"lines_removed":0,"bytes_saved":0})");
}

TEST(NoiseFilter, FailsOnANoteThatIsNotUtf8) {
  testing::TempDir dir;
  core::HomeLayout home(dir.path());
  write(home.memory_dir() / "bridges.md", "\xff\xfe bad");
  const auto report = clean_noisy_imports(home);
  ASSERT_FALSE(report);
  EXPECT_TRUE(report.error().message().starts_with("I/O error: ")) << report.error().message();
}

TEST(ChatText, CleansMessages) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Please fix it<ADDITIONAL_METADATA>cursor at line 3", "Please fix it"},
      {"<USER_REQUEST>\nFix the tests\n</USER_REQUEST>", "Fix the tests"},
      {"a\n```json\n```\n```python\nb", "a\n```\n```python\nb"},
      {"{\"tool\": 1}\n{\"functionCall\": 2}\n<call:x>\nkeep {\"tool\" inside",
       "keep {\"tool\" inside"},
      {"  spaced  \r\n\r\n  out ", "spaced\nout"},
      {"key AKIAIOSFODNN7EXAMPLE here", "key [REDACTED] here"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_additional_metadata(c.in), c.out) << c.in;
}

TEST(ChatText, ClipsToTokenBudget) {
  // 720 characters, one word: 180 tokens exactly, kept with its line breaks.
  const std::string exact = repeat('a', 359) + "\n" + repeat('b', 360);
  ASSERT_EQ(core::estimate_tokens(exact), 180U);
  EXPECT_EQ(clip_to_token_budget(exact, 180), exact);
  const std::string over = "one\ntwo  " + repeat('c', 720);
  EXPECT_EQ(clip_to_token_budget(over, 180), "one two");
  EXPECT_EQ(clip_to_token_budget(repeat('z', 800), 180), "");
  std::string words;
  for (int i = 0; i < 1000; ++i) words += "word" + std::to_string(i) + " ";
  const auto clipped = clip_to_token_budget(words, 180);
  EXPECT_LE(core::estimate_tokens(clipped), 180U);
  EXPECT_GE(core::estimate_tokens(clipped), 175U);
  EXPECT_TRUE(clipped.starts_with("word0 word1 "));
}

TEST(ChatText, FormatsTurns) {
  EXPECT_EQ(format_chat_turn("", "answer"), "Assistant: answer");
  EXPECT_EQ(format_chat_turn("question", "answer"), "User: question\nAssistant: answer");
  EXPECT_EQ(format_chat_turn("question", ""), "User: question");
  std::string long_text;
  for (int i = 0; i < 1000; ++i) long_text += "lorem ";
  EXPECT_LE(core::estimate_tokens(format_chat_turn(long_text, long_text)), 450U);
}

TEST(TranscriptLines, ParsesRolesContentAndTimestamps) {
  struct Case {
    std::string line;
    std::optional<std::string> role;
    std::string text;
    std::optional<std::string> ts;
  } cases[] = {
      {R"({"type":"user","message":{"role":"user","content":[{"text":"Fix the build"},)"
       R"({"type":"tool_use","input":{"a":1}}]},"timestamp":"t1"})",
       "user", "Fix the build", "t1"},
      {R"({"role":"model","parts":[{"text":"Done."},{"text":"Next?"}]})", "assistant",
       "Done.\nNext?", std::nullopt},
      {R"({"type":"PLANNER_RESPONSE","content":"planned work"})", "assistant", "planned work",
       std::nullopt},
      {R"({"type":"USER_INPUT","content":"hello there"})", "user", "hello there", std::nullopt},
      {R"({"author":"end_user","text":"superuser text"})", "user", "superuser text", std::nullopt},
      {R"({"role":"System","content":"you are"})", std::nullopt, "", std::nullopt},
      {R"({"type":"checkpoint","role":"user","content":"saved state"})", std::nullopt, "",
       std::nullopt},
      {R"({"role":"user","content":null,"text":"ignored text"})", std::nullopt, "", std::nullopt},
      {R"({"role":"user","content":"ok"})", std::nullopt, "", std::nullopt},
      {R"({"role":"user","content":"okay"})", "user", "okay", std::nullopt},
      {R"({"role":"user","content":"numeric ts","timestamp":5,"created_at":"c"})", "user",
       "numeric ts", std::nullopt},
      {R"({"role":"user","content":{"text":{"content":"nested text"}},"created_at":"c"})", "user",
       "nested text", "c"},
      {R"({"role":3,"author":"user","content":"role not a string"})", std::nullopt, "",
       std::nullopt},
      {R"(["user","content"])", std::nullopt, "", std::nullopt},
      {R"("a bare string")", std::nullopt, "", std::nullopt},
      {R"({"role":"user","content":"x"} trailing)", std::nullopt, "", std::nullopt},
      // Codex rollout records: only a response item's message is a turn.
      {R"({"timestamp":"t2","type":"response_item","payload":{"type":"message","role":"user",)"
       R"("content":[{"type":"input_text","text":"Why is CI red?"}]}})",
       "user", "Why is CI red?", "t2"},
      {R"({"timestamp":"t3","type":"response_item","payload":{"type":"message",)"
       R"("role":"assistant","content":[{"type":"output_text","text":"A flaky test."}]}})",
       "assistant", "A flaky test.", "t3"},
      {R"({"timestamp":"t4","type":"response_item","payload":{"type":"message","role":"user",)"
       R"("content":[{"type":"input_text","text":"<environment_context>\n  <cwd>/p</cwd>"}]}})",
       std::nullopt, "", std::nullopt},
      {R"({"timestamp":"t5","type":"event_msg","payload":{"type":"user_message",)"
       R"("message":"Why is CI red?"}})",
       std::nullopt, "", std::nullopt},
      {R"({"timestamp":"t6","type":"response_item","payload":{"type":"reasoning",)"
       R"("summary":[{"type":"summary_text","text":"thinking it over"}]}})",
       std::nullopt, "", std::nullopt},
      {R"({"timestamp":"t7","type":"session_meta","payload":{"id":"s","cwd":"/p",)"
       R"("originator":"codex_cli_rs","source":"user"}})",
       std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_transcript_line(c.line);
    ASSERT_EQ(got.has_value(), c.role.has_value()) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->role, *c.role) << c.line;
    EXPECT_EQ(got->text, c.text) << c.line;
    EXPECT_EQ(got->timestamp, c.ts) << c.line;
  }
}

TEST(TranscriptLines, ConversationIds) {
  EXPECT_EQ(transcript_conversation_id("/h/brain/c1/.system_generated/logs/transcript.jsonl"),
            "c1");
  EXPECT_EQ(transcript_conversation_id("/h/projects/p/s1.jsonl"), "s1");
  EXPECT_EQ(transcript_conversation_id("/h/a.b.jsonl"), "a.b");
  EXPECT_EQ(transcript_conversation_id("/h/dir/"), "session");
}

}  // namespace
}  // namespace zorv::importers
