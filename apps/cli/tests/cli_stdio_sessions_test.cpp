// `zorv mcp --stdio` as agents and scripts start it: several at once on one new home, and one
// whose requests come through a pipe that ends.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli_test_support.hpp"
#include "platform/process.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using zorv::testing::TempDir;

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":-1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";

std::string tool_call(int id, const nlohmann::json& params) {
  return nlohmann::json{
             {"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", params}}
             .dump() +
         "\n";
}

class StdioSessions : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(user); }

  zorv::platform::ProcessRequest server(const fs::path& home) const {
    auto r = zorv::cli::testing::program_request(
        {ZORV_CLI_BIN, "--home", home.string(), "mcp", "--stdio"}, user);
    r.timeout = std::chrono::seconds(180);
    return r;
  }

  // The replies in `out`, one per line, by id.
  static std::map<int, nlohmann::json> by_id(const std::string& out) {
    std::map<int, nlohmann::json> replies;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      auto reply = nlohmann::json::parse(line, nullptr, false);
      if (reply.is_object() && reply["id"].is_number_integer()) {
        const int id = reply["id"].get<int>();
        replies[id] = std::move(reply);
      }
    }
    return replies;
  }

  TempDir dir;
  fs::path user = dir.path() / "user";
};

// An editor opening its agents starts their servers together on a home none has used yet: every
// one of them creates or opens the same databases, and every one serves.
TEST_F(StdioSessions, ServersStartedTogetherOnANewHomeAllServe) {
  constexpr int kRounds = 4;
  constexpr int kServers = 5;
  const std::string input = kInitialize + tool_call(1, {{"name", "tool_list_persisted_memories"},
                                                        {"arguments", {{"agent_id", "shared"}}}});
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path home = dir.path() / ("home" + std::to_string(round));
    fs::create_directories(home);
    std::vector<zorv::platform::ChildProcess> servers;
    for (int i = 0; i < kServers; ++i) {
      auto child = zorv::platform::spawn_process(server(home), {true, true, false});
      ASSERT_TRUE(child) << child.error().message();
      servers.push_back(std::move(*child));
    }
    for (auto& s : servers) {
      ASSERT_TRUE(zorv::platform::write_to_pipe(s.stdin_fd(), input));
      s.close_stdin();
    }
    for (auto& s : servers) {
      // The server's own messages go to the test's error stream.
      std::string out;
      char buf[4096];
      FILE* o = ::fdopen(::dup(s.stdout_fd()), "r");
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, o)) > 0;) out.append(buf, n);
      std::fclose(o);
      ASSERT_TRUE(s.wait_exit(std::chrono::seconds(120)));
      EXPECT_EQ(s.wait().exit_code, 0);
      const auto replies = by_id(out);
      ASSERT_EQ(replies.size(), 2u) << out;
      EXPECT_TRUE(replies.at(1).contains("result")) << replies.at(1).dump();
      EXPECT_FALSE(replies.at(1)["result"].value("isError", false)) << replies.at(1).dump();
    }
  }
}

// A script pipes its requests and closes its end: every commit it sent in full is answered on
// its own merits, none refused because the input ended, and all of them are stored.
TEST_F(StdioSessions, PipedRequestsAreAllAnsweredBeforeTheServerEnds) {
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  constexpr int kCommits = 30;
  std::string input = kInitialize;
  for (int i = 0; i < kCommits; ++i) {
    const std::string mark = "pipedmark" + std::to_string(i);
    input += tool_call(i, {{"name", "memory_commit"},
                           {"arguments",
                            {{"tier", i % 2 == 0 ? "short_term" : "global"},
                             {"key", "Piped rule " + std::to_string(i)},
                             {"content", mark + " arrives through a pipe that then ends"},
                             {"evidence", {"review"}}}}});
  }
  auto request = server(home);
  request.stdin_text = input;
  auto out = zorv::platform::run_process(request);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->exit_code, 0) << out->stderr_text;
  const auto replies = by_id(out->stdout_text);
  ASSERT_EQ(replies.size(), static_cast<std::size_t>(kCommits + 1)) << out->stdout_text;
  for (int i = 0; i < kCommits; ++i) {
    const auto& reply = replies.at(i);
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    EXPECT_EQ(reply["result"]["structuredContent"]["status"], "COMMITTED") << reply.dump();
  }

  // A second session finds every one of them.
  std::string check = kInitialize;
  for (int i = 0; i < kCommits; ++i) {
    check += tool_call(i, {{"name", "tool_search_memory"},
                           {"arguments", {{"query", "pipedmark" + std::to_string(i)}}}});
  }
  request.stdin_text = check;
  auto found = zorv::platform::run_process(request);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->exit_code, 0) << found->stderr_text;
  const auto searches = by_id(found->stdout_text);
  ASSERT_EQ(searches.size(), static_cast<std::size_t>(kCommits + 1));
  for (int i = 0; i < kCommits; ++i) {
    const std::string mark = "pipedmark" + std::to_string(i);
    std::size_t hits = 0;
    for (const auto& hit : searches.at(i)["result"]["structuredContent"]["hits"]) {
      if (hit["snippet"].get<std::string>().find(mark) != std::string::npos) ++hits;
    }
    EXPECT_EQ(hits, 1u) << searches.at(i).dump();
  }
}

}  // namespace
