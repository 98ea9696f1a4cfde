// The `zorv` program as agents and users run it.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "harnesses/companion.hpp"
#include "platform/process.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using zorv::testing::TempDir;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    user = dir.path() / "user";
    // A quote and a blank in the home's path: the hook must still name it exactly.
    home = dir.path() / "it's home";
    fs::create_directories(user);
  }

  zorv::platform::ProcessOutput run(std::vector<std::string> argv,
                                    std::optional<std::string> stdin_text = std::nullopt) {
    zorv::platform::ProcessRequest r;
    r.argv = std::move(argv);
    // The sanitizer settings reach the program too (its suppressions, under TSan).
    r.inherit_env = {"PATH", "LANG", "TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"};
    r.extra_env = {{"HOME", user.string()}, {"XDG_CONFIG_HOME", (user / ".config").string()}};
    r.stdin_text = std::move(stdin_text);
    r.timeout = std::chrono::seconds(120);
    auto out = zorv::platform::run_process(r);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : zorv::platform::ProcessOutput{};
  }
  zorv::platform::ProcessOutput zorv(std::vector<std::string> args) {
    args.insert(args.begin(), ZORV_CLI_BIN);
    return run(std::move(args));
  }
  // The hook command as Claude Code runs it: through the shell, from the settings file.
  int run_hook() {
    const auto settings = nlohmann::json::parse(read(user / ".claude" / "settings.json"));
    const std::string command = settings["hooks"]["PreToolUse"][0]["hooks"][0]["command"];
    return run({"sh", "-c", command}).exit_code;
  }

  TempDir dir;
  fs::path user;
  fs::path home;
};

TEST_F(CliTest, UsageAndListing) {
  EXPECT_EQ(zorv({}).exit_code, 2);
  EXPECT_EQ(zorv({"frobnicate"}).exit_code, 2);
  EXPECT_EQ(zorv({"mcp"}).exit_code, 2);
  EXPECT_EQ(zorv({"--home"}).exit_code, 2);
  const auto list = zorv({"wire-harnesses"});
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_EQ(list.stdout_text.substr(0, 24), "vovoreroder\tVovoreroder\n");
  EXPECT_EQ(std::count(list.stdout_text.begin(), list.stdout_text.end(), '\n'), 8);
  EXPECT_EQ(zorv({"--home", home.string(), "wire-harnesses", "--target", "Cursor"}).exit_code, 2);
  EXPECT_EQ(zorv({"--home", home.string(), "sync-remote", "init"}).exit_code, 2);
}

TEST_F(CliTest, SyncRemoteInitConnectsTheHomeToItsRemote) {
  const auto remote = dir.path() / "remote.git";
  ASSERT_EQ(run({"git", "init", "-q", "--bare", remote.string()}).exit_code, 0);
  ASSERT_EQ(zorv({"--home", home.string(), "init"}).exit_code, 0);
  const auto refused = zorv({"--home", home.string(), "sync-remote", "init", "--upload-pack=x"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.stderr_text.find("Remote URL cannot begin with '-'"), std::string::npos);
  const auto sync = zorv({"--home", home.string(), "sync-remote", "init", remote.string()});
  ASSERT_EQ(sync.exit_code, 0) << sync.stderr_text;
  EXPECT_EQ(nlohmann::json::parse(sync.stdout_text)["action"], "init") << sync.stdout_text;
  EXPECT_EQ(run({"git", "-C", home.string(), "remote", "get-url", "origin"}).stdout_text,
            remote.string() + "\n");
}

TEST_F(CliTest, DoctorAnswersJsonAndRefusesAHomeItCannotOpen) {
  ASSERT_EQ(zorv({"--home", home.string(), "init"}).exit_code, 0);
  EXPECT_TRUE(fs::exists(home / "shared.db"));
  const auto doctor = zorv({"--home", home.string(), "doctor", "--json"});
  ASSERT_TRUE(doctor.exit_code == 0 || doctor.exit_code == 1) << doctor.stderr_text;
  const auto result = nlohmann::json::parse(doctor.stdout_text);
  EXPECT_EQ(result["deep"], false);
  EXPECT_EQ(doctor.exit_code == 1, result["overall_status"] == "fail");
  const auto plain = zorv({"--home", home.string(), "doctor"});
  EXPECT_NE(plain.stdout_text.find("Zorv self-diagnostics ("), std::string::npos);

  // A full rebuild of the memory index over the seeded memory files.
  const auto rebuilt = zorv({"--home", home.string(), "rebuild-index"});
  EXPECT_EQ(rebuilt.exit_code, 0) << rebuilt.stderr_text;
  EXPECT_TRUE(rebuilt.stdout_text.starts_with("Reindexed ")) << rebuilt.stdout_text;

  std::ofstream(dir.path() / "a-file") << "x";
  EXPECT_EQ(zorv({"--home", (dir.path() / "a-file").string(), "doctor", "--json"}).exit_code, 2);
  EXPECT_EQ(zorv({"--home", (dir.path() / "nowhere").string(), "doctor"}).exit_code, 2);
  EXPECT_EQ(zorv({"--home", home.string(), "doctor", "--deep"}).exit_code, 2);
}

TEST_F(CliTest, WiredHookPassesOnAHealthyHome) {
  ASSERT_EQ(zorv({"--home", home.string(), "init"}).exit_code, 0);
  const auto wired =
      zorv({"--home", home.string(), "wire-harnesses", "--target", "claude-code", "--stdio"});
  ASSERT_EQ(wired.exit_code, 0) << wired.stderr_text;
  const auto entry = nlohmann::json::parse(read(user / ".claude.json"))["mcpServers"]["zorv"];
  EXPECT_EQ(entry["command"], fs::canonical(ZORV_CLI_BIN).string());
  EXPECT_EQ(entry["args"], nlohmann::json::array({"--home", home.string(), "mcp", "--stdio"}));

  const auto doctor = zorv({"--home", home.string(), "doctor", "--json"});
  EXPECT_EQ(doctor.exit_code, 0) << doctor.stdout_text;
  EXPECT_EQ(run_hook(), 0) << doctor.stdout_text;

  // Wired for HTTPS, the agent reaches the running server, but the hook still runs this
  // program's doctor, so it must name the program too.
  fs::remove(user / ".claude" / "settings.json");
  const auto https_wired =
      zorv({"--home", home.string(), "wire-harnesses", "--target", "claude-code", "--https"});
  ASSERT_EQ(https_wired.exit_code, 0) << https_wired.stderr_text;
  const auto https_entry = nlohmann::json::parse(read(user / ".claude.json"))["mcpServers"]["zorv"];
  EXPECT_FALSE(https_entry.contains("command")) << https_entry.dump();
  EXPECT_EQ(run_hook(), 0);
}

TEST_F(CliTest, WiredHookBlocksWhenDoctorFailsOrTheProgramIsMissing) {
  ASSERT_EQ(zorv({"--home", home.string(), "init"}).exit_code, 0);
  ASSERT_EQ(zorv({"--home", home.string(), "wire-harnesses", "--target", "claude-code", "--stdio"})
                .exit_code,
            0);
  // A home that can no longer be opened makes doctor fail.
  fs::rename(home, dir.path() / "moved");
  std::ofstream(home) << "not a folder";
  EXPECT_EQ(run_hook(), 2);

  // The hook written for a program that is not there.
  fs::remove(home);
  fs::rename(dir.path() / "moved", home);
  ASSERT_TRUE(zorv::harnesses::install_claude_pretool_hook(
      home, user, (dir.path() / "gone" / "zorv").string(), false));
  EXPECT_EQ(run_hook(), 2);
}

TEST_F(CliTest, StdioServerAnswersLineByLine) {
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      "not json\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"tool_get_install_prompt","arguments":{"mode":"headless"}}})"
      "\n";
  const auto out = run({ZORV_CLI_BIN, "--home", home.string(), "mcp", "--stdio"}, input);
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  std::vector<nlohmann::json> replies;
  std::istringstream lines(out.stdout_text);
  for (std::string line; std::getline(lines, line);) replies.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0]["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(replies[1]["error"]["code"], -32700);
  const auto prompt = replies[2]["result"]["structuredContent"];
  EXPECT_EQ(prompt["mode"], "headless");
  // Served from the stdio program, the guide names the program beside it.
  EXPECT_EQ(prompt["binary_path"], fs::canonical(ZORV_CLI_BIN).string());
  EXPECT_TRUE(fs::exists(home / "shared.db"));
}

}  // namespace
