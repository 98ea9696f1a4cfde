/*
 * Checks who may use the window tools and which ui-bridge.json the server settles on. The path
 * test walks one McpState through a chain of sources, adding files and swapping contexts as it
 * goes, so each expectation depends on the steps before it. The peer tests send tool calls through
 * the router and tell admitted from refused by the error code alone, since an admitted call still
 * finds no desktop. Environment changes are scoped because the variables belong to the whole
 * process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "handler/tool_router.hpp"
#include "handler/ui_tools.hpp"
#include "mcp_test_support.hpp"
#include "temp_home.hpp"

namespace zorv::handler {
namespace {

// Sets (or, with nullptr, removes) a variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string before the variable changes: the pointer from getenv may not survive
    // setenv or unsetenv.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // An empty optional means the variable was unset, which is kept apart from set-but-empty: the
  // first is removed again, the second is put back as "".
  ~ScopedEnv() { old_ ? ::setenv(name_.c_str(), old_->c_str(), 1) : ::unsetenv(name_.c_str()); }
  // A copy would restore the old value a second time, possibly in the middle of another scope.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(UiTools, OnlyLoopbackPeersDriveTheWindow) {
  for (const char* local : {"127.0.0.1", "127.8.9.10", "::1", "[::1]", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(is_loopback_peer(local)) << local;
  }
  for (const char* remote :
       {"", "10.0.0.2", "192.168.1.5", "::ffff:10.0.0.1", "fe80::1", "localhost", "128.0.0.1"}) {
    EXPECT_FALSE(is_loopback_peer(remote)) << remote;
  }
}

TEST(UiTools, OneSessionPathForEveryCaller) {
  testing::TempDir dir;
  // Both variables are pinned so that the settings of the machine running the test cannot change
  // the expected paths.
  ScopedEnv no_env("ZORV_UI_BRIDGE_PATH", nullptr);
  ScopedEnv home_env("HOME", (dir.path() / "user").c_str());
  const auto context_at = [](const std::filesystem::path& home) {
    auto built = app::build_service_context(home, std::nullopt);
    EXPECT_TRUE(built) << built.error().message();
    return *built;
  };
  McpState state(context_at(dir.path() / "home"));
  // No session file exists yet, so the path comes from the context's home without the file having
  // to be there.
  EXPECT_EQ(ui_bridge_session_file(state), dir.path() / "home" / "ui-bridge.json");

  // The session in the user's default home belongs to another home's desktop unless that is
  // this server's home.
  std::filesystem::create_directories(dir.path() / "user" / ".zorv");
  std::ofstream(dir.path() / "user" / ".zorv" / "ui-bridge.json") << "{}";
  EXPECT_EQ(ui_bridge_session_file(state), dir.path() / "home" / "ui-bridge.json");
  // The same file is now chosen, because the server's own home has become the user's default one.
  state.context = context_at(dir.path() / "user" / ".zorv");
  EXPECT_EQ(ui_bridge_session_file(state), dir.path() / "user" / ".zorv" / "ui-bridge.json");

  // A project root takes precedence over the home once its own `.zorv` holds a session file.
  state.context = state.context->with_default_project_root(dir.path() / "proj");
  std::filesystem::create_directories(dir.path() / "proj" / ".zorv");
  std::ofstream(dir.path() / "proj" / ".zorv" / "ui-bridge.json") << "{}";
  EXPECT_EQ(ui_bridge_session_file(state), dir.path() / "proj" / ".zorv" / "ui-bridge.json");
  // A project's `.zorv` that links elsewhere is not the project's own: its session is not used.
  std::filesystem::create_directories(dir.path() / "linked");
  // The link makes proj's session file reachable under linked/.zorv, so a plain existence check
  // would accept it. The expected result is the home's file instead.
  std::filesystem::create_directory_symlink(dir.path() / "proj" / ".zorv",
                                            dir.path() / "linked" / ".zorv");
  auto project_state = state.context;
  state.context = state.context->with_default_project_root(dir.path() / "linked");
  EXPECT_EQ(ui_bridge_session_file(state), dir.path() / "user" / ".zorv" / "ui-bridge.json");
  // Back to the project whose session file counts, so the next two checks show that the variable
  // and the override each win over it.
  state.context = project_state;

  {
    // The padding must be trimmed from the value, and the path is used although no such file was
    // created here. The block ends before the override is tested, so the variable is unset again
    // by then.
    ScopedEnv env("ZORV_UI_BRIDGE_PATH", "  /tmp/x/ui-bridge.json ");
    EXPECT_EQ(ui_bridge_session_file(state), "/tmp/x/ui-bridge.json");
  }
  state.ui_bridge_session_override = dir.path() / "explicit.json";
  EXPECT_EQ(ui_bridge_session_file(state), dir.path() / "explicit.json");
}

// The window's tools over both transports: a stdio client is on this machine by definition;
// over HTTPS only a loopback address is. No desktop runs, so an allowed call reaches the
// bridge and finds it offline.
class UiToolsPeers : public testing::RoutedServiceTest {
 protected:
  void SetUp() override {
    RoutedServiceTest::SetUp();
    // Nothing here creates the "no-desktop" directory, so the calls end at the missing session
    // file.
    state_->ui_bridge_session_override = dir_.path() / "no-desktop" / "ui-bridge.json";
  }
  static Json error_code(const Json& reply) {
    return reply["result"]["structuredContent"]["error_code"];
  }
  // As a fixture member it is set before SetUp and restored after TearDown, covering the whole of
  // each test.
  ScopedEnv no_launch_{"ZORV_DISABLE_AUTO_LAUNCH", "1"};
};

TEST_F(UiToolsPeers, AStdioSessionMayDriveTheWindow) {
  testing::StdioServer stdio(tool_router(state_));
  for (const char* tool : {"ui_get_state", "tool_probe_ui_bridge"}) {
    const Json reply = stdio.call_tool(tool, Json::object());
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    // Only "unauthorized" is ruled out: success cannot be expected with the bridge offline.
    EXPECT_NE(error_code(reply), "unauthorized") << tool << ": " << reply.dump();
  }
}

TEST_F(UiToolsPeers, OverHttpsOnlyLoopbackPeersAreServed) {
  for (const char* tool : {"ui_get_state", "tool_probe_ui_bridge"}) {
    // Each peer gets its own connection, so an address set for one cannot carry over to the next.
    auto remote = connected();
    remote.set_remote_addr("10.0.0.2");
    const Json refused = remote.call_tool(tool, Json::object());
    EXPECT_EQ(error_code(refused), "unauthorized") << tool << ": " << refused.dump();
    EXPECT_EQ(refused["result"]["structuredContent"]["ok"], false);

    auto local = connected();
    local.set_remote_addr("127.0.0.1");
    const Json served = local.call_tool(tool, Json::object());
    ASSERT_TRUE(served.contains("result")) << served.dump();
    EXPECT_NE(error_code(served), "unauthorized") << tool << ": " << served.dump();
  }
  // The refused probe reads nothing of the bridge's session.
  auto remote = connected();
  remote.set_remote_addr("192.168.1.5");
  const Json probe = remote.call_tool("tool_probe_ui_bridge", Json::object());
  EXPECT_EQ(probe["result"]["structuredContent"]["error_message"],
            "UI tools are only available to agents on this machine.");
  EXPECT_EQ(probe["result"]["structuredContent"]["health"]["reachable"], false);
}

}  // namespace
}  // namespace zorv::handler
