/*
 * Drives the setup commands by name against a home wired on disk with a live HTTPS server, then
 * checks the replies, the files written and the server's status. SetUp points HOME at a test
 * folder, writes network.json, builds the core, starts the server and makes state_ last from those
 * parts. The tests send commands to state_ through run() and use handles_ to compare a reply with
 * what the server itself reports. TearDown shuts the server down, drops the state, stops the
 * runtime and puts HOME back. HOME belongs to the whole process, so these tests must not overlap
 * within one process.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "auth_middleware/token_store.hpp"
#include "commands/bodies.hpp"
#include "desktop_state.hpp"
#include "harnesses/targets.hpp"
#include "models/model_config.hpp"
#include "runtime.hpp"
#include "storage/settings_store.hpp"
#include "wired_home.hpp"

namespace zorv::desktop {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a check that some text is absent means
// something only beside one that finds text in the same file.
std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Keys come back in iteration order. The expected lists are not alphabetical, so comparing with
// them checks the order in which a reply writes its members as well as their names.
std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

// A loopback port nobody listens on at the moment of the call.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The braces leave sin_port at 0, which makes bind pick an unused port; getsockname then reads
  // that choice back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The socket address holds the port in network byte order, so it is turned round before use as a
  // plain number.
  return ntohs(addr.sin_port);
}

// A home wired as start-up wires it: the core, the HTTPS server on 127.0.0.1 with
// a free port and the home's own CA, the telemetry bridge. The user's home folder (where the
// agents keep their files) is a folder of the test's own.
class SetupCommandsTest : public WiredHomeTest {
 protected:
  void SetUp() override {
    // The base runs first because root_ is used for both folders below.
    WiredHomeTest::SetUp();
    // Saved before HOME is overwritten. If HOME was not set, old_home_ stays empty and TearDown
    // unsets the variable instead of restoring it.
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    user_home_ = root_ / "user";
    fs::create_directories(user_home_);
    ::setenv("HOME", user_home_.c_str(), 1);
    home_ = root_ / "zorv";
    fs::create_directories(home_);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // server starts. Port 0 is accepted here and leaves the choice to the system, although
    // reload_network refuses it.
    std::ofstream(home_ / "network.json")
        << R"({"bind_ip": "127.0.0.1", "port": 0, "tls_mode": "local_ca"})";
    const core::HomeLayout layout(home_);
    handles_ = build_test_core(layout);
    // A fatal failure in SetUp skips the test body but still runs TearDown, which is why TearDown
    // checks that shutdown is set before calling it.
    ASSERT_NE(handles_, nullptr);
    // Must come before s_.https.start is called and before DesktopState is built from s_.
    wire_core_subsystems(s_, handles_);
    ASSERT_TRUE(s_.https.start(layout, runtime_));
    s_.telemetry.prepare_agent_registry(layout);
    state_ = std::make_unique<DesktopState>(layout, s_, ui_prefs::default_ui_prefs(), handles_);
  }
  void TearDown() override {
    // The server was started on runtime_, so it is shut down before the runtime stops.
    if (s_.https.shutdown) s_.https.shutdown();
    state_.reset();
    runtime_.stop();
    if (old_home_.empty()) {
      ::unsetenv("HOME");
    } else {
      ::setenv("HOME", old_home_.c_str(), 1);
    }
    WiredHomeTest::TearDown();
  }

  CommandReply run(std::string_view name, const json::Value& args = json::Value::object()) {
    return call_command(*state_, name, args);
  }
  // Asks the running server, because network.json still says 0 after start-up and cannot tell
  // which port was bound.
  std::uint16_t live_port() { return handles_->https_server->status().port; }

  std::string old_home_;
  fs::path user_home_;
  fs::path home_;
  AsyncRuntime runtime_;
  std::unique_ptr<DesktopState> state_;
};

// The model configuration is saved before the command runs, so the reply has a real key to hide.
TEST_F(SetupCommandsTest, BootstrapStateHoldsTheSixteenPartsInOrderWithTheKeyHidden) {
  models::ApiModelConfig api;
  api.endpoint_url = "http://127.0.0.1:9/v1";
  api.api_key = "sk-very-secret";
  api.embed_model = "embed";
  models::ModelConfig config;
  config.mode = api;
  ASSERT_TRUE(models::save_model_config(config, state_->home));

  auto r = run("get_bootstrap_state");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(keys_of(*r), (std::vector<std::string>{
                             "app_version", "zorv_home", "ui_prefs", "network", "machine_profile",
                             "capacity", "model_config", "installed_models", "download_suggestions",
                             "startup_status", "git_memory", "harnesses", "projects", "telemetry",
                             "ui_session", "pending_model_redownload"}));
  EXPECT_EQ((*r)["app_version"], "0.3.0");
  EXPECT_EQ((*r)["zorv_home"], home_.string());
  EXPECT_EQ((*r)["model_config"]["api_key"], "[REDACTED]");
  // Searches the whole reply as text, so the key may not turn up in any other part either.
  EXPECT_EQ(json::write_compact(*r).find("sk-very-secret"), std::string::npos);
  EXPECT_EQ((*r)["network"]["port"], live_port());
  EXPECT_EQ((*r)["network"]["https_live"], true);
  EXPECT_EQ((*r)["harnesses"].size(), 5U);
  EXPECT_EQ((*r)["ui_session"]["active_tab"], "brain");
  EXPECT_EQ((*r)["ui_session"]["updated_at"], "");
  EXPECT_EQ((*r)["pending_model_redownload"], json::Value::array());
  // Building the record also writes the machine profile; the next test relies on this side effect.
  EXPECT_TRUE(fs::exists(home_ / "machine_profile.json"));
}

// The preferences shown are the live record, and a machine profile that cannot be written
// fails the whole record with the system's reason.
TEST_F(SetupCommandsTest, BootstrapStateShowsLivePrefsAndFailsOnAnUnwritableProfile) {
  state_->ui_prefs->update([](ui_prefs::UiPrefs& live) { live.active_pulse_ms = 777; });
  auto r = run("get_bootstrap_state");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["ui_prefs"]["active_pulse_ms"], 777);

  // The first call wrote this file. A folder of the same name takes its place, and the child
  // inside keeps it from being removed or replaced as an empty one.
  fs::remove(home_ / "machine_profile.json");
  fs::create_directories(home_ / "machine_profile.json" / "in-the-way");
  auto failed = run("get_bootstrap_state");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("I/O error: ")) << failed.error();
}

TEST_F(SetupCommandsTest, PendingRedownloadReadsOnlyAWholeArrayOfHints) {
  const std::string hint =
      R"({"id":"m1","display_name":"M one","kind":"embedding","download_url":"https://h/m1"})";
  struct Case {
    std::string stored;
    std::size_t hints;
  };
  // The first three values are a lone object, an array of the wrong items and a good array with
  // text after it. They give no hints but do not fail the command; only the last row gives one.
  const Case cases[] = {
      {R"({"id":"m1"})", 0}, {"[1,2,3]", 0}, {"[" + hint + "] trailing", 0}, {"[" + hint + "]", 1}};
  for (const auto& c : cases) {
    // Each row overwrites the one before, so the loop ends with one hint stored and the dismissal
    // below has something to clear.
    ASSERT_TRUE(storage::set_app_setting(state_->home, "pending_model_redownload", c.stored));
    auto r = run("get_bootstrap_state");
    ASSERT_TRUE(r) << r.error();
    const auto& hints = (*r)["pending_model_redownload"];
    ASSERT_EQ(hints.size(), c.hints) << c.stored;
    if (c.hints == 1) {
      EXPECT_EQ(json::write_compact(hints[0]), hint);
    }
  }
  ASSERT_TRUE(run("dismiss_model_redownload_cmd"));
  EXPECT_EQ(storage::get_app_setting(state_->home, "pending_model_redownload")->value_or(""), "[]");
  EXPECT_EQ((*run("get_bootstrap_state"))["pending_model_redownload"], json::Value::array());
}

// Only active_tab is sent; the other members checked here come from the defaults.
TEST_F(SetupCommandsTest, SavedSessionFillsDefaultsAndComesBackInTheBootstrapState) {
  auto saved = run("save_ui_session_cmd", *json::parse(R"({"session":{"active_tab":"memory"}})"));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(saved->is_null());
  const auto session = (*run("get_bootstrap_state"))["ui_session"];
  EXPECT_EQ(session["active_tab"], "memory");
  EXPECT_EQ(session["memory_subtab"], "lessons");
  EXPECT_EQ(session["log_drawer_open"], true);
  EXPECT_TRUE(session["selected_satellite_id"].is_null());
  EXPECT_NE(session["updated_at"], "");
}

TEST_F(SetupCommandsTest, ReloadRefusesBadAddressesAndPortsBeforeStopping) {
  const std::uint16_t before = live_port();
  struct Case {
    const char* ip;
    // The type already limits the value to 65535, so 0 is the only one left for the range check; a
    // larger number such as 70000 is refused when the arguments are decoded.
    std::uint16_t port;
    const char* error;
  };
  const Case cases[] = {
      {" nope ", 2026, "Invalid IP address ' nope ': invalid IP address syntax"},
      {"0.0.0.0", 2026,
       "Binding to unspecified address (0.0.0.0) is forbidden; configure a specific LAN or "
       "loopback IP"},
      {"::", 2026,
       "Binding to unspecified address (::) is forbidden; configure a specific LAN or loopback "
       "IP"},
      {"239.255.255.250", 2026, "Binding to multicast address (239.255.255.250) is forbidden"},
      {"ff02::1", 2026, "Binding to multicast address (ff02::1) is forbidden"},
      {"255.255.255.255", 2026, "Binding to broadcast address (255.255.255.255) is forbidden"},
      {"127.0.0.1", 0, "Port must be between 1 and 65535"},
  };
  for (const auto& c : cases) {
    // The rows with port 2026 can fail only on the address, and the last row has a good address,
    // so it fails on the port.
    json::Value args = {{"bindIp", c.ip}, {"port", c.port}};
    auto r = run("reload_network", args);
    ASSERT_FALSE(r) << c.ip;
    // The text is compared whole: the first row shows that the message quotes the address as sent,
    // with its blanks.
    EXPECT_EQ(r.error(), c.error);
  }
  // Still live on the same port, which shows that the checks run before the old server is touched.
  const auto status = handles_->https_server->status();
  EXPECT_TRUE(status.https_live);
  EXPECT_EQ(status.port, before);
}

TEST_F(SetupCommandsTest, ReloadMovesTheServerAndABindFailureLeavesTheOldSettings) {
  const std::uint16_t port = free_port();
  // The blanks round the address are trimmed, so this is accepted as 127.0.0.1.
  json::Value args = {{"bindIp", "  127.0.0.1 "}, {"port", port}};
  auto moved = run("reload_network", args);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(keys_of(*moved), (std::vector<std::string>{"bind_ip", "port", "lan_domain", "mcp_url",
                                                       "tls_source", "https_live"}));
  EXPECT_EQ((*moved)["port"], port);
  EXPECT_EQ((*moved)["https_live"], true);
  EXPECT_EQ((*moved)["tls_source"], "local_ca");
  // The move is written to disk too, replacing the port 0 that SetUp stored.
  EXPECT_NE(slurp(home_ / "network.json").find(std::to_string(port)), std::string::npos);

  // The same address and port again: the old server is stopped before the new one binds.
  ASSERT_TRUE(run("reload_network", args));

  // TEST-NET-1: never an address of this machine.
  json::Value away = {{"bindIp", "192.0.2.1"}, {"port", 2026}};
  // This address passes the checks on its form, so the failure comes from the bind, after the old
  // server has been stopped.
  auto refused = run("reload_network", away);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("HTTPS server failed to bind 192.0.2.1:2026"))
      << refused.error();
  // Nothing is serving now, yet the address, port and TLS mode are those of the last good reload:
  // the port is still the free one, not 2026.
  const auto down = handles_->https_server->status();
  EXPECT_FALSE(down.https_live);
  EXPECT_EQ(down.tls_source, "pending");
  EXPECT_EQ(down.bind_ip, "127.0.0.1");
  EXPECT_EQ(down.port, port);
  EXPECT_EQ(handles_->https_server->config().tls_mode, https::TlsMode::LocalCa);

  // With no server running a reload starts one.
  auto again = run("reload_network", args);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["https_live"], true);
}

TEST_F(SetupCommandsTest, RotatedTokensAreFreshAndTheFileHoldsTheLastOne) {
  auto first = run("rotate_bearer_token");
  auto second = run("rotate_bearer_token");
  ASSERT_TRUE(first && second);
  // regex_match must cover the whole string, so the reply is exactly the prefix and 64 lower-case
  // hex digits, with no line end.
  const std::regex shape("zorv_[0-9a-f]{64}");
  EXPECT_TRUE(std::regex_match(first->get<std::string>(), shape));
  EXPECT_TRUE(std::regex_match(second->get<std::string>(), shape));
  EXPECT_NE(*first, *second);
  EXPECT_EQ(*run("get_bearer_token"), *second);
  // The file adds one newline after the token, which the reply does not have.
  EXPECT_EQ(slurp(state_->home.auth_token_path()), second->get<std::string>() + "\n");
}

TEST_F(SetupCommandsTest, HarnessToggleWritesAStdioEntryAndListsTheFiveTargets) {
  const auto toggle = [&](const char* target, bool enabled) {
    return run("wire_harness_toggle", {{"target", target}, {"enabled", enabled}});
  };
  // Off for a target never wired is no error.
  auto off = toggle("codex", false);
  ASSERT_TRUE(off) << off.error();

  auto on = toggle("vovoreroder", true);
  ASSERT_TRUE(on) << on.error();
  std::vector<std::string> targets;
  // The rows keep a fixed order, which is what lets the checks below read vovoreroder at index 0.
  for (const auto& s : *on) targets.push_back(s["target"].get<std::string>());
  EXPECT_EQ(targets, (std::vector<std::string>{"vovoreroder", "claude-code", "claude-desktop",
                                               "codex", "grok"}));
  EXPECT_EQ((*on)[0]["wired"], true);
  const fs::path file = (*on)[0]["config_path"].get<std::string>();
  const std::string entry = slurp(file);
  // Finding the binary's path first proves that the file was read, without which the missing token
  // below would show nothing.
  EXPECT_NE(entry.find(harnesses::resolve_cli_binary()), std::string::npos) << entry;
  // A stdio entry carries no token.
  EXPECT_EQ(entry.find(auth_middleware::current_auth_token(handles_->https_server->token_store())),
            std::string::npos);

  // Cursor can be wired but is not one of the listed targets.
  auto cursor = toggle("cursor", true);
  ASSERT_TRUE(cursor) << cursor.error();
  EXPECT_EQ(cursor->size(), 5U);

  auto removed = toggle("vovoreroder", false);
  ASSERT_TRUE(removed);
  EXPECT_EQ((*removed)[0]["wired"], false);
}

TEST_F(SetupCommandsTest, InstallPromptIsTheFullGuideForTheLiveEndpoint) {
  auto r = run("get_agent_install_prompt");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(keys_of(*r), (std::vector<std::string>{"binary_path", "zorv_home", "mcp_url", "mode",
                                                   "headless_tools", "visual_tools",
                                                   "supported_harnesses", "prompt_text"}));
  EXPECT_EQ((*r)["mode"], "full");
  // Compared with the live status because the port in the URL is known only once the server has
  // bound.
  EXPECT_EQ((*r)["mcp_url"], handles_->https_server->status().mcp_url);
}

TEST_F(SetupCommandsTest, LocalAgentsAreFoldersWithTextFiles) {
  // The replaced HOME starts empty, so agents installed on the machine running the test cannot
  // appear.
  EXPECT_EQ(*run("detect_local_agents"), json::Value::array());
  fs::create_directories(user_home_ / ".codex/sessions");
  std::ofstream(user_home_ / ".codex/sessions/blob.bin") << "x";
  // The folder exists but holds only a .bin file, which is not enough for it to be listed.
  EXPECT_EQ(*run("detect_local_agents"), json::Value::array());
  fs::create_directories(user_home_ / ".claude/projects/p");
  std::ofstream(user_home_ / ".claude/projects/p/a.JSONL") << "{}";
  std::ofstream(user_home_ / ".claude/projects/p/b.md") << "# b";
  auto r = run("detect_local_agents");
  ASSERT_EQ(r->size(), 1U);
  EXPECT_EQ((*r)[0]["source"], "claude-code");
  // Both a.JSONL and b.md count, so the extension is matched without regard to case.
  EXPECT_EQ((*r)[0]["file_count"], 2);
}

TEST_F(SetupCommandsTest, TelemetrySnapshotHasItsNineKeysInOrder) {
  auto r = run("get_telemetry_snapshot");
  // Stops on an error reply, since *r may be read only after success.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(keys_of(*r),
            (std::vector<std::string>{"satellites", "lobe_pulses", "lobe_alerts", "online_count",
                                      "calling_count", "blocked_count", "total_tokens_saved",
                                      "latest_ticker", "recent_activity"}));
}

}  // namespace
}  // namespace zorv::desktop
