// Starts the real zorv-desktop on a temporary home (offscreen, hidden in the tray) and stops
// it the way a terminal does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/process.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorv::platform::ChildStdio;
using zorv::platform::ProcessRequest;
using zorv::platform::spawn_process;

constexpr auto kStartLimit = 60s;
constexpr auto kShutdownLimit = 20s;

// Reads the child's stdout until `needle` shows up or the time is up.
bool wait_for_output(int fd, std::string& seen, std::string_view needle,
                     std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (seen.find(needle) != std::string::npos) return true;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return seen.find(needle) != std::string::npos;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  return seen.find(needle) != std::string::npos;
}

class DesktopProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The HTTPS server listens on loopback only, on a port the system picks.
    write_network_config(0);
  }
  void write_network_config(std::uint16_t port) {
    std::ofstream(home_ / "network.json")
        << R"({"bind_ip": "127.0.0.1", "port": )" << port << R"(, "tls_mode": "local_ca"})";
  }

  ProcessRequest request(std::vector<std::string> extra_args) {
    ProcessRequest req;
    req.argv = {ZORV_DESKTOP_BIN};
    req.argv.insert(req.argv.end(), extra_args.begin(), extra_args.end());
    req.inherit_env = {"PATH", "LANG", "XDG_RUNTIME_DIR"};
    req.extra_env = {{"ZORV_HOME", home_.string()},
                     {"HOME", home_.string()},
                     {"NO_COLOR", "1"},
                     {"QT_QPA_PLATFORM", "offscreen"}};
    return req;
  }

  zorv::testing::TempDir home_dir_;
  const fs::path home_ = home_dir_.path();
};

TEST_F(DesktopProgram, StartsHiddenAndStopsInOrderOnSigint) {
  auto child = spawn_process(request({"--hidden-tray"}), ChildStdio{.pipe_stdout = true});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  std::string out;
  ASSERT_TRUE(wait_for_output(child->stdout_fd(), out, "Zorv desktop running", kStartLimit)) << out;
  EXPECT_TRUE(fs::is_directory(home_ / "01_MEMORY"));
  // The machine probe and the first run's model configuration were written before the state.
  EXPECT_TRUE(fs::is_regular_file(home_ / "machine_profile.json"));
  EXPECT_TRUE(fs::is_regular_file(home_ / "models.json"));
  EXPECT_EQ(out.find("\x1b["), std::string::npos) << "NO_COLOR leaves no colour codes";

  ASSERT_EQ(kill(child->pid(), SIGINT), 0);
  EXPECT_TRUE(wait_for_output(child->stdout_fd(), out, "Zorv desktop stopped", kShutdownLimit))
      << out;
  const auto status = child->wait();
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_FALSE(status.signal.has_value());
}

TEST_F(DesktopProgram, SigtermAlsoEndsWithStatusZero) {
  auto child = spawn_process(request({"--hidden-tray"}), ChildStdio{.pipe_stdout = true});
  ASSERT_TRUE(child.has_value());
  std::string out;
  ASSERT_TRUE(wait_for_output(child->stdout_fd(), out, "Zorv desktop running", kStartLimit));
  ASSERT_EQ(kill(child->pid(), SIGTERM), 0);
  ASSERT_TRUE(wait_for_output(child->stdout_fd(), out, "Zorv desktop stopped", kShutdownLimit));
  EXPECT_EQ(child->wait().exit_code, 0);
}

TEST_F(DesktopProgram, APortInUseIsFatal) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::uint16_t port = ntohs(addr.sin_port);
  write_network_config(port);

  auto req = request({"--hidden-tray"});
  req.timeout = 60s;
  auto out = zorv::platform::run_process(req);
  close(fd);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->exit_code, 101);
  EXPECT_TRUE(out->stderr_text.starts_with("Failed to start in-process Zorv HTTPS MCP server: "))
      << out->stderr_text;
  EXPECT_NE(out->stderr_text.find("HTTPS server failed to bind 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << out->stderr_text;
}

TEST_F(DesktopProgram, AHomeThatCannotBeCreatedIsFatal) {
  auto req = request({"--hidden-tray"});
  // A regular file where the home directory should be.
  const fs::path blocker = home_ / "file";
  {
    std::FILE* f = std::fopen(blocker.c_str(), "w");
    std::fclose(f);
  }
  req.extra_env[0].second = (blocker / "home").string();
  req.timeout = 30s;
  auto out = zorv::platform::run_process(req);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->exit_code, 101);
  EXPECT_TRUE(out->stderr_text.starts_with("Failed to initialize Zorv data layout: "))
      << out->stderr_text;
}

}  // namespace
