// The harness wiring on a temporary user home holding real agent files.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fstream>
#include <sstream>

#include "harnesses/audit.hpp"
#include "harnesses/companion.hpp"
#include "harnesses/companion_texts.hpp"
#include "harnesses/config_files.hpp"
#include "harnesses/custom_agents.hpp"
#include "harnesses/install_prompt.hpp"
#include "harnesses/targets.hpp"
#include "harnesses/wiring.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace zorv::harnesses {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Json read_json(const fs::path& p) {
  return Json::parse(read(p));
}

unsigned mode_of(const fs::path& p) {
  return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::mask);
}

// A user home with the files real agents leave behind.
class HarnessHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    user = dir.path() / "user";
    home = core::HomeLayout(dir.path() / "zorv-home");
    fs::create_directories(home.root());
    write(user / ".claude.json",
          R"({"numStartups": 3, "mcpServers": {"other": {"command": "npx", "args": ["x"]}},
              "projects": {"/p": {"b": 1, "a": 2}}})");
    write(user / ".codex" / "config.toml",
          "# my settings\nmodel = \"o4\"\n\n[mcp_servers.other]\ncommand = \"npx\"\n");
    write(user / ".cursor" / "mcp.json", "{\n  // my servers\n  \"mcpServers\": {}\n}\n");
    write(user / ".gemini" / "config" / "mcp_config.json",
          R"({"timeout": 30, "mcpServers": {"a": {"httpUrl": "https://a"}}})");
    write(user / ".claude" / "settings.json",
          R"({"hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command",
              "command": "my-own-check"}]}], "Stop": []}, "theme": "dark"})");
  }

  WireHarnessOptions stdio(std::vector<HarnessTarget> targets) {
    WireHarnessOptions o;
    o.targets = std::move(targets);
    o.binary_path = "/opt/zorv/bin/zorv";
    o.user_home = user;
    o.appdata_dir = dir.path() / "config";
    return o;
  }

  TempDir dir;
  fs::path user;
  core::HomeLayout home{fs::path()};
};

TEST_F(HarnessHomeTest, WiringClaudeCodeKeepsOtherServersAndTheUsersHook) {
  const auto first = wire_harnesses(home, stdio({HarnessTarget::claude_code}));
  ASSERT_TRUE(first) << first.error().message();
  const auto again = wire_harnesses(home, stdio({HarnessTarget::claude_code}));
  ASSERT_TRUE(again);

  const Json doc = read_json(user / ".claude.json");
  EXPECT_EQ(doc["numStartups"], 3);
  EXPECT_EQ(doc["mcpServers"]["other"]["command"], "npx");
  const Json& entry = doc["mcpServers"]["zorv"];
  EXPECT_EQ(entry["type"], "stdio");
  EXPECT_EQ(entry["command"], "/opt/zorv/bin/zorv");
  EXPECT_EQ(entry["args"],
            Json::array({"--home", display_path(fs::canonical(home.root())), "mcp", "--stdio"}));
  EXPECT_FALSE(entry.contains("env"));
  // Keys sorted at every level, one line feed at the end; the backup holds the first result.
  const std::string text = read(user / ".claude.json");
  EXPECT_LT(text.find("\"a\""), text.find("\"b\""));
  EXPECT_TRUE(text.ends_with("}\n") && !text.ends_with("\n\n"));
  EXPECT_EQ((*again)[0].backup_path, display_path(user / ".claude.json.bak"));
  EXPECT_EQ(read_json(user / ".claude.json.bak"), doc);

  // The user's own PreToolUse group stays; ours is there exactly once.
  const Json settings = read_json(user / ".claude" / "settings.json");
  EXPECT_EQ(settings["theme"], "dark");
  EXPECT_TRUE(settings["hooks"].contains("Stop"));
  const Json& pre = settings["hooks"]["PreToolUse"];
  ASSERT_EQ(pre.size(), 2u);
  EXPECT_EQ(pre[0]["hooks"][0]["command"], "my-own-check");
  EXPECT_EQ(pre[1]["matcher"], "Edit|Write|Bash");
  const fs::path script = home.root() / "hooks" / "claude_pretool.sh";
  const std::string command = pre[1]["hooks"][0]["command"];
  EXPECT_TRUE(command.ends_with("; sh \"" + script.string() + "\"")) << command;
  EXPECT_EQ((*again)[0].companion_path, script.string());
  const std::string script_text = read(script);
  EXPECT_TRUE(script_text.starts_with("# Zorv fail-closed PreToolUse hook (zero .bat)\nset -u\n"))
      << script_text;
  EXPECT_TRUE(
      script_text.ends_with("'/opt/zorv/bin/zorv' --home '" + home.root().string() +
                            "' doctor --pre-tool >/dev/null\nif [ $? -ne 0 ]; then exit 2; fi\n"))
      << script_text;

  // Another home's hook is replaced, not joined: Claude Code serves one home at a time.
  const fs::path other = dir.path() / "other home";
  ASSERT_TRUE(install_claude_pretool_hook(other, user, "/opt/zorv/bin/zorv", false));
  const Json replaced = read_json(user / ".claude" / "settings.json")["hooks"]["PreToolUse"];
  ASSERT_EQ(replaced.size(), 2u) << replaced.dump();
  EXPECT_EQ(replaced[0]["hooks"][0]["command"], "my-own-check");
  EXPECT_NE(replaced[1]["hooks"][0]["command"].get<std::string>().find(
                (other / "hooks" / "claude_pretool.sh").string()),
            std::string::npos);

  // Unwiring takes the entry and the hook out, and leaves the user's own hooks.
  ASSERT_TRUE(unwire_harness(HarnessTarget::claude_code, home, user, std::nullopt).value_or(false));
  const Json after = read_json(user / ".claude" / "settings.json");
  ASSERT_EQ(after["hooks"]["PreToolUse"].size(), 1u) << after.dump();
  EXPECT_EQ(after["hooks"]["PreToolUse"][0]["hooks"][0]["command"], "my-own-check");
  EXPECT_TRUE(after["hooks"].contains("Stop"));
  EXPECT_FALSE(read_json(user / ".claude.json")["mcpServers"].contains("zorv"));
  EXPECT_FALSE(unwire_harness(HarnessTarget::claude_code, home, user, std::nullopt).value_or(true));
}

TEST_F(HarnessHomeTest, HttpsEntriesAndTheirFilesArePrivate) {
  auto o = stdio({HarnessTarget::claude_code, HarnessTarget::codex});
  o.transport = WireTransport::https;
  o.url = "https://127.0.0.1:2026/mcp";
  o.bearer_token = "zorv_secret";
  // Files the agents created world-readable: once they hold the token they are private.
  fs::permissions(user / ".claude.json", fs::perms(0644));
  fs::permissions(user / ".codex" / "config.toml", fs::perms(0644));
  const auto reports = wire_harnesses(home, o);
  ASSERT_TRUE(reports) << reports.error().message();
  for (const auto& f :
       {user / ".claude.json", user / ".codex" / "config.toml", user / ".claude.json.bak"}) {
    EXPECT_EQ(mode_of(f), 0600u) << f;
  }
  // Each report says how that agent trusts the home's CA.
  const std::string ca = display_path(fs::canonical(home.root())) + "/certs/zorv-local-ca.pem";
  EXPECT_EQ((*reports)[0].ca_trust, "NODE_EXTRA_CA_CERTS=" + ca);
  EXPECT_EQ((*reports)[1].ca_trust, "CODEX_CA_CERTIFICATE=" + ca);
  EXPECT_EQ(wire_report_to_json((*reports)[0])["ca_trust"], "NODE_EXTRA_CA_CERTS=" + ca);
  // Stdio reports keep their old shape.
  const auto plain = wire_harnesses(home, stdio({HarnessTarget::generic_mcp}));
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_FALSE(wire_report_to_json((*plain)[0]).contains("ca_trust"));

  // Claude Desktop never connects to a remote entry of its file: refused, nothing written.
  o.targets = {HarnessTarget::claude_desktop};
  EXPECT_EQ(wire_harnesses(home, o).error().message(),
            "Invalid configuration: Claude Desktop does not connect to remote servers listed in "
            "its configuration file; wire it with the stdio entry");
  EXPECT_FALSE(fs::exists(dir.path() / "config" / "Claude"));
}

// Each target's entry in the shape its agent documents, in the file it reads.
TEST_F(HarnessHomeTest, EntriesHaveEachAgentsShape) {
  fs::remove(user / ".cursor" / "mcp.json");
  const std::string home_text = display_path(fs::canonical(home.root()));
  const Json args = Json::array({"--home", home_text, "mcp", "--stdio"});
  const Json auth = {{"Authorization", "Bearer t"}};
  const std::string url = "https://127.0.0.1:2026/mcp";
  const fs::path roo = user / ".config" / "Code" / "User" / "globalStorage" /
                       "rooveterinaryinc.roo-cline" / "settings" / "mcp_settings.json";
  struct Case {
    HarnessTarget target;
    fs::path file;
    Json stdio_entry;
    Json https_entry;  // null: refused
  };
  const std::vector<Case> cases = {
      {HarnessTarget::claude_code,
       user / ".claude.json",
       {{"type", "stdio"}, {"command", "/opt/zorv/bin/zorv"}, {"args", args}},
       {{"type", "http"}, {"url", url}, {"headers", auth}}},
      {HarnessTarget::claude_desktop,
       dir.path() / "config" / "Claude" / "claude_desktop_config.json",
       {{"command", "/opt/zorv/bin/zorv"}, {"args", args}},
       nullptr},
      {HarnessTarget::cursor,
       user / ".cursor" / "mcp.json",
       {{"type", "stdio"}, {"command", "/opt/zorv/bin/zorv"}, {"args", args}},
       {{"type", "http"}, {"url", url}, {"headers", auth}}},
      {HarnessTarget::roo_code,
       roo,
       {{"type", "stdio"}, {"command", "/opt/zorv/bin/zorv"}, {"args", args}},
       {{"type", "streamable-http"}, {"url", url}, {"headers", auth}}},
      {HarnessTarget::codex,
       user / ".codex" / "config.toml",
       {{"command", "/opt/zorv/bin/zorv"},
        {"args", Json::array({"--home", home.root().string(), "mcp", "--stdio"})}},
       {{"url", url}, {"http_headers", auth}}},
      {HarnessTarget::grok,
       user / ".grok" / "config.toml",
       {{"command", "/opt/zorv/bin/zorv"},
        {"args", Json::array({"--home", home.root().string(), "mcp", "--stdio"})}},
       {{"url", url}, {"headers", auth}}},
  };
  ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(harness_target_id(c.target)));
    const auto entry_of = [&]() -> Json {
      if (!is_toml_target(c.target)) return read_json(c.file)["mcpServers"]["zorv"];
      auto doc = parse_toml(read(c.file));
      EXPECT_TRUE(doc);
      // The TOML agents' tables compared through their JSON form.
      std::ostringstream out;
      out << toml::json_formatter{*doc->at_path("mcp_servers.zorv").as_table()};
      return Json::parse(out.str());
    };
    const auto wired = wire_harnesses(home, stdio({c.target}));
    ASSERT_TRUE(wired) << wired.error().message();
    EXPECT_EQ((*wired)[0].config_path, display_path(c.file));
    EXPECT_EQ(harness_config_path(c.target, home.root(), user, dir.path() / "config"), c.file);
    EXPECT_EQ(entry_of(), c.stdio_entry);
    auto o = stdio({c.target});
    o.transport = WireTransport::https;
    o.url = url;
    o.bearer_token = "t";
    const auto https = wire_harnesses(home, o);
    ASSERT_EQ(bool(https), !c.https_entry.is_null());
    if (https) {
      EXPECT_EQ(entry_of(), c.https_entry);
    }
  }
}

// A token written into a file: the file ends private whatever its mode was; a file without
// one keeps its mode.
TEST_F(HarnessHomeTest, ConfigFilesKeepTheirModeUnlessTheyHoldAToken) {
  fs::permissions(user / ".claude.json", fs::perms(0640));
  ASSERT_TRUE(wire_harnesses(home, stdio({HarnessTarget::claude_code})));
  EXPECT_EQ(mode_of(user / ".claude.json"), 0640u);
}

// The TOML agents' files are edited in place: every byte outside our table stays.
TEST_F(HarnessHomeTest, TomlFilesKeepTheirTextAroundOurTable) {
  const fs::path file = user / ".codex" / "config.toml";
  const std::string before =
      "# my settings\nmodel = \"o4\"\n\n[mcp_servers.zorv]\ncommand = \"old\"\n"
      "# introduces the next one\n[mcp_servers.other]\ncommand = \"npx\"  # why npx\n"
      "notes = \"\"\"\n[mcp_servers.zorv]\n\"\"\"\n";
  write(file, before);
  ASSERT_TRUE(wire_harnesses(home, stdio({HarnessTarget::codex})));
  const std::string table =
      "[mcp_servers.zorv]\ncommand = \"/opt/zorv/bin/zorv\"\nargs = [\"--home\", \"" +
      home.root().string() + "\", \"mcp\", \"--stdio\"]\n";
  const std::string expected =
      "# my settings\nmodel = \"o4\"\n\n" + table + before.substr(before.find("# introduces"));
  EXPECT_EQ(read(file), expected);
  ASSERT_TRUE(wire_harnesses(home, stdio({HarnessTarget::codex})));
  EXPECT_EQ(read(file), expected);
  EXPECT_FALSE(fs::exists(user / ".codex" / "config.toml.bak"));
  EXPECT_TRUE(*unwire_harness(HarnessTarget::codex, home, user, std::nullopt));
  EXPECT_EQ(read(file),
            "# my settings\nmodel = \"o4\"\n\n" + before.substr(before.find("# introduces")));

  // An entry the line editor cannot reach (an inline table) forces a whole rewrite: the old
  // text goes to a backup, and a later rewrite never replaces an earlier backup.
  const std::string inline_entry = "# keep me\nmcp_servers = { zorv = { command = \"x\" } }\n";
  write(file, inline_entry);
  const auto first = wire_harnesses(home, stdio({HarnessTarget::codex}));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ((*first)[0].backup_path, display_path(user / ".codex" / "config.toml.bak"));
  write(file, "mcp_servers = { zorv = { command = \"y\" } }\n");
  const auto second = wire_harnesses(home, stdio({HarnessTarget::codex}));
  EXPECT_EQ((*second)[0].backup_path, display_path(user / ".codex" / "config.toml.bak.1"));
  EXPECT_EQ(read(user / ".codex" / "config.toml.bak"), inline_entry);
  EXPECT_EQ(parse_toml(read(file))->at_path("mcp_servers.zorv.command").value<std::string>(),
            "/opt/zorv/bin/zorv");
}

// Claude Code's two files are both checked before either is written; errors name the file.
TEST_F(HarnessHomeTest, ClaudeSettingsAreCheckedBeforeAnyWrite) {
  const fs::path settings = user / ".claude" / "settings.json";
  const std::string claude_before = read(user / ".claude.json");
  const std::string named = "'" + settings.string() + "'";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"hooks": []})", "Expected 'hooks' object in " + named},
      {R"({"hooks": {"PreToolUse": {}}})", "Expected 'hooks.PreToolUse' array in " + named},
      {"[1]", "Expected JSON object in " + named},
      {"{\n  // mine\n}", "Invalid strict JSON in " + named},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    write(settings, text);
    const auto wired = wire_harnesses(home, stdio({HarnessTarget::claude_code}));
    ASSERT_FALSE(wired);
    EXPECT_NE(wired.error().message().find(message), std::string::npos) << wired.error().message();
    EXPECT_EQ(read(user / ".claude.json"), claude_before);
    EXPECT_EQ(read(settings), text);
    EXPECT_FALSE(fs::exists(user / ".claude.json.bak"));
    EXPECT_FALSE(fs::exists(home.root() / "hooks"));
  }
  // A settings file replaced keeps its old text beside it.
  write(settings, R"({"theme": "light"})");
  ASSERT_TRUE(wire_harnesses(home, stdio({HarnessTarget::claude_code})));
  EXPECT_EQ(read(user / ".claude" / "settings.json.bak"), R"({"theme": "light"})");
  EXPECT_EQ(read_json(settings)["hooks"]["PreToolUse"].size(), 1u);
}

// Agent files kept elsewhere through a link are written where they live; the link stays.
TEST_F(HarnessHomeTest, LinkedAgentFilesAreWrittenAtTheirTarget) {
  const fs::path real = dir.path() / "dotfiles" / "cursor-mcp.json";
  write(real, R"({"mcpServers": {"mine": {"command": "a"}}})");
  fs::remove(user / ".cursor" / "mcp.json");
  fs::create_symlink(real, user / ".cursor" / "mcp.json");
  ASSERT_TRUE(wire_harnesses(home, stdio({HarnessTarget::cursor})));
  EXPECT_TRUE(fs::is_symlink(user / ".cursor" / "mcp.json"));
  const Json doc = read_json(real);
  EXPECT_TRUE(doc["mcpServers"].contains("mine"));
  EXPECT_TRUE(doc["mcpServers"].contains("zorv"));
  // A link that leads nowhere is refused, not replaced.
  fs::remove(real);
  EXPECT_FALSE(wire_harnesses(home, stdio({HarnessTarget::cursor})));
  EXPECT_TRUE(fs::is_symlink(user / ".cursor" / "mcp.json"));
  EXPECT_FALSE(fs::exists(real));
}

// Companion files are written inside their folder without following a link: a planted link
// is refused with an error naming it, and what it points at is untouched.
TEST_F(HarnessHomeTest, CompanionFilesRefuseLinks) {
  const fs::path bashrc = user / ".bashrc";
  write(bashrc, "export PATH\n");
  ScopedEnv own_home("HOME", user.c_str());
  const fs::path repo = dir.path() / "skills-repo";
  fs::create_directories(repo / "skills" / "zorv");
  write(user / ".gemini" / "config" / "skills_repo.json",
        Json{{"repo_path", repo.string()}}.dump());
  fs::create_symlink("../../../user/.bashrc", repo / "skills" / "zorv" / "SKILL.md");
  const auto wired = wire_harnesses(home, stdio({HarnessTarget::vovoreroder}));
  ASSERT_FALSE(wired);
  EXPECT_NE(wired.error().message().find((repo / "skills" / "zorv" / "SKILL.md").string()),
            std::string::npos)
      << wired.error().message();
  EXPECT_EQ(read(bashrc), "export PATH\n");

  fs::remove(repo / "skills" / "zorv" / "SKILL.md");
  fs::create_symlink(bashrc, user / ".gemini" / "GEMINI.md");
  EXPECT_FALSE(wire_harnesses(home, stdio({HarnessTarget::vovoreroder})));
  EXPECT_EQ(read(bashrc), "export PATH\n");
  EXPECT_EQ(read(repo / "skills" / "zorv" / "SKILL.md"), kPlaybookSkill);

  fs::create_directories(home.root() / "hooks");
  fs::create_symlink(bashrc, home.root() / "hooks" / "claude_pretool.sh");
  EXPECT_FALSE(install_claude_pretool_hook(home.root(), user, "/opt/zorv/bin/zorv", false));
  EXPECT_EQ(read(bashrc), "export PATH\n");
}

// Numbers a rewrite would change stop it; every 64-bit integer is written back as it was.
TEST_F(HarnessHomeTest, AgentFileNumbersSurviveOrStopTheRewrite) {
  const std::string big = R"({"a": 18446744073709551615, "b": -9223372036854775808, "c": 0.1,
                              "d": 1e300})";
  write(user / ".claude.json", big);
  ASSERT_TRUE(wire_harnesses(home, stdio({HarnessTarget::claude_code})));
  const std::string text = read(user / ".claude.json");
  for (const char* n : {"18446744073709551615", "-9223372036854775808", "0.1", "1e+300"}) {
    EXPECT_NE(text.find(n), std::string::npos) << n << "\n" << text;
  }
  const std::string huge = R"({"id": 123456789012345678901234567890})";
  write(user / ".claude.json", huge);
  const auto refused = wire_harnesses(home, stdio({HarnessTarget::claude_code}));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("123456789012345678901234567890"), std::string::npos);
  EXPECT_EQ(read(user / ".claude.json"), huge);

  const std::vector<std::pair<std::string, std::optional<std::string>>> numbers = {
      {"[1, -2, 18446744073709551615, 0.5, 2.50, 1E2, 0.30000000000000004]", std::nullopt},
      {"[18446744073709551616]", "18446744073709551616"},
      {"[0.1000000000000000000000001]", "0.1000000000000000000000001"},
  };
  for (const auto& [json_text, inexact] : numbers) {
    EXPECT_EQ(inexact_json_number(json_text), inexact) << json_text;
  }
}

// Something other than a regular file at an agent's name is refused, never waited on.
TEST_F(HarnessHomeTest, AFifoAtAnAgentFileIsNotRead) {
  fs::remove(user / ".claude.json");
  ASSERT_EQ(::mkfifo((user / ".claude.json").c_str(), 0600), 0);
  EXPECT_FALSE(wire_harnesses(home, stdio({HarnessTarget::claude_code})));
  const auto status = list_harness_wire_status(home, user, std::nullopt);
  ASSERT_TRUE(status);
  EXPECT_FALSE((*status)[1].wired);
  const auto report = audit_harnesses(home, user, std::nullopt, std::nullopt);
  EXPECT_EQ(report->findings[1].status, "malformed");
  EXPECT_TRUE(fs::is_fifo(user / ".claude.json"));
}

TEST_F(HarnessHomeTest, RefusalsLeaveFilesUntouched) {
  // Comments in strict JSON: refused, no backup.
  const auto cursor = wire_harnesses(home, stdio({HarnessTarget::cursor}));
  ASSERT_FALSE(cursor);
  EXPECT_TRUE(cursor.error().message().starts_with(
      "Invalid configuration: Invalid strict JSON in '" + (user / ".cursor" / "mcp.json").string() +
      "' (comments and trailing commas are unsupported): "));
  EXPECT_FALSE(fs::exists(user / ".cursor" / "mcp.json.bak"));

  const fs::path roo = harness_config_path(HarnessTarget::roo_code, home.root(), user, {});
  write(roo, R"({"mcpServers": []})");
  EXPECT_EQ(wire_harnesses(home, stdio({HarnessTarget::roo_code})).error().message(),
            "Invalid configuration: Expected 'mcpServers' object in '" + roo.string() + "'");

  auto tilde = stdio({HarnessTarget::vovoreroder});
  tilde.binary_path = "~/bin/zorv";
  EXPECT_EQ(wire_harnesses(home, tilde).error().message(),
            "Invalid configuration: Vovoreroder does not expand '~' in MCP binary paths; pass an "
            "absolute path");

  // A dry run reads and merges but writes nothing.
  auto dry = stdio({HarnessTarget::claude_code, HarnessTarget::codex});
  dry.dry_run = true;
  const std::string before = read(user / ".claude.json");
  const auto reports = wire_harnesses(home, dry);
  ASSERT_TRUE(reports);
  EXPECT_FALSE((*reports)[0].written);
  EXPECT_FALSE((*reports)[0].backup_path);
  EXPECT_EQ(read(user / ".claude.json"), before);
  EXPECT_FALSE(fs::exists(home.root() / "hooks"));
}

TEST_F(HarnessHomeTest, VovoreroderGetsItsRulesAndCompanions) {
  ASSERT_TRUE(wire_harnesses(home, stdio({HarnessTarget::vovoreroder})));
  const Json doc = read_json(user / ".gemini" / "config" / "mcp_config.json");
  EXPECT_FALSE(doc.contains("timeout"));
  EXPECT_EQ(doc["mcpServers"]["zorv"]["env"]["ZORV_HOME"],
            display_path(fs::canonical(home.root())));
  EXPECT_EQ(doc["mcpServers"]["zorv"]["disabled"], false);
  EXPECT_EQ(read(user / ".gemini" / "config" / "skills" / "zorv" / "SKILL.md"), kPlaybookSkill);
  EXPECT_EQ(read(user / ".gemini" / "GEMINI.md"), std::string(kAutoInvokeBlock) + "\n");

  // The block between the markers is replaced; everything around it stays byte for byte.
  const std::string around = "intro\n" + std::string(kAutoInvokeStart) + "\nold\n" +
                             std::string(kAutoInvokeEnd) + "\ntail  \n";
  EXPECT_EQ(merge_auto_invoke_block(around),
            "intro\n" + std::string(kAutoInvokeBlock) + "\ntail  \n");
  EXPECT_EQ(merge_auto_invoke_block("notes\n\n\n"),
            "notes\n\n" + std::string(kAutoInvokeBlock) + "\n");
}

TEST_F(HarnessHomeTest, AuditReportsEachFile) {
  // Before wiring: the Cursor file has a comment, Vovoreroder a timeout and a legacy key.
  auto report = audit_harnesses(home, user, dir.path() / "config", std::nullopt);
  ASSERT_TRUE(report);
  ASSERT_EQ(report->findings.size(), 7u);
  const auto& f = report->findings;
  EXPECT_EQ(f[0].harness, "vovoreroder");
  EXPECT_EQ(f[0].status, "legacy_key");
  EXPECT_EQ(f[0].issues, (std::vector<std::string>{
                             "Unsupported top-level 'timeout' key in Vovoreroder mcp_config.json.",
                             "Server 'a' uses legacy 'url'/'httpUrl' key; Vovoreroder requires "
                             "'serverUrl'."}));
  EXPECT_EQ(f[1].harness, "claude-code");
  EXPECT_EQ(f[1].status, "unwired");
  EXPECT_TRUE(f[1].healthy);
  EXPECT_EQ(f[2].status, "missing");
  EXPECT_EQ(f[2].suggested_fix,
            "Run `zorv wire-harnesses --target claude-desktop` if you use claude-desktop.");
  EXPECT_EQ(f[3].harness, "cursor");
  EXPECT_EQ(f[3].status, "malformed");
  ASSERT_EQ(f[3].issues.size(), 2u);
  EXPECT_EQ(f[3].issues[1], "Inline comments (// or /*) are not allowed in strict JSON.");
  EXPECT_EQ(f[5].harness, "codex");
  EXPECT_EQ(f[5].status, "unwired");
  EXPECT_EQ(report->error_count, 2u);
  EXPECT_FALSE(report->healthy);

  // Wired over stdio with a path that does not exist: configured but broken.
  ASSERT_TRUE(wire_harnesses(home, stdio({HarnessTarget::claude_code, HarnessTarget::codex})));
  report = audit_harnesses(home, user, dir.path() / "config", std::nullopt);
  EXPECT_EQ(report->findings[1].status, "broken_binary_path");
  EXPECT_EQ(
      report->findings[1].issues,
      std::vector<std::string>{"Configured binary path does not exist: '/opt/zorv/bin/zorv'"});
  EXPECT_EQ(report->findings[5].status, "broken_binary_path");
  EXPECT_EQ(report->wired_count, 2u);

  // A workspace with both files adds two findings right after the global Vovoreroder one.
  write(dir.path() / "ws" / ".agents" / "mcp_config.json", R"({"mcpServers": {}})");
  write(dir.path() / "ws" / ".cursor" / "mcp.json", R"({"mcpServers": {}})");
  report = audit_harnesses(home, user, dir.path() / "config", dir.path() / "ws");
  ASSERT_EQ(report->findings.size(), 9u);
  EXPECT_EQ(report->findings[1].harness, "vovoreroder-workspace");
  EXPECT_EQ(report->findings[2].harness, "cursor-workspace");
}

TEST_F(HarnessHomeTest, UnwireAndStatus) {
  ASSERT_TRUE(wire_harnesses(home, stdio({HarnessTarget::claude_code, HarnessTarget::codex})));
  auto status = list_harness_wire_status(home, user, dir.path() / "config");
  ASSERT_TRUE(status);
  ASSERT_EQ(status->size(), 5u);
  EXPECT_EQ((*status)[1].target, "claude-code");
  EXPECT_TRUE((*status)[1].wired);
  EXPECT_TRUE((*status)[3].wired);
  EXPECT_FALSE((*status)[0].wired);

  EXPECT_TRUE(*unwire_harness(HarnessTarget::claude_code, home, user, std::nullopt));
  EXPECT_FALSE(*unwire_harness(HarnessTarget::claude_code, home, user, std::nullopt));
  EXPECT_TRUE(*unwire_harness(HarnessTarget::codex, home, user, std::nullopt));
  const Json doc = read_json(user / ".claude.json");
  EXPECT_FALSE(doc["mcpServers"].contains("zorv"));
  EXPECT_TRUE(doc["mcpServers"].contains("other"));
  status = list_harness_wire_status(home, user, dir.path() / "config");
  EXPECT_FALSE((*status)[1].wired);
  EXPECT_FALSE((*status)[3].wired);

  const fs::path roo = harness_config_path(HarnessTarget::roo_code, home.root(), user, {});
  write(roo, "  \n");
  EXPECT_TRUE(wire_harnesses(home, stdio({HarnessTarget::roo_code})));
  write(roo, "  \n");
  EXPECT_EQ(unwire_harness(HarnessTarget::roo_code, home, user, std::nullopt).error().kind(),
            CoreError::Kind::Json);
}

TEST(HarnessTargets, IdsAndPaths) {
  for (auto t : kAllHarnessTargets) EXPECT_EQ(*parse_harness_target(harness_target_id(t)), t);
  EXPECT_FALSE(parse_harness_target("Claude-Code"));
  EXPECT_FALSE(parse_harness_target("claude_code"));

  EXPECT_EQ(check_command_path("  "), "Command path is empty");
  EXPECT_EQ(check_command_path("npx"), std::nullopt);
  EXPECT_EQ(check_command_path("/no/such/zorv"),
            "Configured binary path does not exist: '/no/such/zorv'");
  EXPECT_EQ(*validate_binary_path(" /no/such/zorv "), "/no/such/zorv");
  EXPECT_EQ(validate_binary_path(" ").error().message(),
            "Invalid configuration: Zorv binary path cannot be empty");
  EXPECT_EQ(validate_binary_path("Zorv").error().message(),
            "Invalid configuration: Zorv binary path 'Zorv' must be an absolute path");
  // The bare name never survives: with no `zorv` beside this test it is the test itself.
  EXPECT_EQ(*validate_binary_path(" zorv.exe "), fs::canonical("/proc/self/exe").string());

  ScopedEnv xdg("XDG_CONFIG_HOME", "  ");
  EXPECT_EQ(claude_desktop_config_path("/u", std::nullopt),
            "/u/.config/Claude/claude_desktop_config.json");
  ScopedEnv xdg2("XDG_CONFIG_HOME", "/x");
  EXPECT_EQ(claude_desktop_config_path("/u", std::nullopt), "/x/Claude/claude_desktop_config.json");
  EXPECT_EQ(claude_desktop_config_path("/u", fs::path("/o")),
            "/o/Claude/claude_desktop_config.json");
}

TEST(InstallPrompt, FillsTheTemplate) {
  const auto p = build_universal_install_prompt(core::HomeLayout("/no/such/home"), "~/zorv",
                                                "https://h:2026/mcp", "  Visual ");
  EXPECT_EQ(p.binary_path, "~/zorv");
  EXPECT_EQ(p.zorv_home, "/no/such/home");
  EXPECT_EQ(p.mode, "visual");
  EXPECT_EQ(p.headless_tools.size(), 15u);
  EXPECT_EQ(p.visual_tools.size(), 8u);
  EXPECT_TRUE(
      p.prompt_text.starts_with("Install, wire, and verify the **Zorv Dual-Mode MCP "
                                "Server** on this machine.\n\n### 1."));
  EXPECT_NE(p.prompt_text.find("\"~/zorv\" --home \"/no/such/home\" wire-harnesses --target "
                               "vovoreroder --stdio"),
            std::string::npos);
  EXPECT_NE(p.prompt_text.find("`ctx_retrieve`, `truth_lookup`"), std::string::npos);
  EXPECT_NE(p.prompt_text.find("\"--mode\", \"visual\"]"), std::string::npos);
  EXPECT_TRUE(p.prompt_text.ends_with("to verify unfocused UI reflection."));
  EXPECT_EQ(p.prompt_text.find("{"), p.prompt_text.find("{\n  \"mcpServers\""));
  EXPECT_EQ(normalize_prompt_mode("HEADLESS"), "headless");
  EXPECT_EQ(normalize_prompt_mode("everything"), "full");
}

// ---- custom agents ----

class CustomAgentsTest : public ::testing::Test {
 protected:
  CustomAgentConfig agent(std::string id, std::string name) {
    CustomAgentConfig a;
    a.id = std::move(id);
    a.name = std::move(name);
    return a;
  }
  Result<CustomAgentConfig> upsert(CustomAgentConfig a) {
    return upsert_custom_agent(home(), "/opt/zorv/bin/zorv", "https://h:2026/mcp", "tok",
                               std::move(a));
  }
  fs::path home() const { return dir.path() / "home"; }
  TempDir dir;
};

TEST_F(CustomAgentsTest, SlugsAndNormalises) {
  EXPECT_EQ(slugify_agent_id("  My Agent_2! "), "my-agent-2");
  EXPECT_EQ(slugify_agent_id("!!!"), "custom-agent");
  EXPECT_EQ(slugify_agent_id("Zé"), "z");
  EXPECT_EQ(slugify_agent_id(std::string(60, 'a')).size(), 48u);

  EXPECT_EQ(upsert(agent("x", "   ")).error().message(),
            "Invalid configuration: Custom agent name cannot be empty");
  auto a = agent("", " Zed Tool ");
  a.transport = "HTTPS";
  a.privacy_tier = "Work_Locked";
  const auto stored = upsert(a);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->id, "zed-tool");
  EXPECT_EQ(stored->name, "Zed Tool");
  EXPECT_EQ(stored->transport, "https");
  EXPECT_EQ(stored->privacy_tier, "work_locked");
  EXPECT_FALSE(stored->wired_ok);
  EXPECT_EQ(read(home() / "custom_agents.json").substr(0, 22), "[\n  {\n    \"id\": \"zed-t");

  // The same slug replaces the entry in its place; remove takes the id byte for byte.
  ASSERT_TRUE(upsert(agent("second", "Second")));
  ASSERT_TRUE(upsert(agent("Zed Tool", "Renamed")));
  auto list = load_custom_agents(home());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "zed-tool");
  EXPECT_EQ(list[0].name, "Renamed");
  EXPECT_EQ(list[0].transport, "stdio");
  EXPECT_FALSE(*remove_custom_agent(home(), "Second"));
  EXPECT_TRUE(*remove_custom_agent(home(), "second"));
  EXPECT_EQ(load_custom_agents(home()).size(), 1u);
}

TEST_F(CustomAgentsTest, WiresTheConfigAndAppendsTheBlockOnce) {
  const fs::path config = dir.path() / "agent" / "mcp.json";
  write(config, "{not json");
  const fs::path rules = dir.path() / "agent" / "rules" / "AGENT.md";
  auto a = agent("tool", "Tool");
  a.config_path = config.string();
  a.rules_file_path = rules.string();
  auto stored = upsert(a);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->wired_ok);
  EXPECT_EQ(read(fs::path(config.string() + ".bak")), "{not json");
  const Json doc = read_json(config);
  EXPECT_EQ(doc["mcpServers"]["zorv"]["args"],
            Json::array({"--home", home().string(), "mcp", "--stdio", "--mode", "full"}));
  EXPECT_EQ(read(rules), kAutoInvokeBlock);
  ASSERT_TRUE(upsert(a));
  EXPECT_EQ(read(rules), kAutoInvokeBlock);

  // Not a JSON object: refused after the backup; TOML and array server tables are left alone.
  write(config, "[]");
  EXPECT_EQ(upsert(a).error().message(),
            "Invalid configuration: Target config JSON must be a JSON object");
  a.config_path = (dir.path() / "agent" / "c.toml").string();
  EXPECT_FALSE(upsert(a)->wired_ok);
  write(config, R"({"mcpServers": []})");
  a.config_path = config.string();
  EXPECT_FALSE(upsert(a)->wired_ok);
  EXPECT_EQ(read(config), R"({"mcpServers": []})");
}

TEST_F(CustomAgentsTest, RelativePathsAreRefused) {
  for (const auto& field : {"config_path", "rules_file_path"}) {
    auto a = agent("tool", "Tool");
    (std::string_view(field) == "config_path" ? a.config_path : a.rules_file_path.emplace()) =
        " agent/mcp.json ";
    EXPECT_EQ(upsert(a).error().message(),
              fmt::format("Invalid configuration: Custom agent {} 'agent/mcp.json' must be an "
                          "absolute path",
                          field));
  }
  EXPECT_TRUE(load_custom_agents(home()).empty());
}

TEST_F(CustomAgentsTest, ALeadingTildeIsTheUsersHome) {
  const fs::path user = dir.path() / "user";
  ScopedEnv own_home("HOME", user.c_str());
  auto a = agent("cursor", "Cursor");
  a.config_path = " ~/.cursor/mcp.json";
  a.rules_file_path = "~//AGENT.md";
  const auto stored = upsert(a);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->config_path, (user / ".cursor" / "mcp.json").string());
  EXPECT_EQ(stored->rules_file_path, (user / "AGENT.md").string());
  EXPECT_TRUE(stored->wired_ok);
  EXPECT_TRUE(fs::is_regular_file(user / ".cursor" / "mcp.json"));

  // Another user's home is not guessed at.
  a.config_path = "~other/mcp.json";
  a.rules_file_path.reset();
  EXPECT_EQ(upsert(a).error().message(),
            "Invalid configuration: Custom agent config_path '~other/mcp.json' must be an "
            "absolute path");
}

TEST_F(CustomAgentsTest, AnUnreadableListStopsTheUpsert) {
  write(home() / "custom_agents.json", "[{\"id\": broken");
  const fs::path config = dir.path() / "agent" / "mcp.json";
  auto a = agent("tool", "Tool");
  a.config_path = config.string();
  EXPECT_FALSE(upsert(a));
  EXPECT_FALSE(fs::exists(config));
  EXPECT_EQ(read(home() / "custom_agents.json"), "[{\"id\": broken");
  EXPECT_TRUE(load_custom_agents(home()).empty());
}

// Several processes change the list at once: none loses another's entries.
TEST_F(CustomAgentsTest, ConcurrentProcessesKeepEveryEntry) {
  constexpr int kProcesses = 4;
  constexpr int kEach = 15;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < kEach; ++i) {
        if (!upsert(agent("p" + std::to_string(p) + "-" + std::to_string(i), "Agent"))) {
          ++failures;
        }
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(load_custom_agents(home()).size(), static_cast<std::size_t>(kProcesses * kEach));
}

// The hook hands the program its home exactly, quotes and blanks included, and turns any
// failure of the check into exit 2.
TEST(ClaudeHook, QuotesPathsAndFailsClosed) {
  TempDir dir;
  const fs::path bin = dir.path() / "it's bin" / "fake zorv";
  const fs::path home = dir.path() / "o'home $x";
  const fs::path args = dir.path() / "args.txt";
  write(bin,
        "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args.string() + "'\nexit \"${FAKE_RC:-0}\"\n");
  fs::permissions(bin, fs::perms::owner_all);
  auto script = install_claude_pretool_hook(home, dir.path() / "user", bin.string(), false);
  ASSERT_TRUE(script);
  // Run as Claude Code runs it: the registered command, through the shell.
  const std::string run = claude_hook_command(*script);
  EXPECT_EQ(WEXITSTATUS(std::system(run.c_str())), 0);
  EXPECT_EQ(read(args), "--home\n" + home.string() + "\ndoctor\n--pre-tool\n");
  EXPECT_EQ(WEXITSTATUS(std::system(("export FAKE_RC=1; " + run).c_str())), 2);
  fs::remove(bin);
  EXPECT_EQ(WEXITSTATUS(std::system(run.c_str())), 2);
}

}  // namespace
}  // namespace zorv::harnesses
