#include "https/server_core.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "https/tls_material.hpp"
#include "mcp/server_handler.hpp"
#include "mcp/streamable_http.hpp"
#include "temp_home.hpp"
#include "util/files.hpp"

namespace zorv::https {
namespace {

using namespace std::chrono_literals;
using mcp::Json;

// A TLS client that writes raw bytes, for requests no HTTP library would send. Reads give up
// after `kReadWait`, so a server that never answers fails the test instead of hanging it.
class RawTlsClient {
 public:
  static constexpr auto kReadWait = 20s;

  RawTlsClient(std::uint16_t port, std::string_view alpn) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval wait{std::chrono::duration_cast<std::chrono::seconds>(kReadWait).count(), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    ctx_ = SSL_CTX_new(TLS_client_method());
    std::string wire(1, static_cast<char>(alpn.size()));
    wire += alpn;
    SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    connected_ = SSL_connect(ssl_) == 1;
  }
  ~RawTlsClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  RawTlsClient(const RawTlsClient&) = delete;
  RawTlsClient& operator=(const RawTlsClient&) = delete;

  [[nodiscard]] bool connected() const { return connected_; }

  bool send(std::string_view data) {
    return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) ==
           static_cast<int>(data.size());
  }

  // What one read brings (a whole small response); empty when the server closed or said
  // nothing within the wait.
  std::string read_some() {
    char buf[16 * 1024];
    const int n = SSL_read(ssl_, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

  // One whole response with a Content-Length body; empty when the connection ends first.
  std::string read_response() {
    std::string out;
    std::size_t need = 0;
    char buf[16 * 1024];
    for (;;) {
      if (need == 0) {
        if (const auto end = out.find("\r\n\r\n"); end != std::string::npos) {
          const auto at = out.find("Content-Length: ");
          if (at == std::string::npos || at > end) return {};
          need = end + 4 + std::stoull(out.substr(at + 16, end - at - 16));
        }
      }
      if (need != 0 && out.size() >= need) return out;
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) return {};
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Everything the server sends until it closes; `closed` is false when it kept the
  // connection open for the whole wait.
  std::string read_until_closed(bool& closed) {
    std::string out;
    char buf[16 * 1024];
    for (;;) {
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      const int err = SSL_get_error(ssl_, n);
      closed = !(err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK));
      return out;
    }
  }

  // True once the server has closed the connection; waits at most `wait`.
  bool closed_within(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (SSL_pending(ssl_) == 0 && ::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    bool closed = false;
    read_until_closed(closed);
    return closed;
  }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
};

// The listener alone, with short limits, and a router that answers 200 to everything.
class ServerCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);  // writes to a connection the server closed
    const auto ip = *IpAddress::parse("127.0.0.1");
    auto tls = prepare_tls_material(home_.layout(), ip, TlsMode::LocalCa);
    ASSERT_TRUE(tls) << tls.error().message();
    ServerCoreOptions options;
    options.bind_ip = ip;
    options.cert_pem = *util::read_file(tls->cert_path);
    options.key_pem = *util::read_file(tls->key_path);
    options.router = [this](http::Request req, const http::Responder& respond) {
      ++routed_;
      if (route_) return route_(std::move(req), respond);
      respond(http::Response{});
    };
    options.screen = screen_;
    options.limits = limits_;
    auto core = ServerCore::start(std::move(options));
    ASSERT_TRUE(core) << core.error().message();
    core_ = std::move(*core);
  }
  void TearDown() override {
    if (core_) core_->stop(0ms);
  }

  zorv::testing::TempHome home_;
  std::unique_ptr<ServerCore> core_;
  std::function<std::optional<http::Response>(const http::Request&)> screen_;
  std::function<void(http::Request, const http::Responder&)> route_;
  // A call run on its network thread hands the thread's other connections to the stand-by
  // after half a second, which no quick call reaches even on a loaded machine.
  ConnectionLimits limits_{
      .handshake = 1s, .request_head = 1s, .idle = 1s, .linger = 500ms, .lend_for = 500ms};
  std::atomic<int> routed_{0};
};

// A screen that refuses every request without the right header, as the token check does.
class ScreenedServerCoreTest : public ServerCoreTest {
 protected:
  ScreenedServerCoreTest() {
    screen_ = [](const http::Request& head) -> std::optional<http::Response> {
      if (head.header("X-Key") == "open") return std::nullopt;
      http::Response refused;
      refused.status = 401;
      refused.body = "who?";
      return refused;
    };
  }
};

// A plain TCP connection that never sends a byte.
class SilentConnection {
 public:
  explicit SilentConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~SilentConnection() { ::close(fd_); }
  SilentConnection(const SilentConnection&) = delete;
  SilentConnection& operator=(const SilentConnection&) = delete;

  [[nodiscard]] bool connected() const { return connected_; }
  // True once the server has closed it; waits at most `wait`.
  bool closed_within(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char byte = 0;
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT) <= 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// At most three connections without an admitted request, and limits no test step reaches.
class CappedServerCoreTest : public ScreenedServerCoreTest {
 protected:
  CappedServerCoreTest() {
    limits_ = {
        .handshake = 30s, .request_head = 30s, .idle = 30s, .linger = 500ms, .unauthenticated = 3};
  }
};

TEST_F(CappedServerCoreTest, ConnectionsWithoutAnAdmittedRequestAreCappedOldestIdleFirst) {
  // A client whose request was admitted no longer counts.
  RawTlsClient client(core_->port(), "http/1.1");
  ASSERT_TRUE(client.connected());
  const std::string admitted =
      "POST /mcp HTTP/1.1\r\nHost: localhost\r\nX-Key: open\r\n"
      "Content-Length: 2\r\n\r\n{}";
  ASSERT_TRUE(client.send(admitted));
  EXPECT_TRUE(client.read_some().starts_with("HTTP/1.1 200 OK\r\n"));

  std::vector<std::unique_ptr<SilentConnection>> silent;
  const auto open_silent = [&] {
    silent.push_back(std::make_unique<SilentConnection>(core_->port()));
    EXPECT_TRUE(silent.back()->connected());
    // So that they are accepted in this order.
    std::this_thread::sleep_for(100ms);
  };
  for (int i = 0; i < 5; ++i) open_silent();
  // The two oldest were closed to make room; the three newest stay.
  EXPECT_TRUE(silent[0]->closed_within(5s));
  EXPECT_TRUE(silent[1]->closed_within(5s));
  for (std::size_t i = 2; i < 5; ++i) EXPECT_FALSE(silent[i]->closed_within(200ms)) << i;

  // A connection whose request was refused on its head counts too, and goes in its turn.
  RawTlsClient refused(core_->port(), "http/1.1");
  ASSERT_TRUE(refused.connected());
  ASSERT_TRUE(refused.send("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_TRUE(refused.read_some().starts_with("HTTP/1.1 401 Unauthorized\r\n"));
  EXPECT_TRUE(silent[2]->closed_within(5s));
  for (int i = 0; i < 3; ++i) open_silent();
  EXPECT_TRUE(silent[3]->closed_within(5s));
  EXPECT_TRUE(silent[4]->closed_within(5s));
  EXPECT_TRUE(refused.closed_within(5s));
  for (std::size_t i = 5; i < 8; ++i) EXPECT_FALSE(silent[i]->closed_within(200ms)) << i;

  // The admitted client was never closed and is still served.
  ASSERT_TRUE(client.send(admitted));
  EXPECT_TRUE(client.read_some().starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(routed_.load(), 2);
}

TEST_F(ScreenedServerCoreTest, ARefusedCallerIsAnsweredBeforeItsBodyIsRead) {
  // The body is announced and never sent: only an answer given on the head arrives.
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: localhost\r\nContent-Length: 50000000\r\n";
  for (const std::string extra : {"", "Expect: 100-continue\r\n"}) {
    SCOPED_TRACE(extra);
    RawTlsClient client(core_->port(), "http/1.1");
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(head + extra + "\r\n"));
    bool closed = false;
    const std::string reply = client.read_until_closed(closed);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\nwho?")) << reply;
    EXPECT_EQ(reply.find("100 Continue"), std::string::npos) << "nothing invites the body";
    EXPECT_TRUE(closed);
  }
  // Without a body the connection stays usable; an admitted request reaches the router.
  RawTlsClient client(core_->port(), "http/1.1");
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(
      client.send("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"
                  "POST /mcp HTTP/1.1\r\nHost: localhost\r\nX-Key: open\r\n"
                  "Content-Length: 2\r\nConnection: close\r\n\r\n{}"));
  bool closed = false;
  const std::string reply = client.read_until_closed(closed);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << reply;
  EXPECT_NE(reply.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << reply;
  EXPECT_EQ(routed_.load(), 1);
}

TEST_F(ServerCoreTest, UnreadableRequestsGetAStatusBeforeTheConnectionCloses) {
  const std::string kHead = "POST /mcp HTTP/1.1\r\nHost: localhost\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    std::string status_line;
  } cases[] = {
      {"malformed request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad header line", kHead + "no colon here\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"100 KB header", kHead + "X-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"bad chunk size", kHead + "Transfer-Encoding: chunked\r\n\r\nZZ\r\nxx\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"65 MiB announced", kHead + "Content-Length: 68157440\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"65 MiB announced with 100-continue",
       kHead + "Content-Length: 68157440\r\nExpect: 100-continue\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawTlsClient client(core_->port(), "http/1.1");
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(c.bytes));
    bool closed = false;
    const std::string reply = client.read_until_closed(closed);
    EXPECT_TRUE(reply.starts_with(c.status_line + "\r\n")) << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(closed);
  }
}

TEST_F(ServerCoreTest, IdleAndSlowConnectionsAreClosed) {
  // Handshake done, then nothing: over HTTP/1.1 and over HTTP/2.
  for (const std::string_view alpn : {"http/1.1", "h2"}) {
    SCOPED_TRACE(alpn);
    RawTlsClient idle(core_->port(), alpn);
    ASSERT_TRUE(idle.connected());
    bool closed = false;
    idle.read_until_closed(closed);
    EXPECT_TRUE(closed);
  }

  // A request head that trickles in, a line every 100 ms, is cut off even though bytes keep
  // coming.
  RawTlsClient slow(core_->port(), "http/1.1");
  ASSERT_TRUE(slow.connected());
  ASSERT_TRUE(slow.send("GET /mcp HTTP/1.1\r\nHost: localhost\r\n"));
  bool cut_off = false;
  const auto give_up = std::chrono::steady_clock::now() + 15s;
  while (!cut_off && std::chrono::steady_clock::now() < give_up) {
    cut_off = !slow.send("X-Slow: 1\r\n") || slow.closed_within(100ms);
  }
  EXPECT_TRUE(cut_off);

  // A request in time is served, and the connection then closes once idle.
  RawTlsClient quick(core_->port(), "http/1.1");
  ASSERT_TRUE(quick.connected());
  ASSERT_TRUE(quick.send("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  bool closed = false;
  const std::string reply = quick.read_until_closed(closed);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(closed);
}

// A body of `size` bytes no two neighbouring records would share by chance.
std::string pattern(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 977) % 26);
  return body;
}

// Answers come from other threads, as tool workers give them: the size the request names.
class WorkerAnsweredServerCoreTest : public ServerCoreTest {
 protected:
  WorkerAnsweredServerCoreTest() {
    // Reading 16 MiB can take seconds in an instrumented build: no limit may cut in between.
    limits_ = {.handshake = 30s, .request_head = 30s, .idle = 30s, .linger = 500ms};
    route_ = [this](http::Request req, const http::Responder& respond) {
      const auto size = std::stoull(std::string(req.header("X-Size").value_or("0")));
      std::lock_guard lock(workers_mutex_);
      workers_.emplace_back([respond, size] {
        std::this_thread::sleep_for(5ms);
        http::Response answer;
        answer.body = pattern(size);
        respond(std::move(answer));
      });
    };
  }
  ~WorkerAnsweredServerCoreTest() override {
    std::lock_guard lock(workers_mutex_);
    for (auto& w : workers_) w.join();
  }
  static std::string request(std::size_t size, bool close = false) {
    return "POST /mcp HTTP/1.1\r\nHost: localhost\r\nX-Size: " + std::to_string(size) +
           (close ? "\r\nConnection: close" : "") + "\r\nContent-Length: 2\r\n\r\n{}";
  }

  std::mutex workers_mutex_;
  std::vector<std::thread> workers_;
};

TEST_F(WorkerAnsweredServerCoreTest, AnswersArriveWholeAndInTurnOnOneConnection) {
  RawTlsClient client(core_->port(), "http/1.1");
  ASSERT_TRUE(client.connected());
  // Around one TLS record, and one far larger than the socket takes at once, read only after
  // a pause; the answers after it still arrive whole and in turn.
  struct Case {
    std::size_t size;
    std::chrono::milliseconds read_after;
  } cases[] = {
      {0, 0ms},          {1, 0ms}, {16 * 1024 - 1, 0ms}, {16 * 1024 + 1, 0ms}, {1 << 20, 0ms},
      {16 << 20, 300ms}, {3, 0ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    ASSERT_TRUE(client.send(request(c.size)));
    std::this_thread::sleep_for(c.read_after);
    const std::string reply = client.read_response();
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply.substr(0, 200);
    const auto end = reply.find("\r\n\r\n");
    EXPECT_NE(reply.substr(0, end).find("Content-Length: " + std::to_string(c.size)),
              std::string::npos);
    EXPECT_TRUE(reply.substr(end + 4) == pattern(c.size));
  }
  // An answer to a request that asks to close is whole, and then the connection closes.
  ASSERT_TRUE(client.send(request(40000, true)));
  bool closed = false;
  const std::string last = client.read_until_closed(closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(last.ends_with("\r\n\r\n" + pattern(40000)));
  EXPECT_NE(last.find("Connection: close\r\n"), std::string::npos);
}

// An answer that fits one TLS record, head and body, leaves as one record: the client's first
// read holds all of it, with no wait on a second record.
TEST_F(WorkerAnsweredServerCoreTest, AnAnswerThatFitsOneRecordArrivesInOneRead) {
  RawTlsClient client(core_->port(), "http/1.1");
  ASSERT_TRUE(client.connected());
  for (const std::size_t size : {std::size_t{9000}, std::size_t{16000}}) {
    SCOPED_TRACE(size);
    ASSERT_TRUE(client.send(request(size)));
    const std::string first = client.read_some();
    ASSERT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first.substr(0, 200);
    EXPECT_TRUE(first.ends_with("\r\n\r\n" + pattern(size))) << first.size();
  }
}

// Many connections share a network thread; their answers, given from as many threads at the
// same moment, each reach their own connection, round after round.
TEST_F(ServerCoreTest, AnswersGivenAtOnceFromManyThreadsEachReachTheirConnection) {
  constexpr std::size_t kClients = 8;
  constexpr int kRounds = 20;
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::pair<std::size_t, http::Responder>> held;
  route_ = [&](http::Request req, const http::Responder& respond) {
    std::lock_guard lock(mutex);
    held.emplace_back(std::stoull(std::string(req.header("X-Size").value_or("0"))), respond);
    arrived.notify_all();
  };
  std::vector<std::unique_ptr<RawTlsClient>> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawTlsClient>(core_->port(), "http/1.1"));
    ASSERT_TRUE(clients.back()->connected());
  }
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    for (std::size_t i = 0; i < kClients; ++i) {
      // Each connection asks its own size, so an answer on the wrong one shows.
      const std::size_t size = 100 + 1000 * i + round;
      ASSERT_TRUE(clients[i]->send("POST /mcp HTTP/1.1\r\nHost: localhost\r\nX-Size: " +
                                   std::to_string(size) + "\r\nContent-Length: 2\r\n\r\n{}"));
    }
    std::vector<std::pair<std::size_t, http::Responder>> answers;
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(arrived.wait_for(lock, 20s, [&] { return held.size() == kClients; }));
      answers.swap(held);
    }
    std::atomic<std::size_t> ready{0};
    std::vector<std::thread> answerers;
    for (auto& [size, respond] : answers) {
      answerers.emplace_back([&ready, size, respond = std::move(respond)] {
        // All start together, so that answers for one network thread come in one burst.
        ++ready;
        while (ready.load() < kClients) std::this_thread::yield();
        http::Response answer;
        answer.body = pattern(size);
        respond(std::move(answer));
      });
    }
    for (auto& t : answerers) t.join();
    for (std::size_t i = 0; i < kClients; ++i) {
      const std::size_t size = 100 + 1000 * i + round;
      const std::string reply = clients[i]->read_response();
      ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << i << ": " << reply.substr(0, 200);
      EXPECT_TRUE(reply.substr(reply.find("\r\n\r\n") + 4) == pattern(size)) << i;
    }
  }
}

// Connections are dealt to the two network threads in turn: the first and the third share one.
// A thread is lent to a call only while no other connection of it waits for its answer, and to
// one call at a time; a call run there holds up no other connection of that thread (the
// neighbour is answered while the call still runs: the call ends only once it is), and after
// a call held the thread that long the next calls go elsewhere.
TEST_F(ServerCoreTest, ACallOnItsNetworkThreadHoldsUpNoOtherConnectionOfThatThread) {
  std::mutex mutex;
  std::condition_variable changed;
  bool slow_running = false;
  bool neighbour_answered = false;
  std::optional<http::Responder> held;
  std::vector<std::string> loans;  // "path:lent" or "path:refused", in routing order
  route_ = [&](http::Request req, const http::Responder& respond) {
    auto lease = req.lend_thread ? req.lend_thread() : nullptr;
    const std::string path(req.path());
    std::unique_lock lock(mutex);
    if (path != "/after") loans.push_back(path + (lease ? ":lent" : ":refused"));
    if (path == "/slow") {
      slow_running = true;
      changed.notify_all();
      // Ends only once the neighbour on the same thread has been answered.
      const bool heard = changed.wait_for(lock, 20s, [&] { return neighbour_answered; });
      lock.unlock();
      http::Response r;
      r.body = heard ? "heard" : "stuck";
      respond(std::move(r));
      return;
    }
    if (path == "/hold") {
      held = respond;
      changed.notify_all();
      return;
    }
    lock.unlock();
    respond(http::Response{});
  };
  const std::string head = " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\n{}";
  RawTlsClient first(core_->port(), "http/1.1");
  RawTlsClient other_thread(core_->port(), "http/1.1");
  RawTlsClient neighbour(core_->port(), "http/1.1");
  ASSERT_TRUE(first.connected() && other_thread.connected() && neighbour.connected());
  const auto ask = [&](RawTlsClient& client, const std::string& path) {
    ASSERT_TRUE(client.send("POST " + path + head));
    EXPECT_TRUE(client.read_response().starts_with("HTTP/1.1 200 OK\r\n")) << path;
  };

  // A neighbour waiting for its answer keeps the thread from being lent; answered, it does not.
  ASSERT_TRUE(neighbour.send("POST /hold" + head));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return held.has_value(); }));
  }
  ask(first, "/quick");
  (*held)(http::Response{});
  EXPECT_TRUE(neighbour.read_response().starts_with("HTTP/1.1 200 OK\r\n"));
  ask(first, "/quick");
  ask(other_thread, "/quick");

  ASSERT_TRUE(first.send("POST /slow" + head));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return slow_running; }));
  }
  ask(neighbour, "/quick");
  {
    std::lock_guard lock(mutex);
    neighbour_answered = true;
    changed.notify_all();
  }
  const std::string slow = first.read_response();
  EXPECT_TRUE(slow.ends_with("\r\n\r\nheard")) << slow.substr(0, 200);
  // Lent or not (the next second's calls go elsewhere), the connection goes on.
  ask(first, "/after");
  // The other thread lends its own still.
  ask(other_thread, "/quick");

  std::lock_guard lock(mutex);
  EXPECT_EQ(loans,
            (std::vector<std::string>{"/hold:lent", "/quick:refused", "/quick:lent", "/quick:lent",
                                      "/slow:lent", "/quick:refused", "/quick:lent"}));
}

// A tool call that never talks to its client, run on the network thread that read it, still
// hears its cancellation, sent on another connection of that thread.
class WaitsForItsCancel final : public mcp::ServerHandler {
 public:
  explicit WaitsForItsCancel(std::function<void()> started) : started_(std::move(started)) {}
  [[nodiscard]] Json server_info() const override {
    return Json{{"capabilities", {{"tools", Json::object()}}},
                {"protocolVersion", "2025-06-18"},
                {"serverInfo", {{"name", "t"}, {"version", "1"}}}};
  }
  std::optional<mcp::CallOutcome> handle_request(const std::string& method, const Json&,
                                                 mcp::RequestContext& context) override {
    if (method != "tools/call") return std::nullopt;
    const auto thread = std::this_thread::get_id();
    started_();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!*context.cancelled && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    return Json{{"cancelled", context.cancelled->load()},
                {"thread", std::hash<std::thread::id>{}(thread)}};
  }
  [[nodiscard]] bool never_talks_to_client(const std::string& method, const Json&) const override {
    return method == "tools/call";
  }

 private:
  std::function<void()> started_;
};

TEST_F(ServerCoreTest, ACallOnItsNetworkThreadHearsItsCancelFromAnotherConnection) {
  std::atomic<bool> started{false};
  auto service = mcp::StreamableHttpService::create(
      [&] { return std::make_shared<WaitsForItsCancel>([&] { started = true; }); });
  std::atomic<std::size_t> routed_on{0};
  route_ = [&](http::Request req, const http::Responder& respond) {
    if (req.body.find("tools/call") != std::string::npos) {
      routed_on = std::hash<std::thread::id>{}(std::this_thread::get_id());
    }
    service->handle(std::move(req), respond);
  };
  RawTlsClient first(core_->port(), "http/1.1");
  RawTlsClient other_thread(core_->port(), "http/1.1");
  RawTlsClient neighbour(core_->port(), "http/1.1");
  ASSERT_TRUE(first.connected() && other_thread.connected() && neighbour.connected());
  const auto post = [](const std::string& session, const Json& body) {
    const std::string text = body.dump();
    return "POST /mcp HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
           "Accept: application/json, text/event-stream\r\n" +
           (session.empty() ? std::string() : "Mcp-Session-Id: " + session + "\r\n") +
           "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
  };
  ASSERT_TRUE(first.send(post("", Json{{"jsonrpc", "2.0"},
                                       {"id", 1},
                                       {"method", "initialize"},
                                       {"params",
                                        {{"protocolVersion", "2025-06-18"},
                                         {"capabilities", Json::object()},
                                         {"clientInfo", {{"name", "c"}, {"version", "1"}}}}}})));
  const std::string opened = first.read_response();
  const auto at = opened.find("Mcp-Session-Id: ");
  ASSERT_NE(at, std::string::npos) << opened.substr(0, 300);
  const std::string session = opened.substr(at + 16, opened.find("\r\n", at) - at - 16);

  ASSERT_TRUE(first.send(post(session, Json{{"jsonrpc", "2.0"},
                                            {"id", 7},
                                            {"method", "tools/call"},
                                            {"params", {{"name", "wait"}}}})));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!started && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(started);
  ASSERT_TRUE(neighbour.send(post(session, Json{{"jsonrpc", "2.0"},
                                                {"method", "notifications/cancelled"},
                                                {"params", {{"requestId", 7}}}})));
  EXPECT_TRUE(neighbour.read_response().starts_with("HTTP/1.1 202 "));
  const std::string answer = first.read_response();
  const auto body = Json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
  EXPECT_EQ(body["result"]["cancelled"], true) << body.dump();
  // It ran where it was read.
  EXPECT_EQ(body["result"]["thread"], routed_on.load());
}

TEST_F(ServerCoreTest, AResponderKeptPastTheServersEndTouchesNothingFreed) {
  std::mutex mutex;
  std::condition_variable routed;
  std::optional<http::Responder> kept;
  route_ = [&](http::Request, const http::Responder& respond) {
    std::lock_guard lock(mutex);
    kept = respond;
    routed.notify_all();
  };
  RawTlsClient client(core_->port(), "http/1.1");
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("POST /mcp HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\n{}"));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(routed.wait_for(lock, 10s, [&] { return kept.has_value(); }));
  }
  // Answered while the server stops, and again once it is gone: nothing is written to what
  // the server freed, whichever comes first.
  std::thread answerer([&] {
    http::Response answer;
    answer.body = pattern(100000);
    (*kept)(std::move(answer));
  });
  core_->stop(0ms);
  core_.reset();
  answerer.join();
  (*kept)(http::Response{});
}

}  // namespace
}  // namespace zorv::https
