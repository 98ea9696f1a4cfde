/*
 * Starts HTTPS servers on loopback ports and drives them with libcurl, mostly once over HTTP/1.1
 * and once over HTTP/2. A ServerFixture writes a configuration into a temporary home, starts the
 * server and mounts either the echoing TestService or a given handler; perform() then turns a Call
 * into a Reply. Because the echo reports what got through, tests can tell a request refused in
 * front of the service from one that reached it unchanged. Streams end on other threads, so
 * StreamProbe carries that news back under its mutex. Teardown has to stop the server before
 * joining the service's threads, since an endless producer quits only after a failed write.
 */
#include "https/https_server.hpp"
#include "https/server_core.hpp"

#include <curl/curl.h>
#include <strings.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/server_handler.hpp"
#include "mcp/streamable_http.hpp"
#include "temp_home.hpp"
#include "util/files.hpp"
#include "util/sha256.hpp"

namespace zorv::https {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// code tells whether the transfer itself worked; status stays 0 when no response arrived, so a
// failed transfer cannot pass for an HTTP answer.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  long version = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Returns the first match, or an empty string when the header is missing, so a missing header
  // and an empty one look alike to the caller. The length test has to come first: std::equal reads
  // as many characters of name as n has, and would run past the end of a shorter name.
  [[nodiscard]] std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return v;
      }
    }
    return {};
  }
};

// The defaults describe a GET of /mcp without a token. An unset body sends none, while an empty
// string still sets a zero-length one, which the "empty body" case depends on.
struct Call {
  std::string method = "GET";
  std::string target = "/mcp";
  std::vector<std::string> headers{};
  std::optional<std::string> body{};
  std::size_t abort_after = 0;  // hang up once this many body bytes arrived
};

// A real HTTPS client: libcurl trusting the generated local CA.
Reply perform(std::uint16_t port, const fs::path& ca, long http_version, const Call& call) {
  Reply reply;
  // curl hands its write callback a single pointer, so the reply and the hang-up threshold travel
  // together. Living on the stack is enough because curl_easy_perform blocks until the transfer is
  // over.
  struct Sink {
    Reply* reply;
    std::size_t abort_after;
  } sink{&reply, call.abort_after};
  CURL* curl = curl_easy_init();
  // curl's default peer and host checks stay on, so the server's certificate must chain to the
  // given CA and also cover 127.0.0.1.
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + call.target;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, http_version);
  // Keeps curl from using signals for timeouts, which matters because one test calls this from a
  // second thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Caps the whole transfer at 30 seconds, so a server that hangs shows up as an error code and
  // not as a stuck test.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // Replaces only the method word of the request; whether a body is sent is decided by the
  // POSTFIELDS options below.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  if (call.body) {
    // curl keeps this pointer without copying the data, so call.body has to outlive the transfer.
    // The explicit size makes curl take the length from there and not search for a terminating
    // zero.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body->size()));
  }
  curl_slist* list = nullptr;
  // curl copies each string into the list. A header with nothing after its colon, such as
  // "Expect:", tells curl to leave out the one it would otherwise add itself.
  for (const auto& h : call.headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(
      curl, CURLOPT_HEADERFUNCTION, +[](char* data, size_t, size_t n, void* user) -> size_t {
        std::string line(data, n);
        const auto colon = line.find(':');
        // Status lines such as "HTTP/1.1 200 OK" and the blank line that ends the head have no
        // colon and are skipped.
        if (colon != std::string::npos) {
          auto value = line.substr(colon + 1);
          value.erase(0, value.find_first_not_of(' '));
          // Cuts the line ending: " text/plain\r\n" has lost its leading space by now and becomes
          // "text/plain". If only the line ending is left, find_last_not_of gives npos, adding 1
          // wraps to 0, and the value becomes empty.
          value.erase(value.find_last_not_of("\r\n") + 1);
          static_cast<Reply*>(user)->headers.emplace_back(line.substr(0, colon), value);
        }
        return n;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t n, void* user) -> size_t {
        auto* s = static_cast<Sink*>(user);
        s->reply->body.append(data, n);
        // Reporting fewer bytes than were delivered makes curl abort with CURLE_WRITE_ERROR, which
        // is how a client hangs up mid-body here. With abort_after at 1, the first chunk ends the
        // transfer, and its bytes are already in the reply.
        if (s->abort_after != 0 && s->reply->body.size() >= s->abort_after) return 0;
        return n;
      });
  reply.code = curl_easy_perform(curl);
  // Status and version have to be read before the handle is cleaned up, and the header list may be
  // freed only once the transfer is done.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &reply.version);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

// What the test service saw of the last streamed response.
struct StreamProbe {
  // Guards both flags. The producer thread and the close callback set them on threads of their own
  // and then notify, while a test waits for the two together.
  std::mutex mutex;
  std::condition_variable changed;
  bool write_failed = false;
  bool close_fired = false;
};

// Stands in for the MCP service: echoes what reached it, or streams server-sent events.
class TestService {
 public:
  // The handler captures this, so the service must outlive the server that calls it. Two exact
  // targets select a stream; everything else is echoed with the response's default status, which
  // the tests expect to be 200.
  http::Handler handler() {
    return [this](http::Request req, http::Responder respond) {
      if (req.target == "/mcp?stream=3" || req.target == "/mcp?stream=forever") {
        return respond(stream_response(req.target.ends_with("forever")));
      }
      json echo;
      echo["method"] = req.method;
      echo["authorization"] = req.header("Authorization").has_value();
      echo["body_size"] = req.body.size();
      // A digest lets a test compare a body of several MiB byte for byte without sending it back.
      echo["body_sha"] = util::sha256_hex(req.body);
      http::Response r;
      r.set_header("Content-Type", "application/json");
      r.body = echo.dump();
      // Answer from another thread, as the real service does.
      threads_.emplace_back([respond, r]() mutable { respond(std::move(r)); });
    };
  }
  // Blocks until every producer has returned. One that streams forever returns only after a failed
  // write, so the server must be stopped, or the client gone, before this is called.
  void join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  StreamProbe probe;

 private:
  // Builds only the head and a callback; events are produced once the callback is handed a body.
  // The producer thread holds its own shared_ptr, so the body stays alive as long as it writes.
  http::Response stream_response(bool forever) {
    http::Response r;
    r.set_header("Content-Type", "text/event-stream");
    r.stream = [this, forever](std::shared_ptr<http::BodyStream> body) {
      // Registered before the producer starts, so that a close during the very first write is
      // still reported.
      body->on_close([this] {
        std::lock_guard lock(probe.mutex);
        probe.close_fired = true;
        probe.changed.notify_all();
      });
      threads_.emplace_back([this, body, forever] {
        // The bounded stream writes events 0, 1 and 2 and falls out of the loop; the endless one
        // leaves only through the failed write.
        for (int i = 0; forever || i < 3; ++i) {
          if (!body->write("data: " + std::to_string(i) + "\n\n")) {
            std::lock_guard lock(probe.mutex);
            probe.write_failed = true;
            probe.changed.notify_all();
            return;
          }
          std::this_thread::sleep_for(forever ? 20ms : 5ms);
        }
        // Only the bounded stream gets here. Closing marks the end of the body, which the client
        // needs in order to finish its transfer normally.
        body->close();
      });
    };
    return r;
  }

  // A std::thread destroyed while still joinable terminates the process, so join() has to run
  // before this vector goes away.
  std::vector<std::thread> threads_;
};

// Members are destroyed in reverse order, so control goes before the service whose handler it
// calls and before the home directory that holds its configuration and certificates.
class ServerFixture {
 public:
  // `mcp` mounts another handler on /mcp in place of the test service.
  explicit ServerFixture(http::Handler mcp = {}) {
    // Called for every fixture; libcurl counts repeated calls and initialises itself only on the
    // first.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Port 0 asks the system for any free port, so tests do not collide with whatever else is
    // listening. EXPECT is used because gtest's ASSERT macros return from the function, which a
    // constructor does not allow.
    EXPECT_TRUE(util::write_file_in_place(
        home.layout().network_config_path(),
        R"({"bind_ip": "127.0.0.1", "port": 0, "tls_mode": "local_ca"})"));
    auto config = load_network_config(home.layout());
    EXPECT_TRUE(config);
    auto started = HttpsServerControl::start(home.layout(), *config,
                                             [this, mcp](const McpServiceSettings& settings) {
                                               // The factory runs again on each reload, so this
                                               // holds the settings of the server started last.
                                               allowed_hosts = settings.allowed_hosts;
                                               return mcp ? mcp : service.handler();
                                             });
    EXPECT_TRUE(started) << started.error().message();
    control = *started;
    // The control's configuration now carries the port that was really bound, not the 0 that was
    // asked for.
    port = control->config().port;
    token = auth_middleware::current_auth_token(control->token_store());
    ca = home.layout().certs_dir() / "zorv-local-ca.pem";
  }
  // Shutdown comes first because it ends open streams and so makes endless producers fail their
  // next write. Joining first would wait forever on such a producer.
  ~ServerFixture() {
    control->shutdown();
    service.join();
  }

  zorv::testing::TempHome home;
  TestService service;
  std::vector<std::string> allowed_hosts;
  std::shared_ptr<HttpsServerControl> control;
  std::uint16_t port = 0;
  std::string token;
  fs::path ca;
};

// The parameter is the curl HTTP version to ask for. gtest builds a new fixture for each test and
// parameter, so every run gets its own server, port and token.
class HttpsServerTest : public ::testing::TestWithParam<long> {
 protected:
  Reply call(Call c) { return perform(server_.port, server_.ca, GetParam(), c); }
  std::string bearer() const { return "Authorization: Bearer " + server_.token; }
  // CURL_HTTP_VERSION_2TLS is only a request option; curl reports the version it then used as
  // CURL_HTTP_VERSION_2_0, so the two constants have to be mapped.
  long expected_version() const {
    return GetParam() == CURL_HTTP_VERSION_1_1 ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2_0;
  }
  ServerFixture server_;
};

TEST_P(HttpsServerTest, HealthAnswersWithoutAuthentication) {
  // A wrong token is sent on purpose: the health route must ignore credentials altogether, not
  // merely put up with missing ones.
  auto ok = call({.target = "/health", .headers = {"Authorization: Bearer wrong"}});
  ASSERT_EQ(ok.code, CURLE_OK) << curl_easy_strerror(ok.code);
  EXPECT_EQ(ok.version, expected_version());
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"status":"ok"})");
  EXPECT_EQ(ok.header("Content-Type"), "application/json");

  EXPECT_NE(call({.method = "POST", .target = "/health", .body = "{}"}).status, 200);
  // The valid token rules out a 401, so the status tells only about the unknown path.
  EXPECT_EQ(call({.target = "/other", .headers = {bearer()}}).status, 404);
}

TEST_P(HttpsServerTest, RefusalsCarryExactStatusHeadersAndBodies) {
  // Keeps the first 68 characters and picks a last one that differs from the real token's: "0"
  // turns into "1", anything else into "0". For a 69-character token the two then differ in the
  // final character alone.
  const std::string bad_token = "Authorization: Bearer " + server_.token.substr(0, 68) +
                                (server_.token.back() == '0' ? "1" : "0");
  const std::string kUnauthorized = R"({"error":"Unauthorized: missing or invalid Bearer token"})";
  std::string over_cap = R"({"jsonrpc":"2.0","id":1,"method":"x"})";
  // Trailing spaces are legal JSON whitespace, so at 4194305 bytes the message still parses and
  // only its size can cause the refusal.
  over_cap.resize(4 * 1024 * 1024 + 1, ' ');
  // The rows also pin the order and detail of the checks. A doubled Origin without a token gets
  // 403, not 401, so that check comes before the token check. The Mcp-Method value is trimmed
  // before it is quoted, and "Tools/List" does not match "tools/list", so case counts. The id is
  // echoed when the body could be read, as with 7, and is null otherwise.
  struct Case {
    std::string name;
    Call call;
    long status;
    std::string body;
  } cases[] = {
      {"no token", {}, 401, kUnauthorized},
      {"bad token", {.headers = {bad_token}}, 401, kUnauthorized},
      {"other scheme", {.headers = {"Authorization: Basic " + server_.token}}, 401, kUnauthorized},
      {"two Authorization headers", {.headers = {bearer(), bearer()}}, 401, kUnauthorized},
      {"bad Origin",
       {.headers = {"Origin: https://evil.example", bearer()}},
       403,
       R"({"error":"Origin not allowed","origin":"https://evil.example"})"},
      {"two Origins, no token",
       {.headers = {"Origin: https://localhost", "Origin: https://localhost"}},
       403,
       R"({"error":"Multiple Origin headers not allowed"})"},
      {"null Origin",
       {.headers = {"Origin: null", bearer()}},
       403,
       R"({"error":"Origin not allowed","origin":"null"})"},
      {"mismatched Mcp-Method",
       {.method = "POST",
        .headers = {bearer(), "Mcp-Method:  Tools/List ", "Content-Type: application/json"},
        .body = R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})"},
       400,
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32020,"message":"Mcp-Method header 'Tools/List' does not match body method"}})"},
      {"Mcp-Method on GET",
       {.headers = {bearer(), "Mcp-Method: tools/list"}},
       400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32020,"message":"Mcp-Method/Mcp-Name headers are only valid on POST requests"}})"},
      {"empty body",
       {.method = "POST", .headers = {bearer(), "Mcp-Method: x"}, .body = ""},
       400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32020,"message":"Invalid JSON-RPC payload for Mcp-Method/Mcp-Name validation"}})"},
      {"body one byte over 4 MiB",
       {.method = "POST", .headers = {bearer(), "Mcp-Method: x"}, .body = over_cap},
       400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32020,"message":"Request body exceeds maximum size"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(c.call);
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // header() gives an empty string for a missing header, so this also fails if a 400 or 403
    // carries a challenge.
    EXPECT_EQ(r.header("WWW-Authenticate"), c.status == 401 ? "Bearer realm=\"zorv-mcp\"" : "");
  }
}

TEST_P(HttpsServerTest, AcceptedRequestsReachTheServiceIntactWithoutTheToken) {
  std::string exact = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"n"}})";
  // Exactly 4194304 bytes, the largest body accepted when the Mcp headers have to be compared with
  // it; one more byte is refused in the test above.
  exact.resize(4 * 1024 * 1024, ' ');
  // Larger than that cap and not JSON at all. It still passes because the request has no
  // Mcp-Method or Mcp-Name header, so nothing in the body needs checking before the service gets
  // it.
  std::string large(5 * 1024 * 1024, 'z');
  const std::string batch =
      R"([{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search"}}])";
  // The first row also covers loose spelling: an upper-case scheme with extra spaces around the
  // token, and an Origin in capitals with two trailing slashes, must both be accepted.
  struct Case {
    std::string name;
    Call call;
    std::size_t size;
    std::string sha;
  } cases[] = {
      {"exactly 4 MiB with Mcp-Method and Mcp-Name",
       {.method = "POST",
        .headers = {"authorization:   BEARER   " + server_.token + "  ", "Mcp-Method: tools/call",
                    "Mcp-Name: n",
                    "Origin: HTTPS://LOCALHOST:" + std::to_string(server_.port) + "//"},
        .body = exact},
       exact.size(),
       util::sha256_hex(exact)},
      {"large body without the headers",
       {.method = "POST", .headers = {"Authorization: bearer " + server_.token}, .body = large},
       large.size(),
       util::sha256_hex(large)},
      {"DELETE", {.method = "DELETE", .headers = {bearer()}}, 0, util::sha256_hex("")},
      // A batch mirrors no one method: the service refuses it in its own words.
      {"a batch with Mcp-Name",
       {.method = "POST", .headers = {bearer(), "Mcp-Name: search"}, .body = batch},
       batch.size(),
       util::sha256_hex(batch)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(c.call);
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    ASSERT_EQ(r.status, 200) << r.body;
    auto echo = json::parse(r.body);
    EXPECT_EQ(echo["method"], c.call.method);
    // Every call here sent a token, so false means the header was removed before the request was
    // handed on.
    EXPECT_EQ(echo["authorization"], false);
    EXPECT_EQ(echo["body_size"], c.size);
    EXPECT_EQ(echo["body_sha"], c.sha);
  }
}

TEST_P(HttpsServerTest, StreamsEventsAndStopsTheProducerWhenTheClientLeaves) {
  auto r = call({.target = "/mcp?stream=3", .headers = {bearer()}});
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.version, expected_version());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/event-stream");
  // The exact text shows that the events arrived complete and in order, and that the stream ended
  // after the third.
  EXPECT_EQ(r.body, "data: 0\n\ndata: 1\n\ndata: 2\n\n");

  auto& probe = server_.service.probe;
  {
    std::lock_guard lock(probe.mutex);
    // The finished stream may already have set close_fired, which would satisfy half of the wait
    // below.
    probe.write_failed = probe.close_fired = false;
  }
  auto gone = call({.target = "/mcp?stream=forever", .headers = {bearer()}, .abort_after = 1});
  // This code comes from the client's own write callback, so it confirms that the client hung up
  // and the server did not end the stream.
  EXPECT_EQ(gone.code, CURLE_WRITE_ERROR);
  // The predicate is tested under the lock before waiting, so a notification sent earlier is not
  // lost. Both flags are required: the producer has to see its write fail, and the close callback
  // has to run.
  std::unique_lock lock(probe.mutex);
  EXPECT_TRUE(
      probe.changed.wait_for(lock, 10s, [&] { return probe.write_failed && probe.close_fired; }));
}

TEST_P(HttpsServerTest, CallersAreCheckedOnTheirHeadersBeforeTheBodyIsRead) {
  // Under the transport's cap: without the token it would have been read whole first.
  const std::string body(60 * 1024 * 1024, 'x');
  const std::string kUnauthorized = R"({"error":"Unauthorized: missing or invalid Bearer token"})";
  // With the first value curl holds the body back for a 100 Continue on HTTP/1.1; the second
  // removes the header, so the upload starts at once. The client must get a complete 401 either
  // way, even while it is still sending.
  for (const char* expect : {"Expect: 100-continue", "Expect:"}) {
    SCOPED_TRACE(expect);
    auto r = call({.method = "POST", .headers = {expect}, .body = body});
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, kUnauthorized);
  }
  // With the token, a Host the service does not answer to is refused the same way.
  auto foreign =
      call({.method = "POST", .headers = {bearer(), "Host: evil.example"}, .body = body});
  ASSERT_EQ(foreign.code, CURLE_OK) << curl_easy_strerror(foreign.code);
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(
      foreign.body,
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Forbidden: Host header is not allowed"}})");
  // The connection's next request is served as before.
  EXPECT_EQ(call({.target = "/health"}).status, 200);
}

TEST_P(HttpsServerTest, BodiesOverTheLimitAreAnswered413) {
  // 1 MiB past the limit, sent with a valid token so that size is the only ground left for
  // refusing it.
  const std::string body(kMaxRequestBodyBytes + 1024 * 1024, 'x');
  // With and without asking for 100 Continue first (HTTP/2 has no such step).
  for (const char* expect : {"Expect: 100-continue", "Expect:"}) {
    SCOPED_TRACE(expect);
    auto r = call({.method = "POST", .headers = {bearer(), expect}, .body = body});
    // A connection dropped in the middle of the upload would fail here; the client has to receive
    // a proper answer.
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, 413);
  }
}

TEST_P(HttpsServerTest, BodiesPastTheLimitAreAnsweredWhileTheClientStillSends) {
  // The client sends at most this much, then waits with its body unfinished: the answer must
  // come without the rest. Ended by the client once the answer's head is in.
  struct Case {
    const char* name;
    // Left unset, curl is given no body length to announce.
    std::optional<curl_off_t> declared;
    std::size_t sent_before_waiting;
  };
  // The two rows separate the ways of noticing an oversized body: the first can be caught only by
  // counting received bytes, the second only from the announced length, since none of its body is
  // sent.
  const Case cases[] = {
      // Past by more than curl may hold back unsent when its upload pauses.
      {"no length declared, past the limit", std::nullopt, kMaxRequestBodyBytes + 1024 * 1024},
      {"a declared length over the limit, nothing sent", kMaxRequestBodyBytes + 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared by both callbacks. left counts down from the budget while sent counts up, so their
    // sum stays the same.
    struct Upload {
      std::size_t left;
      std::size_t sent = 0;
      long status = 0;
      std::string content_length;
    } up{.left = c.sent_before_waiting, .content_length = {}};
    // perform() can send only a finished body, so this test sets up its own handle with a read
    // callback that can stall.
    CURL* curl = curl_easy_init();
    const std::string url = "https://127.0.0.1:" + std::to_string(server_.port) + "/mcp";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, server_.ca.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, GetParam());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    if (c.declared) curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, *c.declared);
    curl_slist* list = curl_slist_append(nullptr, bearer().c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_READDATA, &up);
    curl_easy_setopt(
        curl, CURLOPT_READFUNCTION, +[](char* buf, size_t size, size_t n, void* user) -> size_t {
          auto* u = static_cast<Upload*>(user);
          // Returning 0 here would mean the end of the body and complete the request. Pausing
          // leaves the upload open while curl goes on receiving the response.
          if (u->left == 0) return CURL_READFUNC_PAUSE;
          // With room for 65536 bytes and 1000 left, k is 1000, and the next call pauses.
          const std::size_t k = std::min(size * n, u->left);
          std::fill_n(buf, k, 'x');
          u->left -= k;
          u->sent += k;
          return k;
        });
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &up);
    curl_easy_setopt(
        curl, CURLOPT_HEADERFUNCTION, +[](char* data, size_t, size_t n, void* user) -> size_t {
          auto* u = static_cast<Upload*>(user);
          const std::string line(data, n);
          // Each response head begins with its own status line, so an interim 100 is recorded
          // first and then overwritten by the final status.
          if (line.starts_with("HTTP/")) {
            u->status = std::stol(line.substr(line.find(' ') + 1));
          } else if (line.size() > 15 && strncasecmp(line.c_str(), "content-length:", 15) == 0) {
            // The prefix is 15 characters long. In "Content-Length: 0\r\n" the line ending starts
            // at index 17, so two characters, " 0", are taken, and trimming leaves "0".
            u->content_length = line.substr(15, line.find_first_of("\r\n") - 15);
            u->content_length.erase(0, u->content_length.find_first_not_of(' '));
          } else if (line == "\r\n" && u->status >= 200) {
            // An interim 100 ends in a blank line too, hence the test for 200 or more. Without
            // this abort the paused upload could sit until the timeout.
            return 0;  // the final answer's head is in: hang up
          }
          return n;
        });
    const CURLcode code = curl_easy_perform(curl);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    // The header callback's abort is the expected ending; a timeout would give a different code
    // and mean that no final answer came.
    EXPECT_EQ(code, CURLE_WRITE_ERROR) << curl_easy_strerror(code);
    EXPECT_EQ(up.status, 413);
    // The refusal must announce an empty body. The value is compared as text, so a missing header,
    // which leaves the string empty, fails as well.
    EXPECT_EQ(up.content_length, "0");
    // The answer needed no more than the limit and a little: it may stop the upload earlier.
    if (c.declared) {
      EXPECT_EQ(up.sent, 0U);
    } else {
      // More than the limit was sent, so the server did not refuse early; the budget keeps the
      // total to at most 1 MiB above it.
      EXPECT_GT(up.sent, kMaxRequestBodyBytes);
    }
  }
}

// CURL_HTTP_VERSION_2TLS lets curl fall back to HTTP/1.1 if HTTP/2 is not negotiated, which is why
// some tests also compare the version used with expected_version().
INSTANTIATE_TEST_SUITE_P(HttpVersions, HttpsServerTest,
                         ::testing::Values(CURL_HTTP_VERSION_1_1, CURL_HTTP_VERSION_2TLS),
                         [](const auto& info) {
                           return info.param == CURL_HTTP_VERSION_1_1 ? "Http1" : "Http2";
                         });

// The protocol layer with only its default answers behind it.
class BareHandler final : public mcp::ServerHandler {
 public:
  [[nodiscard]] mcp::Json server_info() const override {
    return {{"capabilities", mcp::Json::object()},
            {"serverInfo", {{"name", "t"}, {"version", "1"}}}};
  }
  // Having no outcome for any method leaves the reply to the protocol layer; the unknown method in
  // the test below then gets error -32601.
  std::optional<mcp::CallOutcome> handle_request(const std::string&, const mcp::Json&,
                                                 mcp::RequestContext&) override {
    return std::nullopt;
  }
};

// The real MCP service behind the real server.
class McpOverHttpsTest : public ::testing::TestWithParam<long> {
 protected:
  // Sends a JSON-RPC message with the token and content headers in place; extra headers, such as a
  // session id, follow them.
  Reply post(std::string body, std::vector<std::string> extra = {}) {
    std::vector<std::string> headers = {"Authorization: Bearer " + server_.token,
                                        "Content-Type: application/json",
                                        "Accept: application/json, text/event-stream"};
    for (auto& h : extra) headers.push_back(std::move(h));
    return perform(server_.port, server_.ca, GetParam(),
                   {.method = "POST", .headers = std::move(headers), .body = std::move(body)});
  }

  // Has to be declared before server_, whose initialiser calls service_->handler(): members are
  // built in declaration order, and the server is then destroyed first.
  std::shared_ptr<mcp::StreamableHttpService> service_ =
      mcp::StreamableHttpService::create([] { return std::make_shared<BareHandler>(); });
  ServerFixture server_{service_->handler()};
};

TEST_P(McpOverHttpsTest, DeeplyNestedMessagesAreRefusedAndTheServerLivesOn) {
  // Opening and closing brackets add up to 400000 bytes, well below the size caps, so only the
  // depth can cause a refusal.
  constexpr std::size_t kLevels = 200000;
  const std::string deep = std::string(kLevels, '[') + std::string(kLevels, ']');
  // No session was opened under this id, yet the expected error is about parsing, so the depth
  // limit takes effect before the id is judged.
  const std::string any_session = "Mcp-Session-Id: 0123456789abcdef0123456789abcdef";
  // The last row differs because its Mcp-Method header makes the body be checked ahead of the
  // service, so the refusal has that check's code, -32020, and not the parser's -32700.
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> headers;
    int code;
    std::string message;
  } cases[] = {
      {"nested params",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + deep + "}",
       {any_session},
       -32700,
       "Parse error: recursion limit exceeded"},
      {"nested id",
       R"({"jsonrpc":"2.0","method":"ping","id":)" + deep + "}",
       {},
       -32700,
       "Parse error: recursion limit exceeded"},
      {"nested result",
       R"({"jsonrpc":"2.0","id":1,"result":)" + deep + "}",
       {any_session},
       -32700,
       "Parse error: recursion limit exceeded"},
      {"nested batch", deep, {any_session}, -32700, "Parse error: recursion limit exceeded"},
      {"nested id checked against Mcp-Method",
       R"({"jsonrpc":"2.0","method":"ping","id":)" + deep + "}",
       {"Mcp-Method: ping"},
       -32020,
       "Invalid JSON-RPC payload for Mcp-Method/Mcp-Name validation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = post(c.body, c.headers);
    // Each round also checks that the server survived the message before it, since a crash would
    // break this transfer.
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, 400);
    const auto reply = json::parse(r.body);
    EXPECT_EQ(reply["error"]["code"], c.code);
    EXPECT_EQ(reply["error"]["message"], c.message);
  }

  // Nesting within the limit is read, and the server still answers.
  const auto init = post(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  ASSERT_EQ(init.status, 200) << init.body;
  // The later posts have to carry the id that the initialize reply assigned.
  const std::string session = "Mcp-Session-Id: " + init.header("Mcp-Session-Id");
  // 100 levels are within the limit. The error below is then about the unknown method, which shows
  // that the message was parsed and dispatched.
  const std::string shallow = std::string(100, '[') + std::string(100, ']');
  const auto call =
      post(R"({"jsonrpc":"2.0","id":1,"method":"no/such","params":)" + shallow + "}", {session});
  EXPECT_EQ(call.status, 200);
  EXPECT_EQ(json::parse(call.body)["error"]["code"], -32601);
  const auto ping = post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", {session});
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(json::parse(ping.body)["result"], json::object());
}

INSTANTIATE_TEST_SUITE_P(HttpVersions, McpOverHttpsTest,
                         ::testing::Values(CURL_HTTP_VERSION_1_1, CURL_HTTP_VERSION_2TLS),
                         [](const auto& info) {
                           return info.param == CURL_HTTP_VERSION_1_1 ? "Http1" : "Http2";
                         });

TEST(HttpsServerControl, StatusStopRestartAndRotation) {
  ServerFixture server;
  auto& control = *server.control;
  const auto port = server.port;
  ASSERT_NE(port, 0);
  const std::string p = std::to_string(port);

  auto saved = load_network_config(server.home.layout());
  ASSERT_TRUE(saved);
  // The file was written with port 0, so finding the bound port in it shows that start() saves
  // what it got.
  EXPECT_EQ(saved->port, port);
  EXPECT_EQ(server.allowed_hosts, (std::vector<std::string>{"localhost", "127.0.0.1", "::1",
                                                            "127.0.0.1.sslip.io", "127.0.0.1"}));
  EXPECT_EQ(control.auth_state().allowed_origins->copy()[0], "https://127.0.0.1.sslip.io:" + p);
  EXPECT_EQ(control.status().to_json(),
            R"({"bind_ip":"127.0.0.1","port":)" + p +
                R"(,"lan_domain":"127.0.0.1.sslip.io","mcp_url":"https://127.0.0.1.sslip.io:)" + p +
                R"(/mcp","tls_source":"local_ca","https_live":true})");

  // The port is taken: a second server cannot bind it.
  zorv::testing::TempHome other;
  // The second server has its own home, so the port is the only thing the two compete for.
  auto clash = HttpsServerControl::start(
      other.layout(), {*IpAddress::parse("127.0.0.1"), port, TlsMode::LocalCa}, {});
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().text(),
            "HTTPS server failed to bind 127.0.0.1:" + p +
                ": address already in use (another program, or another zorv-desktop, listens "
                "there); set another \"port\" in " +
                other.layout().network_config_path().string() + ", or 0 for any free port");

  // A rotated token takes effect on the next request.
  const std::string old_token = server.token;
  auto rotated = auth_middleware::rotate_auth_token(control.token_store());
  ASSERT_TRUE(rotated);
  // Sends a DELETE despite its name. The echo service answers any method it is given, so 200 means
  // the token was accepted and 401 that it was not.
  const auto get = [&](const std::string& token) {
    return perform(port, server.ca, CURL_HTTP_VERSION_1_1,
                   {.method = "DELETE", .headers = {"Authorization: Bearer " + token}});
  };
  EXPECT_EQ(get(old_token).status, 401);
  EXPECT_EQ(get(*rotated).status, 200);

  control.shutdown();
  // A second call must do nothing, and the fixture's destructor will make yet another.
  control.shutdown();
  const auto down = control.status();
  EXPECT_FALSE(down.https_live);
  EXPECT_EQ(down.tls_source, "pending");
  // The port stays known after the stop, so a later reload can return to the same address.
  EXPECT_EQ(down.port, port);
  EXPECT_NE(perform(port, server.ca, CURL_HTTP_VERSION_1_1, {.target = "/health"}).code, CURLE_OK);

  // Restart on the same port, same token.
  ASSERT_TRUE(control.reload(control.config()));
  EXPECT_TRUE(control.status().https_live);
  EXPECT_EQ(control.config().port, port);
  EXPECT_EQ(get(*rotated).status, 200);
  EXPECT_EQ(perform(port, server.ca, CURL_HTTP_VERSION_2TLS, {.target = "/health"}).status, 200);
}

// Reloads from several threads at once: every server but the one in the slot has been stopped,
// so no listener is left running where neither a reload nor the shutdown can reach it.
TEST(HttpsServerControl, ConcurrentReloadsLeaveOneServerRunning) {
  zorv::testing::TempHome home;
  // Reloads call the factory from several threads, so every access to started while they run has
  // to hold this.
  std::mutex mutex;
  // Keeps one token per server ever started; a token with no stop requested stands for a server
  // still running.
  std::vector<std::stop_token> started;
  auto control = HttpsServerControl::start(
      home.layout(), {*IpAddress::parse("127.0.0.1"), 0, TlsMode::LocalCa},
      [&](const McpServiceSettings& settings) -> http::Handler {
        std::lock_guard lock(mutex);
        started.push_back(settings.cancel);
        return [](http::Request, http::Responder respond) {
          http::Response r;
          r.status = 204;
          respond(std::move(r));
        };
      });
  ASSERT_TRUE(control) << control.error().message();
  // Takes the mutex itself, so it must not be called by code that already holds it.
  const auto live = [&] {
    std::lock_guard lock(mutex);
    return std::ranges::count_if(started, [](const auto& t) { return !t.stop_requested(); });
  };
  constexpr int kRounds = 5;
  constexpr int kThreads = 8;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] { EXPECT_TRUE((*control)->reload((*control)->config())); });
    }
    for (auto& t : threads) t.join();
    // Checked after all threads have joined, because servers may briefly overlap while reloads are
    // under way.
    ASSERT_EQ(live(), 1) << "round " << round;
  }
  // The first start plus 5 rounds of 8 reloads makes 41, so each reload started a server of its
  // own and none was skipped or merged.
  EXPECT_EQ(started.size(), 1U + kRounds * kThreads);
  EXPECT_TRUE((*control)->status().https_live);
  (*control)->shutdown();
  EXPECT_EQ(live(), 0);
}

TEST(HttpsServerControl, ShutdownEndsOpenEventStreams) {
  ServerFixture server;
  // perform() blocks until the stream ends, so the client needs its own thread. Its reply is
  // ignored: how curl sees the cut-off is not what is tested.
  std::thread client([&] {
    perform(
        server.port, server.ca, CURL_HTTP_VERSION_2TLS,
        {.target = "/mcp?stream=forever", .headers = {"Authorization: Bearer " + server.token}});
  });
  auto& probe = server.service.probe;
  std::this_thread::sleep_for(300ms);  // let the stream open and send a few events
  server.control->shutdown();
  // Shutdown ends the stream and lets perform() return; otherwise the client would hold on until
  // its 30-second timeout.
  client.join();
  std::unique_lock lock(probe.mutex);
  EXPECT_TRUE(
      probe.changed.wait_for(lock, 10s, [&] { return probe.write_failed && probe.close_fired; }));
}

TEST(HttpsServerControl, EndpointListsFollowTheAddress) {
  const auto lan = *IpAddress::parse("192.168.1.20");
  const auto urls = allowed_endpoint_urls(lan, 2026);
  // Twelve entries, of which the first two follow the bind address and the last two are fixed web
  // UI origins.
  ASSERT_EQ(urls.size(), 12u);
  EXPECT_EQ(urls[0], "https://192.168.1.20.sslip.io:2026");
  EXPECT_EQ(urls[1], "https://192.168.1.20:2026");
  EXPECT_EQ(urls[10], "webui://localhost");
  EXPECT_EQ(urls[11], "https://webui.localhost");
  // The names built from the bind address carry the port, while the loopback names stand without
  // one.
  EXPECT_EQ(allowed_mcp_hosts(lan, 2026),
            (std::vector<std::string>{"localhost", "127.0.0.1", "::1", "192.168.1.20.sslip.io:2026",
                                      "192.168.1.20:2026"}));
  const auto v6 = *IpAddress::parse("fe80::1");
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  EXPECT_EQ(allowed_endpoint_urls(v6, 2026)[1], "https://[fe80::1]:2026");
  // Without a cause the message stops after the address; the clash test above shows the longer
  // form, where the reason follows.
  EXPECT_EQ(https_bind_error(v6, 2026), "HTTPS server failed to bind [fe80::1]:2026");
}

}  // namespace
}  // namespace zorv::https
