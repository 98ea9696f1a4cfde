// The launcher with the real zorv-desktop as its binary: it starts the program detached on a
// temporary home and waits until the program's bridge answers.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "launcher/launcher.hpp"
#include "platform/process.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(LauncherWithTheRealProgram, LaunchesAndIsReady) {
  zorv::testing::TempDir dir;
  std::ofstream(dir.path() / "network.json")
      << R"({"bind_ip": "127.0.0.1", "port": 0, "tls_mode": "local_ca"})";
  // The child inherits this environment: its home, an offscreen window, the binary to start.
  ::setenv("HOME", dir.path().c_str(), 1);
  ::setenv("ZORV_HOME", dir.path().c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::setenv("ZORV_DESKTOP_BIN", ZORV_DESKTOP_BIN, 1);
  const fs::path session = dir.path() / "elsewhere" / "ui-bridge.json";
  const auto r = zorv::ui_bridge::ensure_desktop_running(session, 15000, false);
  EXPECT_TRUE(r.ok) << r.message.value_or("");
  EXPECT_TRUE(r.launched);
  EXPECT_TRUE(r.ready);
  EXPECT_FALSE(r.already_running);
  EXPECT_EQ(r.message, "Auto-launched Zorv Desktop in hidden tray mode (0% GPU).");
  ASSERT_TRUE(r.pid);
  EXPECT_TRUE(fs::exists(session)) << "the program wrote the file the launcher named";

  // A second call finds it running and starts nothing.
  const auto again = zorv::ui_bridge::ensure_desktop_running(session, 500, false);
  EXPECT_TRUE(again.already_running);
  EXPECT_FALSE(again.launched);

  ::kill(static_cast<pid_t>(*r.pid), SIGINT);
  for (int i = 0; i < 200 && zorv::platform::process_exists(*r.pid); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(zorv::platform::process_exists(*r.pid));
  EXPECT_FALSE(fs::exists(session)) << "an orderly end removes its own session file";
}

}  // namespace
