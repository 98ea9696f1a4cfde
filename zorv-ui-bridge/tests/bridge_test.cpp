#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "client/bridge_client.hpp"
#include "launcher/launcher.hpp"
#include "platform/http_client.hpp"
#include "platform/process.hpp"
#include "scoped_env.hpp"
#include "server/bridge_server.hpp"
#include "temp_dir.hpp"
#include "types/session_file.hpp"
#include "util/files.hpp"
#include "util/time.hpp"

namespace zorv::ui_bridge {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

UiBridgeSessionFile live_record(std::uint16_t port) {
  return UiBridgeSessionFile{1,
                             static_cast<std::uint32_t>(platform::current_pid()),
                             "127.0.0.1",
                             port,
                             new_session_token(),
                             util::now_rfc3339(),
                             "disabled",
                             joined_browser_args()};
}

TEST(SessionFile, WritesTheExactLayoutPrivatelyAndReadsStrictly) {
  TempDir dir;
  const fs::path path = dir.path() / "nested" / "ui-bridge.json";
  auto record = live_record(4242);
  ASSERT_TRUE(write_session_file(path, record));
  const std::string text = *util::read_file(path);
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"pid\": "));
  EXPECT_TRUE(text.ends_with("\"\n}\n"));
  EXPECT_EQ(record.token.size(), 72u);
  EXPECT_TRUE(record.token.starts_with("zorv_ui_"));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator{}), 1)
      << "no temporary file is left";
  auto back = read_session_file(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->token, record.token);

  const char* bad[] = {
      R"({"version":1,"pid":1,"host":"h","port":1,"token":"t","started_at":"s","background_throttling":"d"})",
      R"({"version":1.0,"pid":1,"host":"h","port":1,"token":"t","started_at":"s","background_throttling":"d","additional_browser_args":"a"})",
      R"({"version":1,"pid":-1,"host":"h","port":1,"token":"t","started_at":"s","background_throttling":"d","additional_browser_args":"a"})",
      R"({"version":1,"pid":1,"host":"h","port":65536,"token":"t","started_at":"s","background_throttling":"d","additional_browser_args":"a"})",
      R"({"version":1,"pid":1,"host":"h","port":1,"token":"t","token":"t","started_at":"s","background_throttling":"d","additional_browser_args":"a"})",
  };
  for (const char* b : bad) EXPECT_FALSE(decode_session_file(b)) << b;
  EXPECT_TRUE(decode_session_file(std::string(serialize_session_file(record)) + " \n\t"));
}

TEST(SessionFile, StalenessAndCleanUp) {
  TempDir dir;
  const fs::path path = dir.path() / "ui-bridge.json";
  // Nothing listens on a port that was free a moment ago.
  auto record = live_record(0);
  EXPECT_TRUE(session_is_stale(record)) << "port 0";
  for (const char* host : {"LOCALHOST", " 127.0.0.1", "example.com"}) {
    record.host = host;
    record.port = 1;
    EXPECT_TRUE(session_is_stale(record)) << host;
  }
  ASSERT_TRUE(util::write_file_atomic(path, "{corrupt"));
  remove_session_file_if_owned(path, "x");
  EXPECT_TRUE(fs::exists(path)) << "a corrupt file is never removed as ours";
  clear_stale_session_file(path);
  EXPECT_FALSE(fs::exists(path)) << "but is cleared as stale";

  EXPECT_TRUE(
      has_required_browser_args("x --disable-backgrounding-occluded-windows "
                                "--disable-renderer-backgrounding "
                                "--disable-background-timer-throttling"));
  EXPECT_FALSE(has_required_browser_args(""));
}

// A loopback socket bound to a port of its own; `backlog` < 0 leaves it not listening.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  std::vector<int> clients;
  explicit Listener(int backlog) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        (backlog >= 0 && ::listen(fd, backlog) != 0)) {
      throw std::runtime_error("listener");
    }
    port = ntohs(a.sin_port);
  }
  // Connects until the kernel queues no more: the accept queue is full, as on a desktop that
  // accepts nothing for a while, and a further connect gets no answer (its SYN is dropped).
  void fill_accept_queue() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    for (int i = 0; i < 16; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      clients.push_back(c);
      if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) continue;
      pollfd p{c, POLLOUT, 0};
      if (::poll(&p, 1, 300) == 0) return;
    }
    throw std::runtime_error("the accept queue never filled");
  }
  ~Listener() {
    for (int c : clients) ::close(c);
    ::close(fd);
  }
};

std::uint32_t ended_child_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return static_cast<std::uint32_t>(child);
}

TEST(SessionFile, OnlyProofMakesASessionStale) {
  TempDir dir;
  const fs::path path = dir.path() / "ui-bridge.json";
  Listener alive(16);
  Listener not_listening(-1);
  Listener busy(0);
  busy.fill_accept_queue();
  struct Case {
    const char* name;
    std::uint16_t port;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> started_at;
    SessionLiveness expected;
  };
  const Case cases[] = {
      {"listening", alive.port, {}, {}, SessionLiveness::live},
      {"connect refused", not_listening.port, {}, {}, SessionLiveness::stale},
      {"process gone", alive.port, ended_child_pid(), {}, SessionLiveness::stale},
      {"accept queue full: no answer in time", busy.port, {}, {}, SessionLiveness::unknown},
      // The test process started long after a file written then: its pid was reused.
      {"pid reused", alive.port, {}, "2026-01-01T00:00:00Z", SessionLiveness::stale},
      {"unreadable time: pid reuse not judged", alive.port, {}, "s", SessionLiveness::live},
  };
  for (const Case& c : cases) {
    auto record = live_record(c.port);
    if (c.pid) record.pid = *c.pid;
    if (c.started_at) record.started_at = *c.started_at;
    EXPECT_EQ(session_liveness(record), c.expected) << c.name;
    ASSERT_TRUE(write_session_file(path, record));
    clear_stale_session_file(path);
    EXPECT_EQ(fs::exists(path), c.expected != SessionLiveness::stale) << c.name;
    fs::remove(path);
  }
}

// A bridge on a temporary home whose executor answers at once.
struct RunningBridge {
  TempDir dir;
  ScopedEnv no_path{"ZORV_UI_BRIDGE_PATH", nullptr};
  std::unique_ptr<UiBridgeServerHandle> handle;
  RunningBridge() {
    auto started = start_ui_bridge_server(dir.path(), [](UiCommandEnvelope e, auto done) {
      UiResponse r;
      r.request_id = e.request_id;
      r.ok = true;
      r.data = json::Value::object();
      done(std::move(r));
    });
    if (!started) throw std::runtime_error(started.error().message());
    handle = std::move(*started);
  }
  platform::HttpResponse post(std::string body, std::optional<std::string> token,
                              bool json_type = true) {
    platform::HttpRequest call;
    call.method = "POST";
    call.url = fmt::format("http://127.0.0.1:{}/ipc/command", handle->port());
    call.bearer = std::move(token);
    call.timeout = std::chrono::seconds(5);
    if (json_type) {
      call.headers = {{"Content-Type", "application/json"}};
      call.body = std::move(body);
    }
    return *platform::http_request(call);
  }
};

TEST(BridgeServer, AnswersTheTableOfRequests) {
  RunningBridge b;
  const std::string good = R"({"request_id":"r1","command":{"action":"ping"}})";
  const std::string token = b.handle->token();
  auto ok = b.post(good, token);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(read_response(ok.body)->request_id, "r1");

  auto refused = b.post(good, "zorv_ui_wrong");
  EXPECT_EQ(refused.status, 401);
  auto refusal = read_response(refused.body);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->request_id, "") << "the body of an unauthenticated caller is never read";
  EXPECT_EQ(refusal->remediation_hint, "Refresh ui-bridge.json by restarting zorv-desktop.exe");

  EXPECT_EQ(b.post("{bad", "zorv_ui_wrong").status, 401) << "token before body";
  EXPECT_EQ(b.post("{bad", std::nullopt).status, 401);
  // Over the body limit without a token: refused on the head, not with 413.
  EXPECT_EQ(b.post(std::string(kMaxBodyBytes + 1, ' '), std::nullopt).status, 401);
  auto unprocessable = b.post(R"({"request_id":"r","command":{"action":"fill"}})", token);
  EXPECT_EQ(unprocessable.status, 422);
  EXPECT_EQ(unprocessable.body,
            "Failed to deserialize the JSON body into the target type: command: missing field "
            "`target_id`");
  auto too_big = b.post(std::string(kMaxBodyBytes + 1, ' '), token);
  EXPECT_EQ(too_big.status, 413);
  EXPECT_EQ(too_big.body, "Failed to buffer the request body: length limit exceeded");

  // No Content-Type at all.
  platform::HttpRequest bare;
  bare.method = "POST";
  bare.url = fmt::format("http://127.0.0.1:{}/ipc/command", b.handle->port());
  bare.bearer = token;
  auto unsupported = *platform::http_request(bare);
  EXPECT_EQ(unsupported.status, 415);
  EXPECT_EQ(unsupported.body, "Expected request with `Content-Type: application/json`");

  // The client's view of the same bridge.
  const UiBridgeClient client = build_bridge_http_client(b.handle->session_path());
  const UiBridgeHealth health = ui_bridge_health(client);
  EXPECT_TRUE(bridge_usable(health));
  EXPECT_TRUE(health.window->webview_args_present) << "derived from the session file";
  EXPECT_EQ(health.port, b.handle->port());
  EXPECT_TRUE(send_ui_command(client, GetStateCommand{}).ok);
}

// The window's own flags answer while the page still owes a command its answer, only to a
// caller with the token; a bridge given no reader serves no such route.
TEST(BridgeServer, WindowFlagsAnswerWhileACommandIsStillPending) {
  TempDir dir;
  ScopedEnv no_path{"ZORV_UI_BRIDGE_PATH", nullptr};
  std::mutex mutex;
  std::vector<std::function<void(UiResponse)>> held;
  std::atomic<bool> focused{false};
  auto started = start_ui_bridge_server(
      dir.path(),
      [&](UiCommandEnvelope, auto done) {
        std::lock_guard lock(mutex);
        held.push_back(std::move(done));
      },
      [&] { return UiWindowState{.visible = true, .focused = focused.load()}; });
  ASSERT_TRUE(started) << started.error().message();
  const UiBridgeClient client = build_bridge_http_client((*started)->session_path());
  std::thread command([&] { (void)send_ui_command(client, GetStateCommand{}); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (!held.empty()) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the command never reached the page";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto window = ui_window_state(client);
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->visible);
  EXPECT_FALSE(window->focused);
  focused = true;
  EXPECT_TRUE(ui_window_state(client)->focused) << "read afresh on every call";

  const std::string url = fmt::format("http://127.0.0.1:{}/ipc/window", (*started)->port());
  platform::HttpRequest call;
  call.url = url;
  EXPECT_EQ(platform::http_request(call)->status, 401);
  call.bearer = (*started)->token();
  call.method = "POST";
  EXPECT_EQ(platform::http_request(call)->status, 405);
  call.method = "GET";
  call.headers = {{"Origin", "http://evil.example"}};
  EXPECT_EQ(platform::http_request(call)->status, 403);
  {
    std::lock_guard lock(mutex);
    for (auto& done : held) done(UiResponse::error("", "webview_timeout", "late", std::nullopt, 1));
    held.clear();  // the answers hold the connections, which must not outlive the server
  }
  command.join();

  RunningBridge without;
  platform::HttpRequest plain;
  plain.url = fmt::format("http://127.0.0.1:{}/ipc/window", without.handle->port());
  plain.bearer = without.handle->token();
  EXPECT_EQ(platform::http_request(plain)->status, 404);
  EXPECT_FALSE(ui_window_state(build_bridge_http_client(without.handle->session_path())));
}

// Sends a request's head alone over a plain socket, never its body, and reads what comes
// back until the bridge ends the connection.
struct HeadOnlyReply {
  std::string text;
  bool closed = false;
};
HeadOnlyReply send_head_only(std::uint16_t port, const std::string& head) {
  HeadOnlyReply reply;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return reply;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        reply.closed = true;
        break;
      }
      reply.text.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

// Who asks, and for what, is decided on the head: with 63 MiB announced and not one byte of
// it sent, every refusal arrives, the same answer as with the body, and the connection ends.
TEST(BridgeServer, RefusesOnTheHeadWhileTheBodyIsStillToCome) {
  RunningBridge b;
  const std::string port = std::to_string(b.handle->port());
  const std::string token = b.handle->token();
  struct Case {
    std::string line;
    std::string headers;
    int status;
    std::string body;  // empty: not compared
  };
  const Case cases[] = {
      {"POST /ipc/command", "", 401, ""},
      {"POST /ipc/command", "Authorization: Bearer zorv_ui_wrong\r\n", 401, ""},
      {"POST /ipc/command",
       "Authorization: Bearer " + token + "\r\nOrigin: http://evil.example\r\n", 403, ""},
      {"POST /ipc/command", "Authorization: Bearer " + token + "\r\n", 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"POST /ipc/health", "", 405, "Method Not Allowed"},
      {"POST /ipc/other", "", 404, "Not Found"},
  };
  for (const auto& c : cases) {
    const std::string head = c.line + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                             "\r\nContent-Type: application/json\r\n" + c.headers +
                             "Content-Length: 66060288\r\n\r\n";
    const auto reply = send_head_only(b.handle->port(), head);
    EXPECT_TRUE(reply.text.starts_with("HTTP/1.1 " + std::to_string(c.status) + " "))
        << c.line << " " << c.headers << ": " << reply.text;
    EXPECT_NE(reply.text.find("Connection: close\r\n"), std::string::npos) << reply.text;
    EXPECT_TRUE(reply.closed) << c.line << " " << c.headers;
    const auto split = reply.text.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << reply.text;
    const std::string body = reply.text.substr(split + 4);
    if (!c.body.empty()) EXPECT_EQ(body, c.body);
    if (c.status == 401) EXPECT_EQ(read_response(body)->error_code, "unauthorized") << body;
  }
  // The bridge still serves the next caller.
  EXPECT_EQ(b.post(R"({"request_id":"r2","command":{"action":"ping"}})", token).status, 200);
}

// A connected socket to the bridge that sends nothing; -1 when none can be made.
int idle_connection(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the bridge has ended the connection (waits up to `limit` for it).
bool closed_by_peer(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

std::chrono::microseconds process_cpu_time() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto total = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return total(usage.ru_utime) + total(usage.ru_stime);
}

// Connections that send nothing are bounded: beyond the listener's cap the oldest is closed at
// once, and every one of them within a few seconds; a caller with a token is still served.
TEST(BridgeServer, BoundsIdleConnectionsAndClosesThemEarly) {
  RunningBridge b;
  const std::uint16_t port = b.handle->port();
  constexpr std::size_t kOpened = 300;
  std::vector<int> fds;
  for (std::size_t i = 0; i < kOpened; ++i) {
    const int fd = idle_connection(port);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  // The oldest ones made room for the newest.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::size_t closed = 0;
  while (std::chrono::steady_clock::now() < deadline && closed < kOpened - 256) {
    closed = 0;
    for (std::size_t i = 0; i < kOpened - 256; ++i) {
      if (closed_by_peer(fds[i], std::chrono::milliseconds(0))) ++closed;
    }
  }
  EXPECT_EQ(closed, kOpened - 256);
  EXPECT_EQ(b.post(R"({"request_id":"r","command":{"action":"ping"}})", b.handle->token()).status,
            200);
  // The rest are gone before the first-request time is much past.
  for (std::size_t i = kOpened - 256; i < kOpened; ++i) {
    EXPECT_TRUE(closed_by_peer(fds[i], std::chrono::seconds(8))) << i;
  }
  for (const int fd : fds) ::close(fd);
}

// Out of descriptors, the listener waits instead of retrying at once (no spin), and it takes
// connections again as soon as descriptors are free.
TEST(BridgeServer, OutOfDescriptorsPausesAcceptingWithoutSpinning) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checker tests whether memory is readable through a pipe of its
  // own: in a process out of descriptors every such check fails and is reported as a fault.
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
  RunningBridge b;
  const std::uint16_t port = b.handle->port();
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  std::size_t open_now = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++open_now;
  rlimit low = original;
  low.rlim_cur = open_now + 24;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fds;
  // Both ends of each connection are in this process: it fills up with half of them accepted
  // and the last ones waiting in the listen queue.
  for (int i = 0; i < 64; ++i) {
    const int fd = idle_connection(port);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  ASSERT_FALSE(fds.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto cpu_before = process_cpu_time();
  const auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto cpu = process_cpu_time() - cpu_before;
  const auto wall = std::chrono::steady_clock::now() - wall_before;
  EXPECT_LT(cpu * 5, wall) << "CPU time " << cpu.count() << " us in one second";
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  for (const int fd : fds) ::close(fd);
  EXPECT_EQ(b.post(R"({"request_id":"r","command":{"action":"ping"}})", b.handle->token()).status,
            200);
}

TEST(BridgeServer, RefusesAForeignHostOrOriginEvenWithTheToken) {
  RunningBridge b;
  const std::string port = std::to_string(b.handle->port());
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const Case cases[] = {
      {{{"Host", "localhost:" + port}}, 200},     {{{"Origin", "http://127.0.0.1:" + port}}, 200},
      {{{"Host", "evil.example:" + port}}, 403},  {{{"Host", "127.0.0.1:1"}}, 403},
      {{{"Origin", "http://evil.example"}}, 403}, {{{"Origin", "null"}}, 403},
  };
  for (const auto& c : cases) {
    for (const std::string route : {"/ipc/health", "/ipc/command"}) {
      platform::HttpRequest call;
      call.url = "http://127.0.0.1:" + port + route;
      call.bearer = b.handle->token();
      call.headers = c.headers;
      if (route == "/ipc/command") {
        call.method = "POST";
        call.headers.emplace_back("Content-Type", "application/json");
        call.body = R"({"request_id":"r1","command":{"action":"ping"}})";
      }
      const auto reply = platform::http_request(call);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, c.status) << route << " " << c.headers[0].first << ": "
                                         << c.headers[0].second << " " << reply->body;
    }
  }
}

TEST(BridgeServer, AuthorizationHeaders) {
  const std::string t = "zorv_ui_abc";
  struct Case {
    std::vector<std::string> headers;
    bool pass;
  };
  const Case cases[] = {
      {{"Bearer " + t}, true},
      {{"bearer " + t}, true},
      {{"BEARER " + t}, true},
      {{"Bearer  " + t}, true},
      {{"Bearer " + t + " "}, true},
      {{"Bearer\t" + t}, false},
      {{"Bearer"}, false},
      {{"Bearer    "}, false},
      {{"Basic " + t}, false},
      {{"Bearer " + t, "Bearer " + t}, false},
      {{"Bearer " + t + "\xc3\xa9"}, false},
      {{}, false},
      {{"Bearer " + t + "x"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(authorize_bridge_request(c.headers, t), c.pass)
        << (c.headers.empty() ? "(none)" : c.headers.front());
  }
}

TEST(BridgeServer, PortFromTheEnvironmentAndOwnershipAtTheEnd) {
  struct Case {
    const char* value;
    std::uint16_t port;
  };
  const Case cases[] = {{" 8080 ", 8080}, {"+8080", 8080}, {"0", 0},    {"-1", 0},
                        {"abc", 0},       {"", 0},         {"65536", 0}};
  for (const auto& c : cases) {
    ScopedEnv env("ZORV_UI_BRIDGE_PORT", c.value);
    EXPECT_EQ(configured_bridge_port(), c.port) << c.value;
  }

  // A port in use: the start fails and writes no file.
  RunningBridge first;
  TempDir other;
  ScopedEnv busy("ZORV_UI_BRIDGE_PORT", std::to_string(first.handle->port()).c_str());
  EXPECT_FALSE(start_ui_bridge_server(other.path(), [](auto, auto) {}));
  EXPECT_FALSE(fs::exists(other.path() / "ui-bridge.json"));

  // A file that another run has taken over stays when this run ends.
  const fs::path path = first.handle->session_path();
  auto record = *read_session_file(path);
  record.token = new_session_token();
  ASSERT_TRUE(write_session_file(path, record));
  first.handle.reset();
  EXPECT_TRUE(fs::exists(path));
}

TEST(Launcher, StartsTheStubDetachedAndLetsItRun) {
  TempDir dir;
  const fs::path stub = dir.path() / "stub-desktop";
  const fs::path seen = dir.path() / "seen.txt";
  {
    std::ofstream out(stub);
    out << "#!/bin/sh\necho \"$# $1 $ZORV_UI_BRIDGE_PATH\" > '" << seen.string()
        << "'\nexec sleep 30\n";
  }
  fs::permissions(stub, fs::perms::owner_all);
  ScopedEnv bin("ZORV_DESKTOP_BIN", (" " + stub.string() + " ").c_str());
  const fs::path session = dir.path() / "s" / "ui-bridge.json";
  const auto started = std::chrono::steady_clock::now();
  const DesktopLaunchResult r = ensure_desktop_running(session, 0, false);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.launched);
  EXPECT_FALSE(r.ready);
  EXPECT_FALSE(r.port);
  EXPECT_EQ(r.binary_path, stub.string());
  EXPECT_EQ(r.message,
            "Spawned zorv-desktop, but ui-bridge.json did not become ready within timeout.");
  ASSERT_TRUE(r.pid);
  EXPECT_TRUE(platform::process_exists(*r.pid)) << "still running";
  EXPECT_EQ(*util::read_file(seen), "1 --hidden-tray " + session.string() + "\n");
  ::kill(static_cast<pid_t>(*r.pid), SIGKILL);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !platform::process_exists(*r.pid);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "reaped, not left a zombie";

  // A desktop whose port does not answer in time may still be alive: its file stays and no
  // second desktop is started on it.
  Listener busy(0);
  busy.fill_accept_queue();
  auto record = live_record(busy.port);
  ASSERT_TRUE(write_session_file(session, record));
  fs::remove(seen);
  const DesktopLaunchResult waited = ensure_desktop_running(session, 0, false);
  EXPECT_FALSE(waited.ok);
  EXPECT_FALSE(waited.already_running);
  EXPECT_FALSE(waited.launched);
  EXPECT_EQ(waited.pid, record.pid);
  EXPECT_EQ(waited.port, record.port);
  EXPECT_EQ(waited.message,
            "Zorv Desktop is running, but its UI bridge did not become ready within timeout.");
  EXPECT_EQ(util::read_file(session).value_or(""), serialize_session_file(record));
  EXPECT_FALSE(fs::exists(seen)) << "nothing was started";

  {
    ScopedEnv folder("ZORV_DESKTOP_BIN", dir.path().c_str());
    const auto found = locate_desktop_binary();
    EXPECT_TRUE(!found || *found != dir.path()) << "a folder is no candidate";
  }
  for (const char* v : {" yes ", "1", "true"}) {
    ScopedEnv e("ZORV_DISABLE_AUTO_LAUNCH", v);
    EXPECT_TRUE(auto_launch_disabled()) << v;
  }
  for (const char* v : {"Yes", "TRUE", "on", "0"}) {
    ScopedEnv e("ZORV_DISABLE_AUTO_LAUNCH", v);
    EXPECT_FALSE(auto_launch_disabled()) << v;
  }
}

}  // namespace
}  // namespace zorv::ui_bridge
