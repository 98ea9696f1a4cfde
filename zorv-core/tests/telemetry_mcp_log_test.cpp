/*
 * Exercises the MCP log through its two stores, a JSON-lines file under the home folder and a ring
 * in memory. An append reaches both, a read uses the file while it exists and the ring once it is
 * gone, and a clear empties both. Several tests therefore delete the file on purpose to see what
 * the ring holds. The remaining tests pin the line format, the tolerance of the reader, the
 * filters, the JSON schema and the redaction of secrets.
 */
#include "mcp_log/mcp_log.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "secret_samples.hpp"
#include "telemetry_test_support.hpp"

namespace zorv::mcp_log {
namespace {

namespace fs = std::filesystem;
using test::read_lines;
using test::read_text;
using test::TempDir;

class McpLogTest : public ::testing::Test {
 protected:
  // The home folder is new for each test, so no log file can be left over. What the clear may
  // still have to empty is the ring, which the fixture holds no handle to.
  void SetUp() override { ASSERT_TRUE(clear_mcp_logs(home_)); }
  TempDir tmp_;
  // Built from tmp_, so it must stay declared after it: members are initialised in declaration
  // order.
  core::HomeLayout home_{tmp_.path() / "home"};
};

TEST_F(McpLogTest, FileIsCutToNewest500OnceItPasses750Lines) {
  // Exactly 750 lines is still within bounds and must not trigger a trim; the next append does.
  for (int i = 1; i <= 750; ++i) {
    ASSERT_TRUE(append_mcp_log(home_, McpLogLevel::Info, "GIT", "project_indexer",
                               "line " + std::to_string(i)));
  }
  EXPECT_EQ(read_lines(home_.mcp_log_path()).size(), 750u);
  // The trim replaces the file whole: a reader of the old one keeps it intact.
  const auto held = tmp_.path() / "held.jsonl";
  // A hard link names the same underlying file, so it keeps showing the old content after the log
  // path is pointed at a new file.
  fs::create_hard_link(home_.mcp_log_path(), held);
  ASSERT_TRUE(append_mcp_log(home_, McpLogLevel::Info, "GIT", std::nullopt, "line 751"));
  // The old file has 751 lines, so the new line is appended first and the trim follows. A trim
  // done in place would leave 500 here as well.
  EXPECT_EQ(read_lines(held).size(), 751u);
  const auto lines = read_lines(home_.mcp_log_path());
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_TRUE(read_text(home_.mcp_log_path()).ends_with("}\n"));
  EXPECT_EQ(parse_mcp_log_entry(lines.front())->message, "line 252");
  EXPECT_EQ(parse_mcp_log_entry(lines.back())->message, "line 751");
}

TEST_F(McpLogTest, ConcurrentAppendsDuringTrimsLoseNothingAndStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kEach = 120;  // 960 lines: at least one trim happens while others append
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by copy because the loop goes on changing it while earlier
    // threads run. The reference captures are fine since every thread is joined before the test
    // ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        (void)append_mcp_log(home_, McpLogLevel::Info, "CHAT", "chat_sync",
                             std::to_string(t) + ":" + std::to_string(i));
      }
    });
  }
  for (auto& th : threads) th.join();
  // The total does not depend on how the threads interleave, and 709 stays under the 750 limit, so
  // there is no second trim.
  const auto lines = read_lines(home_.mcp_log_path());
  // 960 appends: one trim at the 751st leaves 500, then 209 more.
  EXPECT_EQ(lines.size(), 709u);
  // Two writes mixed into one line would fail to parse here.
  for (const auto& line : lines) EXPECT_TRUE(parse_mcp_log_entry(line)) << line;
}

TEST_F(McpLogTest, ReadFiltersLevelsAndClampsTheLimit) {
  ASSERT_TRUE(append_mcp_log(home_, McpLogLevel::Info, "a", std::nullopt, "i1"));
  ASSERT_TRUE(append_mcp_log(home_, McpLogLevel::Warn, "a", std::nullopt, "w1"));
  ASSERT_TRUE(append_mcp_log(home_, McpLogLevel::Error, "a", std::nullopt, "e1"));
  ASSERT_TRUE(append_mcp_log(home_, McpLogLevel::Info, "a", std::nullopt, "i2"));
  // Returns the messages in the order read, oldest first. The result is dereferenced unchecked, so
  // the read must succeed.
  auto messages = [&](std::size_t limit, std::string_view filter) {
    std::vector<std::string> out;
    const auto entries = read_mcp_logs(home_, limit, filter);
    for (const auto& e : *entries) out.push_back(e.message);
    return out;
  };
  using V = std::vector<std::string>;
  // The filter is a minimum severity, trimmed and case-insensitive: "WARN" lets warnings and
  // errors through. "debug" is not a level of this log and filters nothing.
  EXPECT_EQ(messages(10, " WARN\t"), (V{"w1", "e1"}));
  EXPECT_EQ(messages(10, "error"), (V{"e1"}));
  EXPECT_EQ(messages(10, "debug"), (V{"i1", "w1", "e1", "i2"}));
  // A limit of 0 is raised to 1 and yields the newest entry. The limit counts from the newest end,
  // yet the result stays oldest first, as the limit of 2 in the next check shows.
  EXPECT_EQ(messages(0, "all"), (V{"i2"}));
  EXPECT_EQ(messages(2, ""), (V{"e1", "i2"}));
}

TEST_F(McpLogTest, ReaderSkipsBadLinesAndDefaultsOptionalKeys) {
  // No append has run yet, so the home folder has to be made before a file can be written into it.
  fs::create_directories(home_.root());
  ASSERT_TRUE(
      util::write_file_in_place(home_.mcp_log_path(),
                                "not json\n"
                                R"({"timestamp":"t","level":"info","component":"c"})"
                                "\n"
                                R"({"timestamp":"t","level":"loud","component":"c","message":"m"})"
                                "\n"
                                "\r\n"
                                R"({"timestamp":"t","level":"warn","component":"c","message":"ok"})"
                                "\r\n"));
  // Skipped without an error are the text that is not JSON, the record without a message, the
  // unknown level "loud" and the blank line. The survivor ends in "\r\n", so a carriage return
  // does no harm.
  auto entries = read_mcp_logs(home_, 500, "all");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].message, "ok");
  EXPECT_FALSE((*entries)[0].tool);
  EXPECT_TRUE((*entries)[0].detail.is_null());

  // Stored levels are case-sensitive, unlike the filter given to a read.
  auto bad =
      parse_mcp_log_entry(R"({"timestamp":"t","level":"Info","component":"c","message":"m"})");
  ASSERT_FALSE(bad);
  EXPECT_NE(
      bad.error().message().find("unknown variant `Info`, expected one of `info`, `warn`, `error`"),
      std::string::npos);
  // An ordinary nlohmann parse would let the last "message" win, so repeated keys need a check of
  // their own.
  auto dup = parse_mcp_log_entry(
      R"({"timestamp":"t","level":"info","component":"c","message":"m","message":"n"})");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message().find("duplicate field `message`"), std::string::npos);
  // A record may also be an array in field order; the trailing detail can be left out.
  EXPECT_TRUE(parse_mcp_log_entry(R"(["t","error","c",null,"m"])"));
}

TEST_F(McpLogTest, RingServesReadsWhenTheFileIsGone) {
  // The 501 messages run from "0" to "500". The ring holds 500, so "0" has dropped out by the time
  // it is read.
  for (int i = 0; i < 501; ++i) {
    ASSERT_TRUE(append_mcp_log(home_, McpLogLevel::Info, "x", std::nullopt, std::to_string(i)));
  }
  fs::remove(home_.mcp_log_path());
  auto entries = read_mcp_logs(home_, 10000, "all");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 500u);
  EXPECT_EQ(entries->front().message, "1");
  EXPECT_EQ(entries->back().message, "500");
}

TEST_F(McpLogTest, ClearLeavesAnEmptyFileAndAnEmptyRing) {
  ASSERT_TRUE(append_mcp_log(home_, McpLogLevel::Info, "x", std::nullopt, "m"));
  ASSERT_TRUE(clear_mcp_logs(home_));
  EXPECT_TRUE(fs::exists(home_.mcp_log_path()));
  EXPECT_EQ(fs::file_size(home_.mcp_log_path()), 0u);
  EXPECT_TRUE(read_mcp_logs(home_, 10, "all")->empty());
  // With the file present the read above says nothing about the ring. Deleting the file forces the
  // ring to answer, and the last clear then shows that a missing file is no error and is not
  // created.
  fs::remove(home_.mcp_log_path());
  EXPECT_TRUE(read_mcp_logs(home_, 10, "all")->empty());
  ASSERT_TRUE(clear_mcp_logs(home_));
  EXPECT_FALSE(fs::exists(home_.mcp_log_path()));
}

TEST_F(McpLogTest, QueryMatchesSourceAndTextButNotDetail) {
  ASSERT_TRUE(append_mcp_log(home_, McpLogLevel::Info, "GIT", "project_indexer",
                             "Indexed 2 repo(s), 10 file(s), 40 chunk(s)", {{"hardware_pct", 40}}));
  ASSERT_TRUE(append_mcp_log(home_, McpLogLevel::Info, "CHAT", "chat_sync",
                             "Ingested 3 cross-agent chat turn(s) from 1 file(s)",
                             {{"files_scanned", 1}}));
  auto components = [&](std::optional<std::string> source, std::optional<std::string> query) {
    std::vector<std::string> out;
    const auto entries = query_mcp_logs(home_, 50, "all", source, query);
    for (const auto& e : *entries) out.push_back(e.component);
    return out;
  };
  using V = std::vector<std::string>;
  // The source is trimmed, matched without regard to case, and may be part of the component or of
  // the tool: "sync" finds "chat_sync". "ALL" and an empty string switch the source filter off.
  EXPECT_EQ(components(" git ", std::nullopt), (V{"GIT"}));
  EXPECT_EQ(components("chat", std::nullopt), (V{"CHAT"}));
  EXPECT_EQ(components("sync", std::nullopt), (V{"CHAT"}));
  EXPECT_EQ(components("ALL", "INGESTED"), (V{"CHAT"}));
  EXPECT_EQ(components(std::nullopt, "indexer"), (V{"GIT"}));
  // The word occurs as a key in the first entry's detail, which the query does not search.
  EXPECT_EQ(components(std::nullopt, "hardware_pct"), V{});
  EXPECT_EQ(components("", ""), (V{"GIT", "CHAT"}));
}

TEST_F(McpLogTest, EncodingKeepsKeyOrderAndSortsDetail) {
  McpLogEntry e{"2025-01-01T00:00:00Z",
                McpLogLevel::Warn,
                "ui_bridge",
                "ui_click",
                "m",
                {{"latency_ms", 5}, {"error_code", "x"}}};
  EXPECT_EQ(encode_mcp_log_entry(e),
            R"({"timestamp":"2025-01-01T00:00:00Z","level":"warn","component":"ui_bridge",)"
            R"("tool":"ui_click","message":"m","detail":{"error_code":"x","latency_ms":5}})");
  // An absent tool is written as an explicit null, so the key stays in its place.
  e.tool.reset();
  EXPECT_EQ(mcp_log_entry_to_json(e).dump(),
            R"({"timestamp":"2025-01-01T00:00:00Z","level":"warn","component":"ui_bridge",)"
            R"("tool":null,"message":"m","detail":{"error_code":"x","latency_ms":5}})");
}

TEST(McpLogSchema, RequiredKeysDependOnDirection) {
  // Both calls below add their shared definitions to this one object, and the level enum must end
  // up in it once.
  nlohmann::json defs;
  const auto input = mcp_log_entry_schema(defs, false);
  const auto output = mcp_log_entry_schema(defs, true);
  // Input requires just the keys the parser cannot default; output lists all six, since tool and
  // detail are written even when null.
  EXPECT_EQ(input["required"], nlohmann::json({"timestamp", "level", "component", "message"}));
  EXPECT_EQ(output["required"].size(), 6u);
  EXPECT_EQ(input["properties"]["level"]["$ref"], "#/$defs/McpLogLevel");
  EXPECT_EQ(defs["McpLogLevel"]["enum"], nlohmann::json({"info", "warn", "error"}));
  EXPECT_EQ(defs.size(), 1u);
}

TEST_F(McpLogTest, SecretsNeverReachRingOrFile) {
  for (const auto& sample : test_samples::kSecretSamples) {
    // Each sample goes in through the tool, the message and a nested detail value. "plain" does
    // not look like a secret, so it has to be removed because of its key, "api-key".
    ASSERT_TRUE(append_mcp_log(home_, McpLogLevel::Warn, "ui_bridge", std::string(sample.text),
                               std::string(sample.text),
                               {{"nested", {std::string(sample.text)}}, {"api-key", "plain"}}));
  }
  // The file text must be taken before the file is deleted; the deletion then makes the read come
  // from the ring.
  const std::string file = read_text(home_.mcp_log_path());
  fs::remove(home_.mcp_log_path());
  const auto ring = read_mcp_logs(home_, 500, "all");
  ASSERT_TRUE(ring);
  std::string ring_text;
  for (const auto& e : *ring) ring_text += encode_mcp_log_entry(e) + "\n";
  for (const auto& sample : test_samples::kSecretSamples) {
    EXPECT_EQ(file.find(sample.secret), std::string::npos) << sample.kind;
    EXPECT_EQ(ring_text.find(sample.secret), std::string::npos) << sample.kind;
  }
  EXPECT_EQ(file.find("plain"), std::string::npos);
}

}  // namespace
}  // namespace zorv::mcp_log
