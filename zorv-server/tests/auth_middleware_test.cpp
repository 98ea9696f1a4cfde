/*
 * Tests the checks an HTTP request passes before it reaches the MCP service: bearer token, origin,
 * MCP headers against the body, and host. The small parsers are called directly with tables of
 * inputs. The whole layer is driven through run(), which puts a recording service behind the
 * middleware, so a test can tell a refusal from a request that was let through. No socket is
 * opened; requests and responses are plain values.
 */
#include "auth_middleware/auth_middleware.hpp"
#include "auth_middleware/host_check.hpp"

#include <gtest/gtest.h>

namespace zorv::auth_middleware {
namespace {

constexpr std::string_view kToken = "zorv_0123456789abcdef0123456789abcdef";

// When a request is refused, reached stays false and seen stays empty, while response holds the
// refusal.
struct Outcome {
  bool reached = false;
  http::Request seen;
  http::Response response;
};

// The layer in front of a service that records what reached it.
Outcome run(http::Request req) {
  McpAuthState state{std::make_shared<auth_middleware::SharedToken>(std::string(kToken)),
                     std::make_shared<OriginList>(std::vector<std::string>{"https://localhost"})};
  Outcome out;
  // Both callbacks write to the local result by reference, and it is returned right after this
  // call. The helper therefore relies on the middleware answering before it returns.
  mcp_auth_middleware(
      state, std::move(req),
      [&](http::Request seen, http::Responder respond) {
        out.reached = true;
        out.seen = std::move(seen);
        respond(http::Response{});
      },
      [&](http::Response r) { out.response = std::move(r); });
  return out;
}

// Starts from a request with a valid token, so a refusal comes from the added headers or the body.
// The extra headers are appended, not merged, which lets a case send the same name twice.
http::Request post(std::vector<http::Header> extra, std::string body = "{}") {
  http::Request r;
  r.method = "POST";
  r.target = "/mcp";
  r.headers = {{"Authorization", "Bearer " + std::string(kToken)}};
  r.headers.insert(r.headers.end(), extra.begin(), extra.end());
  r.body = std::move(body);
  return r;
}

TEST(AuthMiddleware, BearerTokenParsing) {
  // The literal with the control character is split in two because a hex escape takes in every hex
  // digit after it, and b and c are hex digits.
  struct Case {
    std::string header;
    std::optional<std::string> token;
  } cases[] = {
      {"bearer abc", "abc"},
      {"BEARER    abc   ", "abc"},
      {"Bearer", std::nullopt},
      {"Bearer    ", std::nullopt},
      {"Bearer\tabc", std::nullopt},
      {"Bearer: abc", std::nullopt},
      {" Bearer abc", std::nullopt},
      {"Basic abc", std::nullopt},
      {"Bearer a\x01"
       "bc",
       std::nullopt},
      {"Bearer a b", "a b"},
  };
  // The scheme matches in any letter case and spaces around the token are dropped, but a tab does
  // not separate and a leading space is refused. A space inside is kept, so "Bearer a b" gives "a
  // b".
  for (const auto& c : cases) {
    http::Request r;
    r.headers = {{"authorization", c.header}};
    EXPECT_EQ(parse_bearer_token(r), c.token) << c.header;
  }
  // Two empty strings are equal, yet they must not count as a match.
  EXPECT_FALSE(tokens_match("", ""));
  EXPECT_TRUE(tokens_match(kToken, kToken));
  EXPECT_FALSE(tokens_match(kToken, std::string(kToken) + "x"));
}

// Letter case, outer spaces and trailing slashes do not matter, on either side of the comparison.
// Port 20261 begins with the allowed 2026, so a mere prefix comparison would wrongly accept it. An
// empty list allows nothing.
TEST(AuthMiddleware, OriginNormalisation) {
  const std::vector<std::string> allowed = {"https://LocalHost:2026", "webui://localhost"};
  EXPECT_TRUE(normalize_origin("  HTTPS://localhost:2026/// ", allowed));
  EXPECT_TRUE(normalize_origin("webui://localhost", allowed));
  EXPECT_FALSE(normalize_origin("null", allowed));
  EXPECT_FALSE(normalize_origin("https://localhost:20261", allowed));
  EXPECT_FALSE(normalize_origin("https://localhost:2026", {}));
}

TEST(AuthMiddleware, HeaderChecksThatNeedNoNetwork) {
  // Builds the expected error with a null id. The last case writes its error out in full, because
  // there the id "k" from the body is returned.
  auto rpc = [](std::string_view message) {
    return R"({"jsonrpc":"2.0","id":null,"error":{"code":-32020,"message":")" +
           std::string(message) + R"("}})";
  };
  struct Case {
    std::string name;
    http::Request request;
    int status;
    std::string body;
  } cases[] = {
      {"Origin with a high byte", post({{"Origin", "https://l\x80ocalhost"}}), 403,
       R"({"error":"Invalid Origin header"})"},
      {"blank Mcp-Method", post({{"Mcp-Method", "   "}}), 400, rpc("Malformed Mcp-Method header")},
      {"unreadable Mcp-Name", post({{"Mcp-Name", "a\x7f"}}), 400, rpc("Malformed Mcp-Name header")},
      {"two Mcp-Name with one Mcp-Method",
       post({{"Mcp-Method", "x"}, {"Mcp-Name", "a"}, {"mcp-name", "a"}}), 400,
       rpc("Duplicate Mcp-Method or Mcp-Name header")},
      {"Mcp-Name differs",
       post({{"Mcp-Name", "a"}}, R"({"id":"k","method":"tools/call","params":{"name":"b"}})"), 400,
       R"({"jsonrpc":"2.0","id":"k","error":{"code":-32020,"message":"Mcp-Name header 'a' does not match params.name"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run(c.request);
    EXPECT_FALSE(out.reached);
    EXPECT_EQ(out.response.status, c.status);
    EXPECT_EQ(out.response.body, c.body);
  }

  // Agreeing headers: the body reaches the service byte for byte, without Authorization.
  const std::string body = R"({ "id": 3, "method": "tools/call", "params": {"name": "n"} })";
  // The spaces around the method name in the header do not stop it from agreeing with the body.
  auto passed = run(post({{"Mcp-Method", " tools/call "}, {"Mcp-Name", "n"}}, body));
  ASSERT_TRUE(passed.reached);
  EXPECT_EQ(passed.seen.body, body);
  EXPECT_FALSE(passed.seen.header("Authorization"));
  EXPECT_EQ(passed.seen.header("Mcp-Name"), "n");
}

TEST(HostCheck, EntriesWithoutPortMatchAnyPortAndEntriesWithPortMatchExactly) {
  // The IPv6 entry stands without brackets and still matches "[::1]:2026". The last two entries
  // name port 2026, so the same address with 2027 or with no port is refused.
  const std::vector<std::string> allowed = {"localhost", "127.0.0.1", "::1",
                                            "192.168.1.20.sslip.io:2026", "192.168.1.20:2026"};
  struct Case {
    std::string_view host;
    bool ok;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"localhost", true},
           {"LOCALHOST:9", true},
           {"127.0.0.1:40000", true},
           {"[::1]:2026", true},
           {"192.168.1.20:2026", true},
           {"192.168.1.20.SSLIP.IO:2026", true},
           {"192.168.1.20:2027", false},
           {"192.168.1.20", false},
           {"evil.example:2026", false},
           {"127.0.0.1.evil.example", false},
           {"", false},
       }) {
    EXPECT_EQ(host_allowed(c.host, allowed), c.ok) << c.host;
  }
}

TEST(HostCheck, AMissingOrUnlistedHostIsRefusedBeforeTheService) {
  // Shared by all three requests and not reset between them, so the accepted request has to come
  // last.
  bool reached = false;
  const http::Handler guarded =
      require_allowed_host({"localhost"}, [&](http::Request, http::Responder respond) {
        reached = true;
        respond(http::Response{});
      });
  // The empty optional stands for a request with no Host header at all.
  for (const std::optional<std::string>& host :
       {std::optional<std::string>{}, std::optional<std::string>{"evil.example"}}) {
    http::Request req;
    if (host) req.headers = {{"Host", *host}};
    http::Response answer;
    guarded(std::move(req), [&](http::Response r) { answer = std::move(r); });
    EXPECT_FALSE(reached);
    EXPECT_EQ(answer.status, 403);
    EXPECT_NE(
        answer.body.find(R"("code":-32000,"message":"Forbidden: Host header is not allowed")"),
        std::string::npos);
  }
  http::Request ok;
  ok.headers = {{"Host", "LOCALHOST:2026"}};
  guarded(std::move(ok), [](http::Response) {});
  EXPECT_TRUE(reached);
}

}  // namespace
}  // namespace zorv::auth_middleware
