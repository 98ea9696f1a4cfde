// The `zorv` program as agents and users run it.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli_test_support.hpp"
#include "core/desktop_lock.hpp"
#include "harnesses/companion.hpp"
#include "harnesses/config_files.hpp"
#include "platform/process.hpp"
#include "storage/db_router.hpp"
#include "storage/settings_store.hpp"
#include "storage_test_support.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using zorv::cli::testing::program_request;
using zorv::cli::testing::read;
using zorv::storage::testing::read_int;
using zorv::testing::TempDir;
namespace core = zorv::core;
namespace storage = zorv::storage;

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    user = dir.path() / "user";
    // A quote and a blank in the home's path: the hook must still name it exactly.
    home = dir.path() / "it's home";
    fs::create_directories(user);
  }

  zorv::platform::ProcessOutput run(std::vector<std::string> argv,
                                    std::optional<std::string> stdin_text = std::nullopt,
                                    std::optional<fs::path> cwd = std::nullopt) {
    auto r = program_request(std::move(argv), user);
    r.stdin_text = std::move(stdin_text);
    r.working_dir = std::move(cwd);
    // The session agents start in trusts the home's CA, as HTTPS entries need (unless a test
    // says otherwise).
    if (trust_ca) {
      const std::string ca = (home / "certs" / "zorv-local-ca.pem").string();
      r.extra_env.emplace_back("NODE_EXTRA_CA_CERTS", ca);
      r.extra_env.emplace_back("CODEX_CA_CERTIFICATE", ca);
    }
    r.extra_env.insert(r.extra_env.end(), env.begin(), env.end());
    auto out = zorv::platform::run_process(r);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : zorv::platform::ProcessOutput{};
  }
  zorv::platform::ProcessOutput zorv(std::vector<std::string> args) {
    args.insert(args.begin(), ZORV_CLI_BIN);
    return run(std::move(args));
  }
  // The replies of one `zorv mcp --stdio` run on `at` to these tool calls, by id. Its input
  // stays open until every reply is in: a server whose client has gone stops its calls.
  std::map<int, nlohmann::json> stdio_replies(const fs::path& at,
                                              const std::vector<nlohmann::json>& calls) {
    return zorv::cli::testing::stdio_replies(at, user, calls);
  }
  // The hook command as Claude Code runs it: through the shell, from the settings file.
  int run_hook() { return hook().exit_code; }
  // The same, with the call's JSON on stdin, from the folder Claude Code runs in.
  zorv::platform::ProcessOutput hook(std::optional<fs::path> cwd = std::nullopt) {
    const auto settings = nlohmann::json::parse(read(user / ".claude" / "settings.json"));
    const auto& groups = settings["hooks"]["PreToolUse"];
    EXPECT_EQ(groups.size(), 1u) << groups.dump();
    const std::string command = groups[0]["hooks"][0]["command"];
    return run(
        {"sh", "-c", command},
        R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"}})",
        std::move(cwd));
  }
  // How many tools the `zorv` entry of Codex's file offers, started as Codex starts it: its
  // command and arguments, from `cwd`, the MCP handshake and a tools/list; -1 when it fails.
  int codex_tools(const fs::path& cwd) {
    auto doc = zorv::harnesses::parse_toml(read(user / ".codex" / "config.toml"));
    if (!doc) return -1;
    const auto* entry = (*doc)["mcp_servers"]["zorv"].as_table();
    if (entry == nullptr || !(*entry)["command"].is_string()) return -1;
    std::vector<std::string> argv = {*(*entry)["command"].value<std::string>()};
    if (const auto* args = (*entry)["args"].as_array()) {
      for (const auto& a : *args) argv.push_back(*a.value<std::string>());
    }
    auto r = program_request(argv, user);
    r.working_dir = cwd;
    auto child = zorv::platform::spawn_process(r, {true, true, false});
    if (!child) return -1;
    const std::string input =
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"codex","version":"1"}}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n"
        R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
        "\n";
    (void)::write(child->stdin_fd(), input.data(), input.size());
    FILE* out = ::fdopen(::dup(child->stdout_fd()), "r");
    char* line = nullptr;
    std::size_t cap = 0;
    int tools = -1;
    while (tools < 0 && ::getline(&line, &cap, out) > 0) {
      const auto reply = nlohmann::json::parse(line, nullptr, false);
      if (reply.is_object() && reply.value("id", -1) == 1) {
        tools = static_cast<int>(reply["result"]["tools"].size());
      }
    }
    std::free(line);
    std::fclose(out);
    child->close_stdin();
    EXPECT_TRUE(child->wait_exit(std::chrono::seconds(60)));
    return tools;
  }

  // What zorv-desktop leaves in the home once its HTTPS server has listened: network.json
  // with the address and port it bound, the certificate for that address and its CA.
  void pretend_desktop_started(std::uint16_t port) { pretend_desktop_started(home, port); }
  static void pretend_desktop_started(const fs::path& at, std::uint16_t port) {
    std::ofstream(at / "network.json")
        << R"({"bind_ip": "127.0.0.1", "port": )" << port << R"(, "tls_mode": "local_ca"})";
    fs::create_directories(at / "certs");
    std::ofstream(at / "certs" / "127.0.0.1.sslip.io.pem") << "leaf";
    std::ofstream(at / "certs" / "zorv-local-ca.pem") << "ca";
  }

  TempDir dir;
  fs::path user;
  fs::path home;
  bool trust_ca = true;
  std::vector<std::pair<std::string, std::string>> env;
};

// What the program answers to a command line, before any command touches a home.
TEST_F(CliTest, CommandLineAnswersHelpVersionAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    bool on_stdout;  // where `text` must show up (the other stream stays empty)
    std::string text;
  };
  const std::string ids =
      "valid targets: vovoreroder, claude-code, claude-desktop, codex, cursor, roo-code, grok, "
      "generic-mcp";
  const std::vector<Case> cases = {
      {{"--help"}, 0, true, "Exit codes:\n  0  done"},
      {{"-h"}, 0, true, "wire-harnesses"},
      {{"help"}, 0, true, "2  the command line is wrong"},
      {{"help", "doctor"}, 0, true, "--json"},
      {{"help", "init"}, 0, true, "Usage: zorv init"},
      {{"doctor", "--help"}, 0, true, "--json"},
      {{"wire-harnesses", "-h"}, 0, true, "--target"},
      {{"mcp", "--help"}, 0, true, "--mode"},
      {{"sync-remote", "init", "--help"}, 0, true, "URL"},
      {{"--version"}, 0, true, "zorv " ZORV_VERSION_TEXT "\n"},
      {{}, 2, false, "a command is required"},
      {{"frobnicate"}, 2, false, "unknown command 'frobnicate'"},
      {{"help", "frobnicate"}, 2, false, "unknown command 'frobnicate'"},
      {{"doctor", "--deep"}, 2, false, "unknown option '--deep' for `zorv doctor`"},
      {{"--frob", "doctor"}, 2, false, "'--frob'"},
      {{"mcp"}, 2, false, "--stdio is required"},
      {{"mcp", "--stdio", "--mode", "loud"}, 2, false, "loud"},
      {{"--home"}, 2, false, "--home"},
      {{"--home", " ", "doctor"}, 2, false, "must not be empty"},
      {{"wire-harnesses", "--target", "Cursor"}, 2, false, "unknown target 'Cursor'; " + ids},
      {{"wire-harnesses", "--target", "cursor", "--target", "claude_code"},
       2,
       false,
       "unknown target 'claude_code'"},
      {{"wire-harnesses", "--all", "--target", "cursor"}, 2, false, "--all"},
      {{"wire-harnesses", "--stdio", "--https", "--target", "cursor"}, 2, false, "--https"},
      {{"wire-harnesses", "--target"}, 2, false, "--target"},
      // Every command with subcommands names them, and `help` reaches each one's help.
      {{"sync-remote"}, 2, false, "`zorv sync-remote` needs a subcommand: init\n"},
      {{"sync-remote", "frob"},
       2,
       false,
       "unknown subcommand 'frob' for `zorv sync-remote`; needs a subcommand: init"},
      {{"help", "sync-remote"}, 0, true, "Usage: zorv sync-remote"},
      {{"help", "sync-remote"}, 0, true, "\n  init "},
      {{"help", "sync-remote", "init"}, 0, true, "Usage: zorv sync-remote init [OPTIONS] url"},
      {{"help", "sync-remote", "frob"},
       2,
       false,
       "unknown subcommand 'frob' for `zorv sync-remote`; needs a subcommand: init"},
      {{"help", "doctor", "init"}, 2, false, "unknown subcommand 'init' for `zorv doctor`"},
      {{"help", "doctor", "extra"},
       2,
       false,
       "unknown subcommand 'extra' for `zorv doctor`, which has no subcommands"},
      // A transport without a target is a wiring gone wrong, not a request for the list.
      {{"wire-harnesses", "--stdio"}, 2, false, "needs --target <id> or --all"},
      {{"wire-harnesses", "--https"}, 2, false, "needs --target <id> or --all"},
      {{"unwire-harnesses"}, 2, false, "`zorv unwire-harnesses` needs --target <id> or --all"},
      {{"unwire-harnesses", "--all", "--target", "codex"}, 2, false, "--all"},
      {{"unwire-harnesses", "--target", "Codex"}, 2, false, "unknown target 'Codex'"},
      {{"help", "unwire-harnesses"}, 0, true, "--all"},
      {{"help", "help"}, 0, true, "Usage: zorv help"},
      {{"help", "rebuild-index"}, 0, true, "Usage: zorv rebuild-index"},
      {{"sync-remote", "init"}, 2, false, "url"},
      {{"init", "extra"}, 2, false, "unknown argument 'extra' for `zorv init`"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--home", home.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (c.args.size() > 0 && c.args[0] == "--home") args = c.args;
    const auto r = zorv(args);
    const std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << where << r.stderr_text;
    const std::string& seen = c.on_stdout ? r.stdout_text : r.stderr_text;
    EXPECT_NE(seen.find(c.text), std::string::npos) << where << "\n" << seen;
    EXPECT_TRUE((c.on_stdout ? r.stderr_text : r.stdout_text).empty()) << where;
  }
  // Nothing above made the home.
  EXPECT_FALSE(fs::exists(home));

  const auto list = zorv({"wire-harnesses"});
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_EQ(list.stdout_text.substr(0, 24), "vovoreroder\tVovoreroder\n");
  EXPECT_EQ(std::count(list.stdout_text.begin(), list.stdout_text.end(), '\n'), 8);
}

// Output that does not arrive is no success: the program says so and exits non-zero.
TEST_F(CliTest, OutputThatCannotBeWrittenIsAFailure) {
  ASSERT_EQ(zorv({"--home", home.string(), "init"}).exit_code, 0);
  for (const std::string args : {"--help", "--version", "wire-harnesses", "doctor --json"}) {
    const std::string command = "'" + std::string(ZORV_CLI_BIN) + "' --home \"$ZH\" " + args;
    env = {{"ZH", home.string()}};
    const auto r = run({"sh", "-c", command + " >/dev/full"});
    EXPECT_NE(r.exit_code, 0) << args;
    EXPECT_NE(r.stderr_text.find("zorv: could not write the output to standard output: No space "
                                 "left on device"),
              std::string::npos)
        << args << ": " << r.stderr_text;
  }
}

// Every command but `init` refuses a home that is not there, and leaves it not there.
TEST_F(CliTest, AMissingHomeIsAnErrorForEveryCommandButInit) {
  const auto missing = dir.path() / "missing";
  const std::vector<std::vector<std::string>> commands = {
      {"doctor"},
      {"doctor", "--json"},
      {"rebuild-index"},
      {"mcp", "--stdio"},
      {"wire-harnesses", "--target", "cursor"},
      {"wire-harnesses", "--https", "--target", "cursor"},
      {"sync-remote", "init", (dir.path() / "remote.git").string()},
  };
  for (const auto& command : commands) {
    std::vector<std::string> args = {"--home", missing.string()};
    args.insert(args.end(), command.begin(), command.end());
    const auto r = zorv(args);
    EXPECT_EQ(r.exit_code, 1) << ::testing::PrintToString(command);
    EXPECT_NE(r.stderr_text.find("zorv: home " + missing.string() +
                                 " does not exist; create it "
                                 "with `zorv --home '" +
                                 missing.string() + "' init`"),
              std::string::npos)
        << r.stderr_text;
    EXPECT_EQ(r.stdout_text, "") << ::testing::PrintToString(command);
    EXPECT_FALSE(fs::exists(missing)) << ::testing::PrintToString(command);
  }
  EXPECT_FALSE(fs::exists(user / ".cursor"));
  const auto made = zorv({"--home", missing.string(), "init"});
  EXPECT_EQ(made.exit_code, 0) << made.stderr_text;
  EXPECT_TRUE(fs::is_regular_file(missing / "shared.db"));
}

// `--target` repeats; each target named is wired, and HTTPS entries carry the home's token.
TEST_F(CliTest, RepeatedTargetsAreAllWired) {
  ASSERT_EQ(zorv({"--home", home.string(), "init"}).exit_code, 0);
  const auto wired = zorv({"--home", home.string(), "wire-harnesses", "--target", "cursor",
                           "--target", "roo-code", "--target", "codex", "--target", "cursor"});
  ASSERT_EQ(wired.exit_code, 0) << wired.stderr_text;
  const auto reports = nlohmann::json::parse(wired.stdout_text);
  ASSERT_EQ(reports.size(), 3u) << wired.stdout_text;
  // Entries are stdio entries unless asked otherwise.
  const auto cursor = nlohmann::json::parse(read(user / ".cursor" / "mcp.json"));
  EXPECT_EQ(cursor["mcpServers"]["zorv"]["args"],
            nlohmann::json::array({"--home", fs::canonical(home).string(), "mcp", "--stdio"}));
  EXPECT_TRUE(fs::is_regular_file(user / ".config" / "Code" / "User" / "globalStorage" /
                                  "rooveterinaryinc.roo-cline" / "settings" / "mcp_settings.json"));
  EXPECT_NE(read(user / ".codex" / "config.toml").find("[mcp_servers.zorv]"), std::string::npos);

  pretend_desktop_started(2026);
  // `--all --https`: every target takes the HTTPS entry but Claude Desktop, which gets the
  // stdio one, and the run says so.
  const auto all_https = zorv({"--home", home.string(), "wire-harnesses", "--all", "--https"});
  ASSERT_EQ(all_https.exit_code, 0) << all_https.stderr_text;
  EXPECT_EQ(all_https.stderr_text,
            "zorv: claude-desktop: wired with the stdio entry, not HTTPS: Claude Desktop does "
            "not connect to remote servers listed in its configuration file; wire it with the "
            "stdio entry\n");
  const auto https_reports = nlohmann::json::parse(all_https.stdout_text);
  ASSERT_EQ(https_reports.size(), 8u);
  for (const auto& r : https_reports) {
    EXPECT_EQ(r["transport"], r["target"] == "claude-desktop" ? "stdio" : "https") << r.dump();
  }
  EXPECT_EQ(nlohmann::json::parse(read(user / ".config" / "Claude" /
                                       "claude_desktop_config.json"))["mcpServers"]["zorv"]["args"]
                .back(),
            "--stdio");
  EXPECT_EQ(nlohmann::json::parse(read(user / ".claude.json"))["mcpServers"]["zorv"]["type"],
            "http");

  const auto all = zorv({"--home", home.string(), "wire-harnesses", "--all"});
  ASSERT_EQ(all.exit_code, 0) << all.stderr_text;
  EXPECT_EQ(nlohmann::json::parse(all.stdout_text).size(), 8u);
  // Asked by name, Claude Desktop is not wired over HTTPS; the other target still is.
  const auto named = zorv({"--home", home.string(), "wire-harnesses", "--https", "--target",
                           "claude-desktop", "--target", "grok"});
  EXPECT_EQ(named.exit_code, 1);
  EXPECT_TRUE(named.stderr_text.starts_with(
      "zorv: claude-desktop: not wired: Invalid configuration: Claude Desktop does not connect"))
      << named.stderr_text;
  ASSERT_EQ(nlohmann::json::parse(named.stdout_text).size(), 1u) << named.stdout_text;
  EXPECT_NE(read(user / ".grok" / "config.toml").find("Bearer "), std::string::npos);
  const auto https = zorv({"--home", home.string(), "wire-harnesses", "--https", "--target",
                           "cursor", "--target", "codex"});
  ASSERT_EQ(https.exit_code, 0) << https.stderr_text;
  const std::string token = read(home / "auth_token");
  ASSERT_EQ(token.size(), 70u);
  EXPECT_EQ(nlohmann::json::parse(read(
                user / ".cursor" / "mcp.json"))["mcpServers"]["zorv"]["headers"]["Authorization"],
            "Bearer " + token.substr(0, 69));
}

// A file that cannot be wired stops its own target only: the others of the run are wired, the
// bad file is named and left as it was, and the run exits 1.
TEST_F(CliTest, AnUnparsableAgentFileStopsOnlyItsOwnTarget) {
  ASSERT_EQ(zorv({"--home", home.string(), "init"}).exit_code, 0);
  fs::create_directories(user / ".cursor");
  const std::string broken = "{\"mcpServers\": {},}\n";
  std::ofstream(user / ".cursor" / "mcp.json") << broken;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--target", "cursor", "--target", "codex", "--target", "claude-code"}, {"--all"}}) {
    std::vector<std::string> line = {"--home", home.string(), "wire-harnesses"};
    line.insert(line.end(), args.begin(), args.end());
    const auto r = zorv(line);
    const std::string where = ::testing::PrintToString(args);
    EXPECT_EQ(r.exit_code, 1) << where;
    EXPECT_TRUE(r.stderr_text.starts_with("zorv: cursor: not wired: ")) << r.stderr_text;
    EXPECT_NE(r.stderr_text.find((user / ".cursor" / "mcp.json").string()), std::string::npos)
        << r.stderr_text;
    EXPECT_EQ(std::count(r.stderr_text.begin(), r.stderr_text.end(), '\n'), 1) << r.stderr_text;
    const auto reports = nlohmann::json::parse(r.stdout_text);
    EXPECT_EQ(reports.size(), args.size() == 1 ? 7u : 2u) << where << r.stdout_text;
    for (const auto& report : reports) EXPECT_NE(report["target"], "cursor");
    EXPECT_EQ(read(user / ".cursor" / "mcp.json"), broken);
    EXPECT_NE(read(user / ".codex" / "config.toml").find("[mcp_servers.zorv]"), std::string::npos);
    EXPECT_TRUE(nlohmann::json::parse(read(user / ".claude.json"))["mcpServers"].contains("zorv"));
  }
}

// doctor compares the token of every wired HTTPS entry with the home's: an entry the server
// would answer with 401 fails the diagnosis.
TEST_F(CliTest, DoctorFailsAnEntryWhoseTokenTheHomeDoesNotHold) {
  ASSERT_EQ(zorv({"--home", home.string(), "init"}).exit_code, 0);
  pretend_desktop_started(2026);
  ASSERT_EQ(zorv({"--home", home.string(), "wire-harnesses", "--https", "--target", "cursor",
                  "--target", "codex"})
                .exit_code,
            0);
  const auto token_check = [&] {
    const auto doctor = zorv({"--home", home.string(), "doctor", "--json"});
    const auto result = nlohmann::json::parse(doctor.stdout_text);
    for (const auto& c : result["checks"]) {
      if (c["id"] == "wired_tokens") return std::pair(doctor.exit_code, c);
    }
    ADD_FAILURE() << doctor.stdout_text;
    return std::pair(-1, nlohmann::json());
  };
  auto [code, check] = token_check();
  EXPECT_EQ(check["status"], "pass") << check.dump();
  EXPECT_EQ(check["symptom"], "2 wired HTTPS entries carry the home's bearer token.");
  // The server moved to another port: the entries still carry the home's token, and say so.
  pretend_desktop_started(2027);
  std::tie(code, check) = token_check();
  EXPECT_EQ(check["symptom"], "2 wired HTTPS entries carry the home's bearer token.");
  pretend_desktop_started(2026);

  std::ofstream(home / "auth_token") << "zorv_" << std::string(64, 'a') << "\n";
  std::tie(code, check) = token_check();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(check["status"], "fail");
  EXPECT_NE(check["symptom"].get<std::string>().find((user / ".codex" / "config.toml").string()),
            std::string::npos)
      << check.dump();
  const auto plain = zorv({"--home", home.string(), "doctor"});
  EXPECT_NE(plain.stdout_text.find("\n[fail] wired_tokens: 2 of 2 wired HTTPS entries carry"),
            std::string::npos)
      << plain.stdout_text;
  EXPECT_NE(plain.stderr_text.find("fix (wired_tokens): "), std::string::npos) << plain.stderr_text;

  // An entry for another home's server is that home's business.
  const auto other = dir.path() / "other";
  ASSERT_EQ(zorv({"--home", other.string(), "init"}).exit_code, 0);
  pretend_desktop_started(other, 2999);
  ASSERT_EQ(
      zorv({"--home", other.string(), "wire-harnesses", "--https", "--target", "codex"}).exit_code,
      0);
  std::tie(code, check) = token_check();
  EXPECT_EQ(check["symptom"].get<std::string>().find("codex"), std::string::npos) << check.dump();
  EXPECT_TRUE(check["symptom"].get<std::string>().starts_with("1 of 1 wired HTTPS entries"))
      << check.dump();

  fs::remove(home / "auth_token");
  std::tie(code, check) = token_check();
  EXPECT_EQ(check["status"], "fail");
  EXPECT_NE(check["root_cause"].get<std::string>().find("holds no token"), std::string::npos);
  // doctor only reads: it makes no token.
  EXPECT_FALSE(fs::exists(home / "auth_token"));
}

TEST_F(CliTest, SyncRemoteInitFailsWithGitsReasonWhenTheRemoteIsNoRepository) {
  ASSERT_EQ(zorv({"--home", home.string(), "init"}).exit_code, 0);
  const auto not_a_repo = dir.path() / "plain";
  fs::create_directories(not_a_repo);
  for (const auto& url : {(dir.path() / "nowhere").string(), not_a_repo.string()}) {
    const auto r = zorv({"--home", home.string(), "sync-remote", "init", url});
    EXPECT_EQ(r.exit_code, 1) << url;
    EXPECT_NE(r.stderr_text.find("Cannot reach the remote: "), std::string::npos) << r.stderr_text;
    EXPECT_NE(r.stderr_text.find("does not appear to be a git repository"), std::string::npos)
        << r.stderr_text;
    EXPECT_EQ(r.stdout_text, "");
  }
  EXPECT_FALSE(fs::exists(home / ".git"));
}

TEST_F(CliTest, SyncRemoteInitConnectsTheHomeToItsRemote) {
  const auto remote = dir.path() / "remote.git";
  ASSERT_EQ(run({"git", "init", "-q", "--bare", remote.string()}).exit_code, 0);
  ASSERT_EQ(zorv({"--home", home.string(), "init"}).exit_code, 0);
  // Without `--` the parser takes it for an option; after `--` the address is refused.
  EXPECT_EQ(zorv({"--home", home.string(), "sync-remote", "init", "--upload-pack=x"}).exit_code, 2);
  const auto refused =
      zorv({"--home", home.string(), "sync-remote", "init", "--", "--upload-pack=x"});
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

  // A full rebuild of the memory index over the seeded memory files, page snapshots pasted
  // into a note left out.
  std::ofstream(home / "01_MEMORY" / "snapshot.md")
      << "# Triage\n\nFlaky tests go to the quarantine board.\n\n## Latest page snapshot\n"
         "uid=1_0 RootWebArea \"Board\"\n  uid=1_1 StaticText \"Quarantine\"\n";
  const auto rebuilt = zorv({"--home", home.string(), "rebuild-index"});
  EXPECT_EQ(rebuilt.exit_code, 0) << rebuilt.stderr_text;
  EXPECT_TRUE(rebuilt.stdout_text.starts_with("Reindexed ")) << rebuilt.stdout_text;
  {
    storage::DbRouter router{core::HomeLayout(home)};
    auto store = router.get_agent_store("vovoreroder").value()->store;
    EXPECT_GT(read_int(*store, "SELECT COUNT(*) FROM chunks WHERE content LIKE '%quarantine%'"), 0);
    EXPECT_EQ(read_int(*store, "SELECT COUNT(*) FROM chunks WHERE content LIKE '%RootWebArea%'"),
              0);
  }

  std::ofstream(dir.path() / "a-file") << "x";
  const auto on_file = zorv({"--home", (dir.path() / "a-file").string(), "doctor", "--json"});
  EXPECT_EQ(on_file.exit_code, 1);
  EXPECT_NE(on_file.stderr_text.find("is not a directory"), std::string::npos);

  // A configuration file that does not parse is named with the position, every time, and the
  // checks run on without it.
  const auto corrupt = dir.path() / "corrupt";
  ASSERT_EQ(zorv({"--home", corrupt.string(), "init"}).exit_code, 0);
  std::ofstream(corrupt / "models.json") << "{\n  \"mode\": \"local\",\n  oops\n}\n";
  for (int run = 0; run < 2; ++run) {
    const auto r = zorv({"--home", corrupt.string(), "doctor"});
    EXPECT_NE(r.stderr_text.find("Invalid configuration: " + (corrupt / "models.json").string() +
                                 ": parse error at line 3, column 3: "),
              std::string::npos)
        << r.stderr_text;
    EXPECT_NE(r.stdout_text.find("[warn] settings_files: " + (corrupt / "models.json").string() +
                                 " cannot be read"),
              std::string::npos)
        << r.stdout_text;
  }

  // A database that cannot be opened is named.
  const auto blocked = dir.path() / "blocked";
  ASSERT_EQ(zorv({"--home", blocked.string(), "init"}).exit_code, 0);
  fs::remove(blocked / "shared.db");
  fs::create_directory(blocked / "shared.db");
  for (const char* command : {"doctor", "rebuild-index"}) {
    const auto r = zorv({"--home", blocked.string(), command});
    EXPECT_EQ(r.exit_code, 1) << command;
    EXPECT_NE(r.stderr_text.find("SQLite error: unable to open database file (" +
                                 (blocked / "shared.db").string() + ")"),
              std::string::npos)
        << r.stderr_text;
  }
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
  // program's check, so it must name the program too.
  pretend_desktop_started(2026);
  fs::remove(user / ".claude" / "settings.json");
  const auto https_wired =
      zorv({"--home", home.string(), "wire-harnesses", "--https", "--target", "claude-code"});
  ASSERT_EQ(https_wired.exit_code, 0) << https_wired.stderr_text;
  const auto https_entry = nlohmann::json::parse(read(user / ".claude.json"))["mcpServers"]["zorv"];
  EXPECT_FALSE(https_entry.contains("command")) << https_entry.dump();
  // No desktop serves the entry: the agent could not reach Zorv, so its tools are blocked.
  EXPECT_EQ(run_hook(), 2);
  zorv::platform::FileLock desktop;  // this test stands in for the running desktop
  ASSERT_TRUE(core::acquire_desktop_lock(core::HomeLayout(home), desktop));
  EXPECT_EQ(run_hook(), 0);
}

// The hook blocks only for what concerns its own home, and then names the one command that
// fixes it; other agents' broken files are reported and block nothing.
TEST_F(CliTest, PreToolCheckBlocksOnlyForItsOwnHome) {
  ASSERT_EQ(zorv({"--home", home.string(), "init"}).exit_code, 0);
  pretend_desktop_started(2026);
  ASSERT_EQ(zorv({"--home", home.string(), "wire-harnesses", "--target", "claude-code"}).exit_code,
            0);
  fs::create_directories(user / ".cursor");
  std::ofstream(user / ".cursor" / "mcp.json") << R"({"mcpServers": {"zorv": )";
  const auto doctor = zorv({"--home", home.string(), "doctor"});
  EXPECT_EQ(doctor.exit_code, 1) << doctor.stdout_text;
  const auto ok = zorv({"--home", home.string(), "doctor", "--pre-tool"});
  EXPECT_EQ(ok.exit_code, 0) << ok.stderr_text;
  EXPECT_NE(ok.stderr_text.find("note: cursor"), std::string::npos) << ok.stderr_text;
  EXPECT_EQ(run_hook(), 0);

  const std::string claude = (user / ".claude.json").string();
  const std::string fix = "wire-harnesses --target claude-code";
  struct Case {
    std::string what;
    std::string claude_json;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no entry", R"({"mcpServers": {}})", claude + " has no `zorv` entry"},
      {"another home",
       R"({"mcpServers": {"zorv": {"type": "stdio", "command": "/bin/true", "args": ["--home", "/elsewhere", "mcp", "--stdio"]}}})",
       "does not serve the home"},
      {"unparsable", "{", "is not a JSON object"},
      {"foreign token",
       R"({"mcpServers": {"zorv": {"type": "http", "url": "https://127.0.0.1:2026/mcp", "headers": {"Authorization": "Bearer zorv_other"}}}})",
       "carries a token"},
  };
  for (const auto& c : cases) {
    std::ofstream(user / ".claude.json", std::ios::trunc) << c.claude_json;
    const auto r = zorv({"--home", home.string(), "doctor", "--pre-tool"});
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_NE(r.stderr_text.find(c.message), std::string::npos) << c.what << r.stderr_text;
    // One fix, once.
    const auto at = r.stderr_text.find(fix);
    EXPECT_NE(at, std::string::npos) << c.what << r.stderr_text;
    EXPECT_EQ(r.stderr_text.find(fix, at + 1), std::string::npos) << c.what << r.stderr_text;
    EXPECT_EQ(run_hook(), 2) << c.what;
  }
}

// doctor fails for a file that holds (or, unparsable, names) a Zorv entry the agent cannot use;
// another agent's broken file is a note. A file wiring cannot parse is repaired by hand, and the
// fix says so rather than name the wiring that would refuse it.
TEST_F(CliTest, DoctorFailsOnlyForFilesThatHoldAZorvEntry) {
  ASSERT_EQ(zorv({"--home", home.string(), "init"}).exit_code, 0);
  ASSERT_EQ(zorv({"--home", home.string(), "wire-harnesses", "--target", "claude-code", "--stdio"})
                .exit_code,
            0);
  const fs::path cursor = user / ".cursor" / "mcp.json";
  fs::create_directories(cursor.parent_path());
  struct Case {
    std::string what;
    std::string text;
    int exit_code;
    std::string out;
    std::string err;
  };
  const std::string by_hand = "Repair " + cursor.string() + " by hand";
  const std::vector<Case> cases = {
      {"a comment, no entry", "{\n  // mine\n  \"mcpServers\": {}\n}", 0,
       "Not counted, as they hold no Zorv entry: cursor (malformed, " + cursor.string() +
           "): Invalid JSON syntax",
       ""},
      {"no server table", R"({"servers": {}})", 0,
       "Not counted, as they hold no Zorv entry: cursor (invalid_schema", ""},
      {"a broken entry", R"({"mcpServers": {"zorv": )", 1, "1 harness config issue(s): cursor",
       by_hand},
      {"an entry without a command", R"({"mcpServers": {"zorv": {}}})", 1,
       "1 harness config issue(s): cursor (invalid_schema)",
       // The wiring named rewrites the entry of the home the doctor ran on.
       "wire it again: `zorv --home " + zorv::harnesses::sh_single_quoted(home.string()) +
           " wire-harnesses --target cursor`"},
  };
  for (const auto& c : cases) {
    std::ofstream(cursor, std::ios::trunc) << c.text;
    const auto r = zorv({"--home", home.string(), "doctor"});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.what << "\n" << r.stdout_text << r.stderr_text;
    EXPECT_NE(r.stdout_text.find(c.out), std::string::npos) << c.what << "\n" << r.stdout_text;
    if (c.err.empty()) {
      EXPECT_EQ(r.stderr_text.find("harness_config_health"), std::string::npos) << r.stderr_text;
    } else {
      EXPECT_NE(r.stderr_text.find(c.err), std::string::npos) << c.what << "\n" << r.stderr_text;
    }
    if (c.err == by_hand) {
      EXPECT_EQ(r.stderr_text.find("--target cursor"), std::string::npos) << r.stderr_text;
    }
  }
}

// HTTPS entries name what the server will use: refused, saying why, until the desktop has
// started once and left its address and certificate; then the bound address and the CA.
TEST_F(CliTest, HttpsWiringWaitsForTheDesktopsFirstStart) {
  ASSERT_EQ(zorv({"--home", home.string(), "init"}).exit_code, 0);
  const auto early =
      zorv({"--home", home.string(), "wire-harnesses", "--https", "--target", "cursor"});
  EXPECT_EQ(early.exit_code, 1);
  EXPECT_NE(early.stderr_text.find("zorv-desktop has not started on this home yet"),
            std::string::npos)
      << early.stderr_text;
  EXPECT_FALSE(fs::exists(user / ".cursor"));

  pretend_desktop_started(41234);
  fs::remove(home / "certs" / "zorv-local-ca.pem");
  const auto no_ca =
      zorv({"--home", home.string(), "wire-harnesses", "--https", "--target", "cursor"});
  EXPECT_EQ(no_ca.exit_code, 1);
  EXPECT_NE(no_ca.stderr_text.find("zorv-local-ca.pem is missing"), std::string::npos)
      << no_ca.stderr_text;

  pretend_desktop_started(41234);
  const auto wired =
      zorv({"--home", home.string(), "wire-harnesses", "--https", "--target", "cursor"});
  ASSERT_EQ(wired.exit_code, 0) << wired.stderr_text;
  const auto report = nlohmann::json::parse(wired.stdout_text)[0];
  EXPECT_EQ(report["ca_trust"],
            "NODE_EXTRA_CA_CERTS=" + fs::canonical(home / "certs" / "zorv-local-ca.pem").string());
  EXPECT_EQ(nlohmann::json::parse(read(user / ".cursor" / "mcp.json"))["mcpServers"]["zorv"]["url"],
            "https://127.0.0.1:41234/mcp");
}

// `--all --workspace` writes Cursor's project file once (Grok's workspace wiring names it too).
TEST_F(CliTest, AFileTwoTargetsShareIsWrittenOnce) {
  ASSERT_EQ(zorv({"--home", home.string(), "init"}).exit_code, 0);
  const fs::path work = dir.path() / "work";
  fs::create_directories(work);
  auto r = program_request(
      {ZORV_CLI_BIN, "--home", home.string(), "wire-harnesses", "--all", "--workspace"}, user);
  r.working_dir = work;
  const auto out = zorv::platform::run_process(r);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->exit_code, 0) << out->stderr_text;
  EXPECT_TRUE(fs::is_regular_file(work / ".cursor" / "mcp.json"));
  EXPECT_FALSE(fs::exists(work / ".cursor" / "mcp.json.bak"));
  for (const auto& report : nlohmann::json::parse(out->stdout_text)) {
    if (report["target"] == "cursor") EXPECT_TRUE(report["backup_path"].is_null());
  }
}

// A home is made owner-only, and so is every file the program makes in it; a second `init`
// says the home is there.
TEST_F(CliTest, InitMakesAnOwnerOnlyHomeAndSaysWhenItExists) {
  const auto first = zorv({"--home", home.string(), "init"});
  ASSERT_EQ(first.exit_code, 0) << first.stderr_text;
  EXPECT_EQ(first.stdout_text, "Initialized " + home.string() + "\n");
  const auto again = zorv({"--home", home.string(), "init"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.stdout_text,
            "Home " + home.string() + " already exists; nothing in it was replaced\n");
  ASSERT_EQ(zorv({"--home", home.string(), "wire-harnesses", "--target", "claude-code"}).exit_code,
            0);
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(home)) {
    const auto mode = e.symlink_status().permissions() & fs::perms::mask;
    if (e.is_directory()) {
      EXPECT_EQ(mode, fs::perms::owner_all) << e.path();
    } else {
      ++files;
      EXPECT_EQ(mode & ~fs::perms::owner_exec, fs::perms::owner_read | fs::perms::owner_write)
          << e.path();
    }
  }
  EXPECT_GT(files, 10u);
  EXPECT_EQ(fs::status(home).permissions() & fs::perms::mask, fs::perms::owner_all);
}

// A settings file that cannot be read is a warning of doctor, which names it, before and after a
// start kept it aside.
TEST_F(CliTest, DoctorWarnsAboutUnreadableAndKeptSettingsFiles) {
  ASSERT_EQ(zorv({"--home", home.string(), "init"}).exit_code, 0);
  std::ofstream(home / "network.json") << R"({"bind_ip": "127.0.0.1", "po)";
  std::ofstream(home / "models.json.bad-20260101T000000Z") << "{";
  const auto doctor = zorv({"--home", home.string(), "doctor", "--json"});
  const auto result = nlohmann::json::parse(doctor.stdout_text);
  nlohmann::json check;
  for (const auto& c : result["checks"]) {
    if (c["id"] == "settings_files") check = c;
  }
  ASSERT_FALSE(check.is_null()) << doctor.stdout_text;
  EXPECT_EQ(check["status"], "warn");
  const std::string symptom = check["symptom"];
  EXPECT_NE(symptom.find((home / "network.json").string() + " cannot be read"), std::string::npos)
      << symptom;
  EXPECT_NE(symptom.find("kept as " + (home / "models.json.bad-20260101T000000Z").string()),
            std::string::npos)
      << symptom;
  // A text that does not parse is said as a parse error with its place.
  EXPECT_NE(symptom.find("(parse error at line 1, column "), std::string::npos) << symptom;
  EXPECT_EQ(symptom.find("JSON serialization error"), std::string::npos) << symptom;

  // What stands in for the kept file is what the program uses: the copy in the settings
  // database when it reads (as the start said on the terminal), else the defaults.
  const auto stand_in = [&] {
    const auto r =
        nlohmann::json::parse(zorv({"--home", home.string(), "doctor", "--json"}).stdout_text);
    for (const auto& c : r["checks"]) {
      if (c["id"] == "settings_files") return c["symptom"].get<std::string>();
    }
    return std::string();
  };
  EXPECT_NE(stand_in().find("models.json.bad-20260101T000000Z; the program uses the default model "
                            "configuration instead"),
            std::string::npos);
  ASSERT_TRUE(zorv::storage::set_app_setting(zorv::core::HomeLayout(home), "models_config",
                                             R"({"mode":"instant_light"})"));
  EXPECT_NE(stand_in().find("models.json.bad-20260101T000000Z; the program uses the model "
                            "configuration stored in the settings database instead"),
            std::string::npos);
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

// What a user does to the wiring, and what each agent then gets: Claude Code's hook as Claude
// Code runs it, Codex's entry as Codex starts it, and the doctor. No step may leave an agent
// blocked with a shell error, or silently without its tools.
TEST_F(CliTest, WiringNeverLeavesAnAgentBlockedOrSilentlyWithoutTools) {
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  const auto wire = [&](const fs::path& at, std::optional<fs::path> cwd = std::nullopt,
                        std::string program = ZORV_CLI_BIN) {
    return run({program, "--home", at.string(), "wire-harnesses", "--target", "claude-code",
                "--target", "codex"},
               std::nullopt, std::move(cwd));
  };
  const auto codex_home = [&] {
    auto doc = zorv::harnesses::parse_toml(read(user / ".codex" / "config.toml"));
    return doc ? (*doc)["mcp_servers"]["zorv"]["args"][1].value_or(std::string()) : std::string();
  };
  const auto settings_groups = [&] {
    const auto settings = nlohmann::json::parse(read(user / ".claude" / "settings.json"));
    return settings.contains("hooks") ? settings["hooks"].value("PreToolUse", nlohmann::json())
                                      : nlohmann::json();
  };
  struct Row {
    std::string what;
    std::function<void()> step;
  };
  const std::vector<Row> rows = {
      // A second home replaces the hook with its own, so the one command named ends the block.
      {"second home",
       [&] {
         const fs::path second = dir.path() / "test-home";
         ASSERT_EQ(zorv({"--home", home.string(), "init"}).exit_code, 0);
         ASSERT_EQ(zorv({"--home", second.string(), "init"}).exit_code, 0);
         ASSERT_EQ(wire(home).exit_code, 0);
         ASSERT_EQ(wire(second).exit_code, 0);
         EXPECT_EQ(settings_groups().size(), 1u) << settings_groups().dump();
         const auto h = hook(elsewhere);
         EXPECT_EQ(h.exit_code, 0) << h.stderr_text;
         EXPECT_EQ(codex_home(), second.string());
         EXPECT_GT(codex_tools(elsewhere), 0);
         EXPECT_EQ(zorv({"--home", second.string(), "doctor"}).exit_code, 0);
         ASSERT_EQ(wire(home).exit_code, 0);
         EXPECT_EQ(hook(elsewhere).exit_code, 0);
       }},
      // The home removed: the hook still blocks, in its own words, naming the unwiring, which
      // then leaves Claude Code and Codex as they were before Zorv.
      {"removed home",
       [&] {
         ASSERT_EQ(zorv({"--home", home.string(), "init"}).exit_code, 0);
         ASSERT_EQ(wire(home).exit_code, 0);
         fs::remove_all(home);
         const auto h = hook(elsewhere);
         EXPECT_EQ(h.exit_code, 2);
         EXPECT_NE(h.stderr_text.find("zorv: the Zorv home " + home.string() + " is gone"),
                   std::string::npos)
             << h.stderr_text;
         EXPECT_NE(h.stderr_text.find("unwire-harnesses --target claude-code"), std::string::npos)
             << h.stderr_text;
         EXPECT_EQ(h.stderr_text.find("cannot open"), std::string::npos) << h.stderr_text;
         EXPECT_EQ(zorv({"--home", home.string(), "doctor"}).exit_code, 1);
         const auto unwired = zorv({"--home", home.string(), "unwire-harnesses", "--all"});
         ASSERT_EQ(unwired.exit_code, 0) << unwired.stderr_text;
         const auto reports = nlohmann::json::parse(unwired.stdout_text);
         ASSERT_EQ(reports.size(), 8u);
         EXPECT_EQ(reports[1]["target"], "claude-code");
         EXPECT_EQ(reports[1]["removed"], true);
         EXPECT_EQ(reports[3]["removed"], true);
         EXPECT_TRUE(settings_groups().is_null()) << settings_groups().dump();
         EXPECT_FALSE(
             nlohmann::json::parse(read(user / ".claude.json"))["mcpServers"].contains("zorv"));
         EXPECT_EQ(read(user / ".codex" / "config.toml").find("zorv"), std::string::npos);
         EXPECT_FALSE(fs::exists(home));
         // Nothing left to remove: said, not an error.
         const auto again =
             zorv({"--home", home.string(), "unwire-harnesses", "--target", "claude-code"});
         EXPECT_EQ(again.exit_code, 0);
         EXPECT_EQ(nlohmann::json::parse(again.stdout_text)[0]["removed"], false);
       }},
      // The program moved: the hook names it and the fix; the doctor fails Codex's entry.
      {"moved program",
       [&] {
         ASSERT_EQ(zorv({"--home", home.string(), "init"}).exit_code, 0);
         const fs::path copy = dir.path() / "bin" / "zorv";
         fs::create_directories(copy.parent_path());
         fs::copy_file(ZORV_CLI_BIN, copy);
         ASSERT_EQ(wire(home, std::nullopt, copy.string()).exit_code, 0);
         fs::remove(copy);
         const auto h = hook(elsewhere);
         EXPECT_EQ(h.exit_code, 2);
         EXPECT_NE(h.stderr_text.find("zorv: the program " + copy.string() +
                                      " that this Claude Code hook runs is gone"),
                   std::string::npos)
             << h.stderr_text;
         EXPECT_EQ(h.stderr_text.find("not found"), std::string::npos) << h.stderr_text;
         EXPECT_EQ(codex_tools(elsewhere), -1);
         const auto doctor = zorv({"--home", home.string(), "doctor"});
         EXPECT_EQ(doctor.exit_code, 1);
         EXPECT_NE(doctor.stdout_text.find("codex"), std::string::npos) << doctor.stdout_text;
         // The fix it names, typed as it reads with the program where it is now, ends the
         // block (the home's path holds a quote).
         const auto at = h.stderr_text.find("(`zorv --home ");
         ASSERT_NE(at, std::string::npos) << h.stderr_text;
         const auto end = h.stderr_text.find('`', at + 2);
         ASSERT_NE(end, std::string::npos) << h.stderr_text;
         const fs::path moved = dir.path() / "bin2" / "zorv";
         fs::create_directories(moved.parent_path());
         fs::copy_file(ZORV_CLI_BIN, moved);
         env = {{"PATH", moved.parent_path().string() + ":" + std::getenv("PATH")}};
         const auto fixed = run({"sh", "-c", h.stderr_text.substr(at + 2, end - at - 2)});
         env.clear();
         EXPECT_EQ(fixed.exit_code, 0) << fixed.stderr_text;
         EXPECT_EQ(hook(elsewhere).exit_code, 0);
         // The doctor's fix, typed the same way, mends Codex's entry too, on this home.
         const std::string marker = "fix (harness_config_health): ";
         const auto line = doctor.stderr_text.find(marker);
         ASSERT_NE(line, std::string::npos) << doctor.stderr_text;
         const auto open = doctor.stderr_text.find('`', line);
         const auto close = doctor.stderr_text.find('`', open + 1);
         ASSERT_NE(close, std::string::npos) << doctor.stderr_text;
         env = {{"PATH", moved.parent_path().string() + ":" + std::getenv("PATH")}};
         const auto mended =
             run({"sh", "-c", doctor.stderr_text.substr(open + 1, close - open - 1)});
         env.clear();
         EXPECT_EQ(mended.exit_code, 0) << mended.stderr_text;
         EXPECT_GT(codex_tools(elsewhere), 0);
         EXPECT_EQ(codex_home(), home.string());
         EXPECT_EQ(zorv({"--home", home.string(), "doctor"}).exit_code, 0);
       }},
      // A relative home, by flag and by ZORV_HOME, and one with `~`: every entry and the hook
      // name the absolute folder, and work from any other folder.
      {"relative home",
       [&] {
         const fs::path work = dir.path() / "work";
         fs::create_directories(work);
         ASSERT_EQ(run({ZORV_CLI_BIN, "--home", "zh", "init"}, std::nullopt, work).exit_code, 0);
         ASSERT_EQ(run({ZORV_CLI_BIN, "--home", "./zh", "wire-harnesses", "--target", "claude-code",
                        "--target", "codex"},
                       std::nullopt, work)
                       .exit_code,
                   0);
         EXPECT_EQ(codex_home(), (work / "zh").string());
         EXPECT_EQ(hook(elsewhere).exit_code, 0);
         EXPECT_GT(codex_tools(elsewhere), 0);
         EXPECT_EQ(zorv({"--home", (work / "zh").string(), "doctor"}).exit_code, 0);
         env = {{"ZORV_HOME", "./zh"}};
         ASSERT_EQ(run({ZORV_CLI_BIN, "wire-harnesses", "--target", "codex"}, std::nullopt, work)
                       .exit_code,
                   0);
         EXPECT_EQ(codex_home(), (work / "zh").string());
         env.clear();
         const auto tilde = run({ZORV_CLI_BIN, "--home", "~/zt", "init"}, std::nullopt, work);
         EXPECT_EQ(tilde.stdout_text, "Initialized " + (user / "zt").string() + "\n");
         EXPECT_FALSE(fs::exists(work / "~"));
         const auto other = run({ZORV_CLI_BIN, "--home", "~nobody/zt", "init"}, std::nullopt, work);
         EXPECT_EQ(other.exit_code, 1);
         EXPECT_NE(other.stderr_text.find("another user's folder"), std::string::npos)
             << other.stderr_text;
         EXPECT_FALSE(fs::exists(work / "~nobody"));
       }},
      // HTTPS from a session whose agents lack the CA setting: the wiring says so and fails;
      // the hook, run in Claude Code's environment, blocks naming the setting.
      {"missing CA setting",
       [&] {
         ASSERT_EQ(zorv({"--home", home.string(), "init"}).exit_code, 0);
         pretend_desktop_started(2026);
         trust_ca = false;
         const auto wired = run({ZORV_CLI_BIN, "--home", home.string(), "wire-harnesses", "--https",
                                 "--target", "claude-code", "--target", "codex"});
         EXPECT_EQ(wired.exit_code, 1);
         EXPECT_NE(wired.stderr_text.find("zorv: claude-code: wired over HTTPS, but Claude Code "
                                          "will not trust the server's certificate: "
                                          "NODE_EXTRA_CA_CERTS is not set"),
                   std::string::npos)
             << wired.stderr_text;
         EXPECT_NE(wired.stderr_text.find("CODEX_CA_CERTIFICATE is not set"), std::string::npos)
             << wired.stderr_text;
         EXPECT_EQ(nlohmann::json::parse(wired.stdout_text).size(), 2u);
         zorv::platform::FileLock desktop;
         ASSERT_TRUE(core::acquire_desktop_lock(core::HomeLayout(home), desktop));
         const auto h = hook(elsewhere);
         EXPECT_EQ(h.exit_code, 2);
         EXPECT_NE(h.stderr_text.find("Claude Code does not trust the certificate"),
                   std::string::npos)
             << h.stderr_text;
         EXPECT_NE(h.stderr_text.find("NODE_EXTRA_CA_CERTS=" +
                                      fs::canonical(home / "certs" / "zorv-local-ca.pem").string()),
                   std::string::npos)
             << h.stderr_text;
         env = {{"NODE_EXTRA_CA_CERTS", (dir.path() / "other-ca.pem").string()}};
         std::ofstream(dir.path() / "other-ca.pem") << "another CA";
         EXPECT_EQ(hook(elsewhere).exit_code, 2);
         env.clear();
         trust_ca = true;
         EXPECT_EQ(hook(elsewhere).exit_code, 0);
       }},
      // network.json edited while a desktop runs (it still listens where it started): wiring
      // refuses, naming the restart, and writes nothing.
      {"edited port",
       [&] {
         ASSERT_EQ(zorv({"--home", home.string(), "init"}).exit_code, 0);
         pretend_desktop_started(1);
         zorv::platform::FileLock desktop;
         ASSERT_TRUE(core::acquire_desktop_lock(core::HomeLayout(home), desktop));
         const auto wired = zorv({"--home", home.string(), "wire-harnesses", "--https", "--target",
                                  "claude-code", "--target", "codex"});
         EXPECT_EQ(wired.exit_code, 1);
         EXPECT_NE(wired.stderr_text.find("does not answer at https://127.0.0.1:1/mcp"),
                   std::string::npos)
             << wired.stderr_text;
         EXPECT_NE(wired.stderr_text.find("restart zorv-desktop"), std::string::npos)
             << wired.stderr_text;
         EXPECT_FALSE(fs::exists(user / ".claude.json"));
         EXPECT_FALSE(fs::exists(user / ".codex"));
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    user = dir.path() / ("user " + row.what);
    home = dir.path() / ("it's home " + row.what);
    fs::create_directories(user);
    row.step();
    trust_ca = true;
    env.clear();
  }
}

// One memory of every tier, committed through the stdio server, is found by a search once and
// listed once in each store that holds it, before and after `zorv rebuild-index` (twice): none
// is lost, none found a second time as part of its markdown file.
TEST_F(CliTest, RebuildIndexKeepsEveryCommittedMemoryOnce) {
  ASSERT_EQ(zorv({"--home", home.string(), "init"}).exit_code, 0);
  struct Tier {
    const char* name;
    std::size_t in_agent;   // listed in the built-in agent's database
    std::size_t in_shared;  // listed in the shared one
  };
  const std::vector<Tier> tiers = {{"short_term", 1, 0}, {"long_term", 1, 0},
                                   {"project", 1, 0},    {"global", 0, 1},
                                   {"hybrid", 1, 1},     {"skill_candidate", 1, 0}};
  const auto mark = [](std::size_t i) { return "rebuildmark" + std::to_string(i); };
  std::vector<nlohmann::json> commits;
  for (std::size_t i = 0; i < tiers.size(); ++i) {
    commits.push_back({{"name", "memory_commit"},
                       {"arguments",
                        {{"tier", tiers[i].name},
                         {"key", std::string("Rule of ") + tiers[i].name},
                         {"content", mark(i) + " is kept by a rebuild"},
                         {"evidence", {"review"}}}}});
  }
  const auto committed = stdio_replies(home, commits);
  for (std::size_t i = 0; i < tiers.size(); ++i) {
    const nlohmann::json& reply = committed.at(static_cast<int>(i));
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    EXPECT_EQ(reply["result"]["structuredContent"]["status"], "COMMITTED") << reply.dump();
  }
  const auto check = [&](const std::string& when) {
    std::vector<nlohmann::json> calls;
    for (std::size_t i = 0; i < tiers.size(); ++i) {
      calls.push_back({{"name", "tool_search_memory"}, {"arguments", {{"query", mark(i)}}}});
      for (const char* db : {"vovoreroder", "shared"}) {
        calls.push_back({{"name", "tool_list_persisted_memories"},
                         {"arguments", {{"agent_id", db}, {"query", mark(i)}}}});
      }
    }
    const auto replies = stdio_replies(home, calls);
    for (std::size_t i = 0; i < tiers.size(); ++i) {
      SCOPED_TRACE(when + ": " + tiers[i].name);
      const auto at = [&](std::size_t k) {
        return replies.at(static_cast<int>(3 * i + k))["result"]["structuredContent"];
      };
      std::size_t hits = 0;
      const auto search = at(0);
      for (const auto& hit : search["hits"]) {
        if (hit["snippet"].get<std::string>().find(mark(i)) != std::string::npos) ++hits;
      }
      EXPECT_EQ(hits, 1u) << search.dump();
      const auto in_agent = at(1);
      const auto in_shared = at(2);
      ASSERT_TRUE(in_agent.is_object() && in_shared.is_object())
          << replies.at(static_cast<int>(3 * i + 1)).dump();
      EXPECT_EQ(in_agent["items"].size(), tiers[i].in_agent) << in_agent.dump();
      EXPECT_EQ(in_shared["items"].size(), tiers[i].in_shared) << in_shared.dump();
    }
  };
  check("before a rebuild");
  for (const char* when : {"after a rebuild", "after a second rebuild"}) {
    const auto rebuilt = zorv({"--home", home.string(), "rebuild-index"});
    ASSERT_EQ(rebuilt.exit_code, 0) << rebuilt.stderr_text;
    check(when);
  }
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
  ASSERT_EQ(zorv({"--home", home.string(), "init"}).exit_code, 0);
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
