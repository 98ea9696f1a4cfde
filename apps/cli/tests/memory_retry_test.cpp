// The stdio server killed in the middle of commits, and the agent's retries after it.

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli_test_support.hpp"
#include "core/memory_blocks.hpp"
#include "platform/process.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using zorv::cli::testing::program_request;
using zorv::cli::testing::read;
using zorv::cli::testing::StdioEnd;
using zorv::testing::TempDir;

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class MemoryRetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    user = dir.path() / "user";
    home = dir.path() / "home";
    fs::create_directories(user);
    ASSERT_EQ(run({ZORV_CLI_BIN, "--home", home.string(), "init"}).exit_code, 0);
  }

  zorv::platform::ProcessOutput run(std::vector<std::string> argv) {
    auto out = zorv::platform::run_process(program_request(std::move(argv), user));
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : zorv::platform::ProcessOutput{};
  }

  // Runs `zorv mcp --stdio` for these tool calls and returns their replies by id; with `kill`
  // the server gets SIGKILL once the last reply is in, instead of the end of its input.
  std::map<int, nlohmann::json> stdio_replies(const std::vector<nlohmann::json>& calls, bool kill) {
    return zorv::cli::testing::stdio_replies(home, user, calls,
                                             kill ? StdioEnd::Kill : StdioEnd::CloseInput);
  }

  static nlohmann::json commit(const std::string& tier, const std::string& key,
                               const std::string& content) {
    return {{"name", "memory_commit"},
            {"arguments",
             {{"tier", tier}, {"key", key}, {"content", content}, {"evidence", {"retro"}}}}};
  }
  static nlohmann::json search(const std::string& word) {
    return {{"name", "tool_search_memory"}, {"arguments", {{"query", word}}}};
  }
  static std::size_t hits_of(const nlohmann::json& reply, const std::string& word) {
    std::size_t n = 0;
    for (const auto& hit : reply["result"]["structuredContent"]["hits"]) {
      if (hit["snippet"].get<std::string>().find(word) != std::string::npos) ++n;
    }
    return n;
  }

  TempDir dir;
  fs::path user;
  fs::path home;
};

// A server killed with SIGKILL after its commits answered, and one killed between a block's
// append and its transaction's commit (the block is in the file, no database holds the
// memory): the agent's retries find their memories committed, or commit them, each block once
// in its file and each memory found once, also after `zorv rebuild-index`.
TEST_F(MemoryRetryTest, ARetryAfterAKillNeverAppendsASecondBlock) {
  struct Memory {
    std::string tier, file, key, content, word;
  };
  const std::vector<Memory> answered = {
      {"long_term", "reflexes.md", "Answered reflex", "killretryone is kept", "killretryone"},
      {"hybrid", "decisions.md", "Answered hybrid", "killretrytwo is kept", "killretrytwo"}};
  const std::vector<Memory> cut = {
      {"long_term", "reflexes.md", "Cut reflex", "killretrythree is kept", "killretrythree"},
      {"hybrid", "decisions.md", "Cut hybrid", "killretryfour is kept", "killretryfour"},
      {"skill_candidate", "staging_review.md", "Cut skill", "killretryfive is kept",
       "killretryfive"}};

  std::vector<nlohmann::json> first;
  for (const auto& m : answered) first.push_back(commit(m.tier, m.key, m.content));
  const auto committed = stdio_replies(first, /*kill=*/true);
  for (std::size_t i = 0; i < answered.size(); ++i) {
    EXPECT_EQ(committed.at(static_cast<int>(i))["result"]["structuredContent"]["status"],
              "COMMITTED")
        << committed.at(static_cast<int>(i)).dump();
  }
  // What an attempt killed before its transaction committed leaves behind: its block alone.
  for (const auto& m : cut) {
    const std::string title = m.tier == "skill_candidate"
                                  ? std::string(zorv::core::kSkillCandidateTitlePrefix) + m.key
                                  : m.key;
    const zorv::core::MemoryMarker marker{
        zorv::core::memory_chunk_id("vovoreroder", m.tier, m.key, m.content), "vovoreroder",
        m.tier == "hybrid" ? "global" : "private"};
    std::ofstream(home / "01_MEMORY" / m.file, std::ios::app) << zorv::core::memory_block(
        title, "2026-01-01T00:00:00.000Z", m.content, {"retro"}, marker);
  }

  std::vector<nlohmann::json> retries;
  for (const auto& m : answered) retries.push_back(commit(m.tier, m.key, m.content));
  for (const auto& m : cut) retries.push_back(commit(m.tier, m.key, m.content));
  const auto retried = stdio_replies(retries, /*kill=*/false);
  for (std::size_t i = 0; i < retries.size(); ++i) {
    const auto& r = retried.at(static_cast<int>(i))["result"]["structuredContent"];
    EXPECT_EQ(r["status"], i < answered.size() ? "DUPLICATE_SKIPPED" : "COMMITTED") << r.dump();
  }

  std::vector<Memory> all = answered;
  all.insert(all.end(), cut.begin(), cut.end());
  const auto check = [&](const std::string& when) {
    std::vector<nlohmann::json> searches;
    for (const auto& m : all) searches.push_back(search(m.word));
    const auto found = stdio_replies(searches, /*kill=*/false);
    for (std::size_t i = 0; i < all.size(); ++i) {
      SCOPED_TRACE(when + ": " + all[i].key);
      EXPECT_EQ(occurrences(read(home / "01_MEMORY" / all[i].file), "\n\n" + all[i].content + "\n"),
                1u);
      EXPECT_EQ(hits_of(found.at(static_cast<int>(i)), all[i].word), 1u)
          << found.at(static_cast<int>(i)).dump();
    }
  };
  check("after the retries");
  const auto rebuilt = run({ZORV_CLI_BIN, "--home", home.string(), "rebuild-index"});
  ASSERT_EQ(rebuilt.exit_code, 0) << rebuilt.stderr_text;
  check("after a rebuild");
}

}  // namespace
