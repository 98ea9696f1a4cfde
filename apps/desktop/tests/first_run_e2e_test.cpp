// The real zorv-desktop as a new user meets it: its command line, a start in the background
// (SIGINT ignored by the shell), and a damaged network.json. The HTTPS server runs in a private
// network namespace, where 127.0.0.1 is the only address and port 2026 is free.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "child_output.hpp"
#include "platform/process.hpp"
#include "temp_dir.hpp"
#include "zorv_version.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorv::desktop::testing::read_all;
using zorv::desktop::testing::wait_for_output;
using zorv::platform::ChildStdio;
using zorv::platform::ProcessRequest;

class FirstRun : public ::testing::Test {
 protected:
  ProcessRequest request(std::vector<std::string> argv) {
    ProcessRequest req;
    req.argv = std::move(argv);
    req.inherit_env = {"PATH", "LANG", "XDG_RUNTIME_DIR"};
    req.extra_env = {{"HOME", user_.string()}, {"NO_COLOR", "1"}, {"QT_QPA_PLATFORM", "offscreen"}};
    req.timeout = 60s;
    return req;
  }

  zorv::testing::TempDir dir_;
  const fs::path user_ = dir_.path();
};

// `--help`, `--version` and a flag it does not know answer at once and start nothing: no home
// is made, no server listens.
TEST_F(FirstRun, CommandLineAnswersWithoutStartingAnything) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, "Usage: zorv-desktop [--hidden-tray]", ""},
      {{"-h"}, 0, "Usage: zorv-desktop", ""},
      {{"--version"}, 0, "zorv-desktop " + std::string(zorv::kVersion) + "\n", ""},
      {{"--hidden-tray", "--version"}, 0, "zorv-desktop ", ""},
      {{"--frob"}, 2, "", "zorv-desktop: unknown option '--frob'"},
      {{"--hidden-tray", "stray"}, 2, "", "unknown argument 'stray'"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {ZORV_DESKTOP_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = zorv::platform::run_process(request(argv));
    ASSERT_TRUE(r) << r.error().message();
    const std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(r->exit_code, c.exit_code) << where << r->stderr_text;
    EXPECT_TRUE(r->stdout_text.starts_with(c.out)) << where << r->stdout_text;
    if (c.out.empty()) EXPECT_EQ(r->stdout_text, "") << where;
    EXPECT_NE(r->stderr_text.find(c.err), std::string::npos) << where << r->stderr_text;
  }
  EXPECT_FALSE(fs::exists(user_ / ".zorv"));
}

// Started the way a shell starts a background job (SIGINT ignored), on a home whose
// network.json is cut short: the file is kept aside and said, the server stays on 127.0.0.1,
// the home and the files it makes are the owner's only, and Ctrl-C still stops it in order.
TEST_F(FirstRun, DamagedNetworkSettingsAreKeptAndTheBackgroundStartStillStops) {
  const fs::path home = user_ / "home";
  fs::create_directories(home);
  fs::permissions(home, fs::perms::owner_all);
  const std::string truncated = R"({"bind_ip": "127.0.0.1", "po)";
  std::ofstream(home / "network.json") << truncated;

  auto req = request({"unshare", "-n", "sh", "-c",
                      "ip link set lo up && trap '' INT && exec \"$0\" --hidden-tray 2>&1",
                      ZORV_DESKTOP_BIN});
  req.extra_env.emplace_back("ZORV_HOME", home.string());
  auto child = zorv::platform::spawn_process(req, ChildStdio{.pipe_stdout = true});
  ASSERT_TRUE(child) << child.error().message();
  std::string out;
  ASSERT_TRUE(wait_for_output(child->stdout_fd(), out, "Zorv desktop running", 90s)) << out;

  EXPECT_NE(out.find("zorv: " + (home / "network.json").string() + " could not be read ("),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("using 127.0.0.1:2026"), std::string::npos) << out;
  EXPECT_NE(out.find("MCP endpoint https://127.0.0.1:2026/mcp"), std::string::npos) << out;
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(home)) {
    if (e.path().filename().string().starts_with("network.json.bad-")) kept.push_back(e.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_all(kept[0]), truncated);
  EXPECT_NE(read_all(home / "network.json").find("\"bind_ip\": \"127.0.0.1\""), std::string::npos);

  // Nothing the program made in the home is readable by others (the kept file is the user's,
  // with the mode it had).
  for (const auto& e : fs::recursive_directory_iterator(home)) {
    if (e.is_symlink() || e.path() == kept[0]) continue;
    const auto mode = e.symlink_status().permissions() & fs::perms::mask;
    EXPECT_EQ(mode & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << e.path();
  }

  // The stop reaches the program although its shell ignored SIGINT.
  ASSERT_EQ(kill(child->pid(), SIGINT), 0);
  EXPECT_TRUE(wait_for_output(child->stdout_fd(), out, "Zorv desktop stopped", 30s)) << out;
  const auto status = child->wait();
  EXPECT_EQ(status.exit_code, 0) << out;
  EXPECT_FALSE(status.signal.has_value());
}

}  // namespace
