// Starts the real zorv-desktop on a temporary home (offscreen, hidden in the tray) and stops
// it the way a terminal does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "child_output.hpp"
#include "platform/http_client.hpp"
#include "platform/process.hpp"
#include "temp_dir.hpp"
#include "util/sha256.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorv::desktop::testing::read_all;
using zorv::desktop::testing::wait_for_output;
using zorv::platform::ChildStdio;
using zorv::platform::ProcessRequest;
using zorv::platform::spawn_process;

constexpr auto kStartLimit = 60s;
constexpr auto kShutdownLimit = 20s;

// Every file under `root` with a digest of its bytes.
std::map<std::string, std::string> digest_tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    out[fs::relative(e.path(), root).string()] = zorv::util::sha256_hex(read_all(e.path()));
  }
  return out;
}

std::uint16_t free_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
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

  // The program started hidden, once it says it runs.
  zorv::platform::ChildProcess start_running(std::string& out) {
    auto child = spawn_process(request({"--hidden-tray"}), ChildStdio{.pipe_stdout = true});
    EXPECT_TRUE(child.has_value()) << child.error().message();
    EXPECT_TRUE(wait_for_output(child->stdout_fd(), out, "Zorv desktop running", kStartLimit))
        << out;
    return std::move(*child);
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
  EXPECT_NE(out->stderr_text.find("HTTPS server failed to bind 127.0.0.1:" + std::to_string(port) +
                                  ": address already in use"),
            std::string::npos)
      << out->stderr_text;
  EXPECT_NE(out->stderr_text.find("set another \"port\" in " + (home_ / "network.json").string()),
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

// A second program on a running home stops before it writes anything there, and says who
// runs.
TEST_F(DesktopProgram, ASecondProgramOnARunningHomeLeavesItByteIdentical) {
  std::string out;
  auto first = start_running(out);
  // Let the first one's start-up writes settle, so any change below is the second's.
  std::this_thread::sleep_for(3s);
  const auto before = digest_tree(home_);
  ASSERT_TRUE(before.contains((fs::path("certs") / "zorv-local-ca.pem").string()));
  auto req = request({"--hidden-tray"});
  req.timeout = 60s;
  auto second = zorv::platform::run_process(req);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->exit_code, 101);
  EXPECT_EQ(second->stderr_text,
            "Zorv is already running on this home (pid " + std::to_string(first.pid()) + ")\n");
  EXPECT_EQ(digest_tree(home_), before);

  ASSERT_EQ(kill(first.pid(), SIGINT), 0);
  EXPECT_EQ(first.wait().exit_code, 0);
  // Once the first is gone the home is free again.
  std::string again;
  auto third = start_running(again);
  ASSERT_EQ(kill(third.pid(), SIGTERM), 0);
  EXPECT_EQ(third.wait().exit_code, 0);
}

// A network.json that is a dotfiles link leading nowhere is a file that cannot be read: the
// server listens on this machine only, and the link is left as it is, said at start and again
// once the server listens, never replaced by a file of the program's.
TEST_F(DesktopProgram, ADanglingNetworkLinkKeepsTheServerOnLoopbackAndTheLinkInPlace) {
  const fs::path file = home_ / "network.json";
  const fs::path target = home_.parent_path() / "dotfiles-gone" / "network.json";
  fs::remove(file);
  fs::create_symlink(target, file);
  // The fallback is the default port: a network of its own keeps it free whatever else this
  // machine runs.
  auto req = request({});
  const std::string in_own_network = "ip link set lo up && exec \"$0\" --hidden-tray";
  req.argv = {"unshare", "-n", "sh", "-c", in_own_network, ZORV_DESKTOP_BIN};
  req.extra_env.emplace_back("ZORV_LOG", "warn");
  auto child = spawn_process(req, ChildStdio{.pipe_stdout = true, .pipe_stderr = true});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  std::string out;
  ASSERT_TRUE(wait_for_output(child->stderr_fd(), out, "the server listens on ", kStartLimit))
      << out;
  EXPECT_NE(out.find("zorv: " + file.string() + " could not be read ("), std::string::npos) << out;
  EXPECT_NE(out.find("it is a link to " + target.string() + ", left as it is; using 127.0.0.1:"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(file.string() + " is a link to " + target.string() +
                     ": the program neither replaces it nor writes through it"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("the server listens on 127.0.0.1:"), std::string::npos) << out;
  ASSERT_EQ(kill(child->pid(), SIGINT), 0);
  EXPECT_EQ(child->wait().exit_code, 0);
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(fs::read_symlink(file), target);
  EXPECT_FALSE(fs::exists(target));
}

// A models.json that does not parse is named with the parse position, the same way at every
// start.
TEST_F(DesktopProgram, ACorruptModelConfigurationIsKeptAsideAndNamed) {
  const std::string corrupt = "{\n  \"mode\": \"local\",\n  oops\n}\n";
  std::ofstream(home_ / "models.json") << corrupt;
  auto req = request({"--hidden-tray"});
  req.extra_env.emplace_back("ZORV_LOG", "warn");
  auto child = spawn_process(req, ChildStdio{.pipe_stdout = true, .pipe_stderr = true});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  std::string out;
  ASSERT_TRUE(wait_for_output(child->stderr_fd(), out, "instead", kStartLimit)) << out;
  // Which file, why (with the position), where it now is and what is used instead.
  EXPECT_NE(out.find("zorv: " + (home_ / "models.json").string() + " could not be read ("),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("line 3, column 3"), std::string::npos) << out;
  EXPECT_NE(out.find("using the default model configuration instead"), std::string::npos) << out;
  std::size_t kept = 0;
  for (const auto& e : fs::directory_iterator(home_)) {
    if (e.path().filename().string().starts_with("models.json.bad-")) {
      ++kept;
      EXPECT_EQ(read_all(e.path()), corrupt);
    }
  }
  EXPECT_EQ(kept, 1u);
  ASSERT_EQ(kill(child->pid(), SIGINT), 0);
  EXPECT_EQ(child->wait().exit_code, 0);
}

// The command line never writes a token into an agent's file that the running program does
// not accept.
TEST_F(DesktopProgram, WiringWhileRunningUsesTheTokenTheProgramHolds) {
  std::string out;
  auto child = start_running(out);
  const std::string token = read_all(home_ / "auth_token");
  ASSERT_EQ(token.size(), 70u);
  const fs::path user = home_ / "user";
  fs::create_directories(user);
  const auto wire = [&] {
    ProcessRequest r;
    r.argv = {ZORV_CLI_BIN, "--home",   home_.string(), "wire-harnesses",
              "--https",    "--target", "cursor"};
    r.inherit_env = {"PATH", "LANG"};
    // Cursor trusts the home's CA, as an HTTPS entry needs.
    r.extra_env = {{"HOME", user.string()},
                   {"NODE_EXTRA_CA_CERTS", (home_ / "certs" / "zorv-local-ca.pem").string()}};
    r.timeout = 60s;
    auto done = zorv::platform::run_process(r);
    EXPECT_TRUE(done.has_value());
    return *done;
  };
  const auto wired = wire();
  ASSERT_EQ(wired.exit_code, 0) << wired.stderr_text;
  EXPECT_NE(read_all(user / ".cursor" / "mcp.json").find("Bearer " + token.substr(0, 69)),
            std::string::npos);

  fs::remove(user / ".cursor" / "mcp.json");
  fs::remove(home_ / "auth_token");
  const auto refused = wire();
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.stderr_text.find("zorv-desktop (pid " + std::to_string(child.pid()) + ")"),
            std::string::npos)
      << refused.stderr_text;
  EXPECT_FALSE(fs::exists(home_ / "auth_token"));
  EXPECT_FALSE(fs::exists(user / ".cursor" / "mcp.json"));

  ASSERT_EQ(kill(child.pid(), SIGINT), 0);
  EXPECT_EQ(child.wait().exit_code, 0);
}

// Whether the process has passed its start-up's first statement: SIGINT held blocked (until its
// handler is in place), or caught by that handler (which may then unblock it).
bool holds_sigint(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const auto has_sigint = [&](std::string_view field) {
    return (std::stoull(line.substr(field.size()), nullptr, 16) & (1ULL << (SIGINT - 1))) != 0;
  };
  bool held = false;
  while (std::getline(status, line)) {
    if (line.starts_with("SigBlk:")) held = held || has_sigint("SigBlk:");
    if (line.starts_with("SigCgt:")) held = held || has_sigint("SigCgt:");
  }
  return held;
}

// A SIGINT from the program's first statement on, long before its handler is in place, still
// ends it in order: the stop waits for the handler instead of killing it.
TEST_F(DesktopProgram, SigintFromTheFirstStatementOnEndsInOrder) {
  // A loaded machine may keep this test from looking during the short time SIGINT is only
  // blocked; a look that comes later finds it caught, which is no less a start under way. The
  // program's start and stop get the time a machine busy with other builds needs.
  constexpr auto kLoadedLimit = 3 * kStartLimit;
  for (int round = 0; round < 5; ++round) {
    auto child = spawn_process(request({"--hidden-tray"}), ChildStdio{.pipe_stdout = true});
    ASSERT_TRUE(child.has_value());
    // Read once per turn, and sent at once after the read that saw it.
    const auto deadline = std::chrono::steady_clock::now() + kLoadedLimit;
    bool held = false;
    while (!(held = holds_sigint(child->pid())) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_TRUE(held) << "round " << round;
    ASSERT_EQ(kill(child->pid(), SIGINT), 0);
    std::string out;
    EXPECT_TRUE(wait_for_output(child->stdout_fd(), out, "Zorv desktop stopped", kLoadedLimit))
        << "round " << round << ": " << out;
    const auto status = child->wait();
    EXPECT_EQ(status.exit_code, 0) << "round " << round;
    EXPECT_FALSE(status.signal.has_value()) << "round " << round;
  }
}

// `zorv doctor` as a user runs it beside the program: right after the endpoint line (the
// window still loading), then with agents wired over HTTPS while the program runs, after it
// stopped and after it moved to another port.
TEST_F(DesktopProgram, DoctorTriesTheWiredEntriesOfARunningStoppedOrMovedDesktop) {
  const fs::path user = home_ / "user";
  fs::create_directories(user);
  // `trusted`: the session the agents start in names the home's CA, as HTTPS entries need.
  const auto zorv = [&](std::vector<std::string> args, bool trusted = true) {
    ProcessRequest r;
    r.argv = {ZORV_CLI_BIN, "--home", home_.string()};
    r.argv.insert(r.argv.end(), args.begin(), args.end());
    r.inherit_env = {"PATH", "LANG", "XDG_RUNTIME_DIR"};
    r.extra_env = {{"HOME", user.string()}, {"XDG_CONFIG_HOME", (user / ".config").string()}};
    if (trusted) {
      const std::string ca = (home_ / "certs" / "zorv-local-ca.pem").string();
      r.extra_env.emplace_back("NODE_EXTRA_CA_CERTS", ca);
      r.extra_env.emplace_back("CODEX_CA_CERTIFICATE", ca);
    }
    r.timeout = 120s;
    auto done = zorv::platform::run_process(r);
    EXPECT_TRUE(done.has_value());
    return done ? *done : zorv::platform::ProcessOutput{};
  };
  // The checks of one `doctor --json` run, by id, and its exit status.
  const auto doctor = [&](bool trusted = true) {
    const auto run = zorv({"doctor", "--json"}, trusted);
    std::map<std::string, nlohmann::json> checks;
    const auto result = nlohmann::json::parse(run.stdout_text, nullptr, false);
    EXPECT_TRUE(result.is_object()) << run.stdout_text << run.stderr_text;
    if (result.is_object()) {
      for (const auto& c : result["checks"]) checks[c["id"].get<std::string>()] = c;
    }
    return std::pair(run.exit_code, checks);
  };
  const auto start = [&](std::uint16_t port) {
    write_network_config(port);
    auto child = spawn_process(request({"--hidden-tray"}), ChildStdio{.pipe_stdout = true});
    EXPECT_TRUE(child.has_value());
    std::string out;
    EXPECT_TRUE(wait_for_output(child->stdout_fd(), out, "MCP endpoint", kStartLimit)) << out;
    return std::move(*child);
  };
  const auto stop = [](zorv::platform::ChildProcess& child) {
    ASSERT_EQ(kill(child.pid(), SIGINT), 0);
    EXPECT_EQ(child.wait().exit_code, 0);
  };

  // Asked at once after the endpoint line, the doctor waits for the window it finds starting.
  const std::uint16_t port = free_loopback_port();
  auto child = start(port);
  auto [code, checks] = doctor();
  EXPECT_EQ(checks["ui_bridge_health"]["status"], "pass") << checks["ui_bridge_health"].dump();
  EXPECT_EQ(checks["desktop_webview_runtime"]["status"], "pass")
      << checks["desktop_webview_runtime"].dump();
  EXPECT_EQ(checks["wired_endpoints"]["symptom"], "No agent is wired to this home over HTTPS.");

  // Wired from a session whose agents would not trust the home's CA: the entry is written, and
  // the wiring says what the agent lacks and fails.
  const auto untrusted = zorv({"wire-harnesses", "--https", "--target", "codex"}, false);
  EXPECT_EQ(untrusted.exit_code, 1);
  EXPECT_NE(untrusted.stderr_text.find("zorv: codex: wired over HTTPS, but Codex will not trust "
                                       "the server's certificate: CODEX_CA_CERTIFICATE is not set"),
            std::string::npos)
      << untrusted.stderr_text;
  for (const char* target : {"claude-code", "codex", "grok"}) {
    const auto wired = zorv({"wire-harnesses", "--https", "--target", target});
    ASSERT_EQ(wired.exit_code, 0) << wired.stderr_text;
  }
  // The doctor run from that session fails the entries, naming each file and the setting.
  std::tie(code, checks) = doctor(false);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(checks["wired_endpoints"]["status"], "fail");
  const std::string distrust = checks["wired_endpoints"]["symptom"];
  EXPECT_NE(distrust.find((user / ".codex" / "config.toml").string() +
                          ": Codex does not trust the certificate of"),
            std::string::npos)
      << distrust;
  const std::string trust_fix = checks["wired_endpoints"]["suggested_fix"];
  EXPECT_NE(trust_fix.find("NODE_EXTRA_CA_CERTS="), std::string::npos) << trust_fix;
  EXPECT_NE(trust_fix.find("CODEX_CA_CERTIFICATE="), std::string::npos) << trust_fix;
  std::tie(code, checks) = doctor();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(checks["wired_endpoints"]["symptom"],
            "3 wired HTTPS entries reach this home's server.");

  // network.json edited while the program runs: it still listens where it started, so a
  // wiring now would name a dead address; it refuses and names the restart.
  const std::string network = read_all(home_ / "network.json");
  std::uint16_t edited = free_loopback_port();
  while (edited == port) edited = free_loopback_port();
  write_network_config(edited);
  const auto early = zorv({"wire-harnesses", "--https", "--target", "cursor"});
  EXPECT_EQ(early.exit_code, 1);
  EXPECT_NE(early.stderr_text.find(
                "does not answer at https://127.0.0.1:" + std::to_string(edited) + "/mcp"),
            std::string::npos)
      << early.stderr_text;
  EXPECT_NE(early.stderr_text.find("restart zorv-desktop"), std::string::npos) << early.stderr_text;
  EXPECT_FALSE(fs::exists(user / ".cursor" / "mcp.json"));
  // An entry that names that address (as an earlier wiring wrote it): the doctor's fix is the
  // restart, not a wiring that would write the dead address again.
  fs::create_directories(user / ".cursor");
  std::ofstream(user / ".cursor" / "mcp.json")
      << nlohmann::json{{"mcpServers",
                         {{"zorv",
                           {{"type", "http"},
                            {"url", "https://127.0.0.1:" + std::to_string(edited) + "/mcp"},
                            {"headers",
                             {{"Authorization",
                               "Bearer " + read_all(home_ / "auth_token").substr(0, 69)}}}}}}}}
             .dump();
  const auto [restart_code, restart_checks] = doctor();
  EXPECT_EQ(restart_code, 1);
  const auto& lost_entry = restart_checks.at("wired_endpoints");
  EXPECT_TRUE(lost_entry["suggested_fix"].get<std::string>().starts_with("Restart zorv-desktop"))
      << lost_entry.dump();
  fs::remove(user / ".cursor" / "mcp.json");
  std::ofstream(home_ / "network.json", std::ios::trunc) << network;
  EXPECT_EQ(checks["wired_tokens"]["symptom"],
            "3 wired HTTPS entries carry the home's bearer token.");
  EXPECT_EQ(checks["harness_config_health"]["status"], "pass");

  // Stopped: every HTTPS entry is unusable, and no finding says the agents keep their tools.
  stop(child);
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/mcp";
  std::tie(code, checks) = doctor();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(checks["wired_endpoints"]["status"], "fail");
  const std::string lost = checks["wired_endpoints"]["symptom"];
  EXPECT_TRUE(lost.starts_with("3 of 3 wired HTTPS entries cannot reach the server: ")) << lost;
  EXPECT_NE(lost.find((user / ".claude.json").string() + ": nothing answers at " + url),
            std::string::npos)
      << lost;
  EXPECT_NE(checks["wired_endpoints"]["root_cause"].get<std::string>().find("not running"),
            std::string::npos);
  const std::string bridge = checks["ui_bridge_health"]["symptom"];
  EXPECT_EQ(bridge.find("remain active"), std::string::npos) << bridge;
  EXPECT_NE(bridge.find("so is every tool of the agents wired over HTTPS"), std::string::npos)
      << bridge;
  EXPECT_EQ(checks["wired_tokens"]["status"], "pass");

  // Moved to another port: the entries still carry the home's token (said so), and name an
  // address where nothing answers.
  std::uint16_t moved = free_loopback_port();
  while (moved == port) moved = free_loopback_port();
  child = start(moved);
  std::tie(code, checks) = doctor();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(checks["wired_tokens"]["symptom"],
            "3 wired HTTPS entries carry the home's bearer token.");
  EXPECT_EQ(checks["wired_endpoints"]["status"], "fail");
  EXPECT_NE(checks["wired_endpoints"]["root_cause"].get<std::string>().find(
                "listens on https://127.0.0.1:" + std::to_string(moved) + "/mcp"),
            std::string::npos)
      << checks["wired_endpoints"].dump();
  EXPECT_EQ(checks["ui_bridge_health"]["status"], "pass");
  stop(child);
}

// From the moment /health answers, SIGINT ends the program in order: exit 0, not the signal.
TEST_F(DesktopProgram, SigintAsSoonAsHealthAnswersEndsInOrder) {
  const std::uint16_t port = free_loopback_port();
  write_network_config(port);
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/health";
  for (int round = 0; round < 10; ++round) {
    auto child = spawn_process(request({"--hidden-tray"}), ChildStdio{});
    ASSERT_TRUE(child.has_value());
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    bool healthy = false;
    while (!healthy && std::chrono::steady_clock::now() < deadline) {
      zorv::platform::HttpRequest r;
      r.url = url;
      r.no_proxy = true;
      r.timeout = 2s;
      r.extra_root_pems = {read_all(home_ / "certs" / "zorv-local-ca.pem")};
      auto answer = zorv::platform::http_request(r);
      healthy = answer && answer->status == 200;
      if (!healthy) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(healthy) << "round " << round;
    ASSERT_EQ(kill(child->pid(), SIGINT), 0);
    const auto status = child->wait();
    EXPECT_EQ(status.exit_code, 0) << "round " << round;
    EXPECT_FALSE(status.signal.has_value()) << "round " << round;
  }
}

}  // namespace
