#pragma once

// What the tests of the real `zorv` program share: how a test starts it (its environment under
// a user folder of its own) and a whole `zorv mcp --stdio` run for a list of tool calls.

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.hpp"

namespace zorv::cli::testing {

inline std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The sanitizer settings reach the program too (its suppressions, under TSan).
inline const std::vector<std::string> kInheritedEnv = {"PATH", "LANG", "TSAN_OPTIONS",
                                                       "ASAN_OPTIONS", "UBSAN_OPTIONS"};

// `argv` run as a user whose home and configuration folder are under `user`.
inline platform::ProcessRequest program_request(std::vector<std::string> argv,
                                                const std::filesystem::path& user) {
  platform::ProcessRequest r;
  r.argv = std::move(argv);
  r.inherit_env = kInheritedEnv;
  r.extra_env = {{"HOME", user.string()}, {"XDG_CONFIG_HOME", (user / ".config").string()}};
  r.timeout = std::chrono::seconds(120);
  return r;
}

// How a stdio run ends once every reply is in: its input closed, or the server killed.
enum class StdioEnd : std::uint8_t { CloseInput, Kill };

// The replies of one `zorv mcp --stdio` run on `home` to these tool calls (ids 0, 1, ...), by
// id, the reply to "initialize" under -1. The input stays open until every reply is in: a
// server whose client has gone stops its calls.
inline std::map<int, nlohmann::json> stdio_replies(const std::filesystem::path& home,
                                                   const std::filesystem::path& user,
                                                   const std::vector<nlohmann::json>& calls,
                                                   StdioEnd end = StdioEnd::CloseInput) {
  std::string input =
      R"({"jsonrpc":"2.0","id":-1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n";
  for (std::size_t i = 0; i < calls.size(); ++i) {
    input += nlohmann::json{{"jsonrpc", "2.0"},
                            {"id", static_cast<int>(i)},
                            {"method", "tools/call"},
                            {"params", calls[i]}}
                 .dump() +
             "\n";
  }
  auto child = platform::spawn_process(
      program_request({ZORV_CLI_BIN, "--home", home.string(), "mcp", "--stdio"}, user),
      {true, true, false});
  EXPECT_TRUE(child) << child.error().message();
  std::map<int, nlohmann::json> replies;
  if (!child) return replies;
  EXPECT_EQ(::write(child->stdin_fd(), input.data(), input.size()),
            static_cast<ssize_t>(input.size()));
  FILE* out = ::fdopen(::dup(child->stdout_fd()), "r");
  char* line = nullptr;
  std::size_t cap = 0;
  while (replies.size() < calls.size() + 1 && ::getline(&line, &cap, out) > 0) {
    auto reply = nlohmann::json::parse(line, nullptr, false);
    if (reply.is_object() && reply["id"].is_number_integer()) {
      const int id = reply["id"].get<int>();
      replies[id] = std::move(reply);
    }
  }
  std::free(line);
  std::fclose(out);
  if (end == StdioEnd::Kill) {
    EXPECT_TRUE(child->signal_group(SIGKILL));
  } else {
    child->close_stdin();
  }
  EXPECT_TRUE(child->wait_exit(std::chrono::seconds(60)));
  EXPECT_EQ(replies.size(), calls.size() + 1);
  return replies;
}

}  // namespace zorv::cli::testing
