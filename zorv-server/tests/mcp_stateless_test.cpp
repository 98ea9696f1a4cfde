// Requests of the stateless revision (each names its revision and the client in `_meta`, no
// session) against the real tool router, over the streamable-HTTP service and over stdio.

#include <gtest/gtest.h>

#include "auth_middleware/auth_middleware.hpp"
#include "mcp/request_path.hpp"
#include "mcp/stateless.hpp"
#include "mcp_test_support.hpp"

namespace zorv::testing {
namespace {

constexpr const char* kRevision = "2026-07-28";

Json meta(Json capabilities = Json::object()) {
  return Json{{"io.modelcontextprotocol/clientCapabilities", std::move(capabilities)},
              {"io.modelcontextprotocol/clientInfo", {{"name", "test"}, {"version", "1"}}},
              {"io.modelcontextprotocol/protocolVersion", kRevision}};
}

Json with_meta(Json params = Json::object()) {
  params["_meta"] = meta();
  return params;
}

// The headers a conforming client sends with a request of the revision.
std::vector<http::Header> standard_headers(const std::string& method, const Json& params) {
  std::vector<http::Header> headers = {{"Content-Type", "application/json"},
                                       {"Accept", "application/json, text/event-stream"},
                                       {"MCP-Protocol-Version", kRevision},
                                       {"Mcp-Method", method}};
  const char* member = method == "resources/read" ? "uri" : "name";
  if ((method == "tools/call" || method == "prompts/get" || method == "resources/read") &&
      params.contains(member)) {
    headers.push_back({"Mcp-Name", params[member].get<std::string>()});
  }
  return headers;
}

Json request(int id, const std::string& method, const Json& params) {
  return Json{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
}

constexpr const char* kToken = "zorv_0123456789abcdef0123456789abcdef";

class StatelessTest : public RoutedServiceTest {
 protected:
  // A POST as the HTTPS server hands it on: through the token and header checks in front of
  // the service.
  Exchange post_body(std::string body, std::vector<http::Header> headers) {
    const auth_middleware::McpAuthState auth{
        std::make_shared<auth_middleware::SharedToken>(std::string(kToken)),
        std::make_shared<auth_middleware::OriginList>(std::vector<std::string>{})};
    mcp::StreamableHttpService* service = service_.get();
    const http::Handler front =
        auth_middleware::wrap(auth, [service](http::Request r, http::Responder respond) {
          service->handle(std::move(r), std::move(respond));
        });
    headers.push_back({"Authorization", std::string("Bearer ") + kToken});
    return send(front, "POST", std::move(headers), std::move(body));
  }
  Exchange post(int id, const std::string& method, const Json& params,
                std::vector<http::Header> headers) {
    return post_body(request(id, method, params).dump(), std::move(headers));
  }
  Exchange post(int id, const std::string& method, const Json& params) {
    return post(id, method, params, standard_headers(method, params));
  }
};

TEST_F(StatelessTest, DiscoverNeedsNoSessionAndNamesWhatTheRevisionAsks) {
  Json no_client_info = meta();
  no_client_info.erase("io.modelcontextprotocol/clientInfo");
  for (const Json& m : {meta(), no_client_info}) {
    const auto ex = post(7, "server/discover", Json{{"_meta", m}});
    ASSERT_EQ(ex.response.status, 200) << ex.response.body;
    EXPECT_EQ(ex.header("Mcp-Session-Id"), "");
    const Json result = ex.json()["result"];
    EXPECT_EQ(ex.json()["id"], 7);
    EXPECT_EQ(result["resultType"], "complete");
    EXPECT_EQ(result["supportedVersions"],
              Json::parse(R"(["2024-11-05","2025-03-26","2025-06-18","2025-11-25","2026-07-28"])"));
    EXPECT_TRUE(result["capabilities"].contains("tools"));
    EXPECT_TRUE(result["capabilities"]["extensions"].contains("io.modelcontextprotocol/skills"));
    EXPECT_TRUE(result["instructions"].is_string());
    EXPECT_EQ(result["ttlMs"], 3'600'000);
    EXPECT_EQ(result["cacheScope"], "public");
    EXPECT_EQ(result["_meta"]["io.modelcontextprotocol/serverInfo"]["name"], "zorv-mcp");
    EXPECT_FALSE(result.contains("serverInfo"));
    EXPECT_FALSE(result.contains("protocolVersion"));
  }
  EXPECT_EQ(service_->session_count(), 0u);
}

TEST_F(StatelessTest, ResultsCarryTheirTypeAndCacheHints) {
  const struct {
    const char* method;
    Json params;
    int ttl_ms;
    const char* scope;
  } table[] = {
      {"tools/list", with_meta(), 300'000, "private"},
      {"resources/list", with_meta(), 0, "private"},
      {"resources/templates/list", with_meta(), 3'600'000, "public"},
      {"resources/read", with_meta({{"uri", "ui://zorv/dashboard.html"}}), 0, "private"},
      {"skills/list", with_meta(), 0, "private"},
      {"prompts/list", with_meta(), 3'600'000, "public"},
  };
  int id = 0;
  for (const auto& row : table) {
    const auto ex = post(++id, row.method, row.params);
    ASSERT_EQ(ex.response.status, 200) << row.method << ": " << ex.response.body;
    const Json result = ex.json()["result"];
    EXPECT_EQ(result["resultType"], "complete") << row.method;
    EXPECT_EQ(result["_meta"]["io.modelcontextprotocol/serverInfo"]["version"], "0.3.0");
    EXPECT_EQ(result["ttlMs"], row.ttl_ms) << row.method;
    EXPECT_EQ(result["cacheScope"], row.scope) << row.method;
  }
}

TEST_F(StatelessTest, RefusalsCarryTheRevisionsCodesStatusesAndTheRequestId) {
  Json no_version = meta();
  no_version.erase("io.modelcontextprotocol/protocolVersion");
  Json no_caps = meta();
  no_caps.erase("io.modelcontextprotocol/clientCapabilities");
  Json bad_caps = meta();
  bad_caps["io.modelcontextprotocol/clientCapabilities"] = "all";
  Json future = meta();
  future["io.modelcontextprotocol/protocolVersion"] = "v999.0.0";
  auto headers_with = [](const std::string& method, const Json& params, const char* name,
                         std::optional<std::string> value) {
    auto headers = standard_headers(method, params);
    std::erase_if(headers, [&](const http::Header& h) { return h.name == name; });
    if (value) headers.push_back({name, *value});
    return headers;
  };
  const Json discover_params{{"_meta", meta()}};
  const Json future_params{{"_meta", future}};
  const Json call_params = with_meta({{"arguments", Json::object()}, {"name", "ctx_retrieve"}});
  // A request naming a revision that is negotiated through initialize.
  auto session_revision = [&](const char* revision) {
    Json m = meta();
    m["io.modelcontextprotocol/protocolVersion"] = revision;
    return std::pair{Json{{"_meta", m}},
                     headers_with("tools/list", {}, "MCP-Protocol-Version", revision)};
  };
  const auto [june, june_headers] = session_revision("2025-06-18");
  const auto [november, november_headers] = session_revision("2025-11-25");
  // Live sessions of the older revisions, sent a header naming another.
  Client june_session = connected();
  Client november_session(service_);
  november_session.initialize("2025-11-25");
  const std::size_t sessions = service_->session_count();
  auto in_session = [](const Client& client, std::vector<http::Header> headers) {
    headers.push_back({"Mcp-Session-Id", client.session_id()});
    return headers;
  };
  const Json read_params = with_meta({{"uri", "ui://zorv/dashboard.html"}});
  const std::string batch =
      Json::array({request(1, "tools/list", with_meta()), request(2, "tools/list", with_meta())})
          .dump();
  const struct {
    const char* what;
    std::string method;
    Json params;
    std::vector<http::Header> headers;
    int status;
    int code;
    // Checked when set: the reply's text, and that it names no id (a refusal of the transport).
    std::string message = {};
    bool transport = false;
    std::string body = {};  // sent instead of the request built from `method` and `params`
  } table[] = {
      {"no _meta", "server/discover", Json::object(),
       standard_headers("server/discover", Json::object()), 400, -32602},
      {"no protocol version", "server/discover", Json{{"_meta", no_version}},
       standard_headers("server/discover", {}), 400, -32602},
      {"no client capabilities", "tools/list", Json{{"_meta", no_caps}},
       standard_headers("tools/list", {}), 400, -32602},
      {"capabilities not an object", "tools/list", Json{{"_meta", bad_caps}},
       standard_headers("tools/list", {}), 400, -32602},
      {"version header differs", "server/discover", future_params,
       standard_headers("server/discover", {}), 400, -32020},
      {"no version header", "server/discover", discover_params,
       headers_with("server/discover", discover_params, "MCP-Protocol-Version", std::nullopt), 400,
       -32020},
      {"no Mcp-Method", "server/discover", discover_params,
       headers_with("server/discover", discover_params, "Mcp-Method", std::nullopt), 400, -32020},
      {"no Mcp-Name", "tools/call", call_params,
       headers_with("tools/call", call_params, "Mcp-Name", std::nullopt), 400, -32020},
      {"unknown revision", "server/discover", future_params,
       headers_with("server/discover", future_params, "MCP-Protocol-Version", "v999.0.0"), 400,
       -32022},
      {"not JSON", "server/discover", discover_params,
       headers_with("server/discover", discover_params, "Content-Type", "text/plain"), 415, -32000},
      {"initialize", "initialize", with_meta(), standard_headers("initialize", {}), 404, -32601},
      {"ping", "ping", with_meta(), standard_headers("ping", {}), 404, -32601},
      {"logging/setLevel", "logging/setLevel", with_meta({{"level", "info"}}),
       standard_headers("logging/setLevel", {}), 404, -32601},
      {"resources/subscribe", "resources/subscribe", with_meta({{"uri", "skill://x/SKILL.md"}}),
       standard_headers("resources/subscribe", {}), 404, -32601},
      {"resources/unsubscribe", "resources/unsubscribe", with_meta({{"uri", "skill://x"}}),
       standard_headers("resources/unsubscribe", {}), 404, -32601},
      {"undeclared completions", "completion/complete", with_meta(),
       standard_headers("completion/complete", {}), 404, -32601},
      {"unknown method", "no/such", with_meta(), standard_headers("no/such", {}), 404, -32601},
      {"2025-06-18 in _meta", "tools/list", june, june_headers, 400, -32600,
       "Invalid Request: protocol version 2025-06-18 requires initialize and a session"},
      {"2025-11-25 in _meta", "tools/list", november, november_headers, 400, -32600,
       "Invalid Request: protocol version 2025-11-25 requires initialize and a session"},
      {"header naming no revision, no _meta", "tools/list", Json::object(),
       headers_with("tools/list", {}, "MCP-Protocol-Version", "2099-01-01"), 400, -32000,
       "Bad Request: Mcp-Session-Id header is required", true},
      {"2025-06-18 session, 2026-07-28 header", "tools/list", with_meta(),
       in_session(june_session, standard_headers("tools/list", {})), 400, -32000,
       "Bad Request: Unsupported protocol version: 2026-07-28", true},
      {"2025-11-25 session, 2026-07-28 header", "tools/list", with_meta(),
       in_session(november_session, standard_headers("tools/list", {})), 400, -32000,
       "Bad Request: Unsupported protocol version: 2026-07-28", true},
      {"Mcp-Name on a method it names nothing of", "tasks/get", with_meta({{"taskId", "t"}}),
       headers_with("tasks/get", {}, "Mcp-Name", "t"), 404, -32601},
      {"Mcp-Name differs from the read's uri", "resources/read", read_params,
       headers_with("resources/read", read_params, "Mcp-Name", "ui://zorv/other.html"), 400, -32020,
       "Mcp-Name header 'ui://zorv/other.html' does not match params.uri"},
      {"batch",
       "tools/list",
       {},
       standard_headers("tools/list", {}),
       400,
       -32600,
       "Invalid Request: batch not supported",
       true,
       batch},
  };
  int id = 100;
  for (const auto& row : table) {
    ++id;
    const auto ex = row.body.empty() ? post(id, row.method, row.params, row.headers)
                                     : post_body(row.body, row.headers);
    EXPECT_EQ(ex.response.status, row.status) << row.what << ": " << ex.response.body;
    const Json reply = ex.json();
    EXPECT_EQ(reply["id"], row.transport ? Json() : Json(id)) << row.what;
    EXPECT_EQ(reply["error"]["code"], row.code) << row.what;
    if (!row.message.empty()) {
      EXPECT_EQ(reply["error"]["message"], row.message) << row.what;
    }
  }
  // The older revisions refuse a batch in the same words.
  const auto old_batch = post_body(
      batch, in_session(june_session,
                        headers_with("tools/list", {}, "MCP-Protocol-Version", "2025-06-18")));
  EXPECT_EQ(old_batch.response.status, 400);
  EXPECT_EQ(old_batch.response.body,
            post_body(batch, standard_headers("tools/list", {})).response.body);
  const Json unsupported =
      post(1, "server/discover", future_params,
           headers_with("server/discover", future_params, "MCP-Protocol-Version", "v999.0.0"))
          .json()["error"]["data"];
  EXPECT_EQ(unsupported["requested"], "v999.0.0");
  EXPECT_EQ(unsupported["supported"][0], kRevision);
  EXPECT_EQ(service_->session_count(), sessions);
}

// On a session the protocol-version header may name any revision a session can negotiate;
// anything else, the stateless revision included, is refused by the transport.
TEST_F(StatelessTest, ASessionTakesAHeaderNamingAnyRevisionItCouldNegotiate) {
  Client june = connected();
  Client november(service_);
  november.initialize("2025-11-25");
  const struct {
    const Client* session;
    std::optional<std::string> header;
    int status;
  } table[] = {
      {&november, std::nullopt, 200},   {&november, "2025-11-25", 200},
      {&november, "2025-06-18", 200},   {&november, "2025-03-26", 200},
      {&november, "2024-11-05", 200},   {&june, "2025-11-25", 200},
      {&november, "2026-07-28", 400},   {&june, "2026-07-28", 400},
      {&november, "2099-01-01", 400},   {&november, "v999.0.0", 400},
      {&november, "2025-11-25 x", 400}, {&november, "", 400},
  };
  int id = 300;
  for (const auto& row : table) {
    std::vector<http::Header> headers = {{"Content-Type", "application/json"},
                                         {"Accept", "application/json, text/event-stream"},
                                         {"Mcp-Session-Id", row.session->session_id()}};
    if (row.header) headers.push_back({"MCP-Protocol-Version", *row.header});
    const std::string what = row.session->session_id() + " " + row.header.value_or("(none)");
    const auto ex = post(++id, "tools/list", Json::object(), headers);
    ASSERT_EQ(ex.response.status, row.status) << what << ": " << ex.response.body;
    const Json reply = ex.json();
    if (row.status == 200) {
      EXPECT_EQ(reply["id"], id) << what;
      EXPECT_TRUE(reply["result"]["tools"].is_array()) << what;
    } else {
      EXPECT_EQ(reply["error"]["code"], -32000) << what;
      EXPECT_EQ(reply["error"]["message"],
                "Bad Request: Unsupported protocol version: " + *row.header)
          << what;
    }
  }
}

// A request that names this revision nowhere, in its header or its `_meta`, is answered as
// it was before the revision existed, whatever else its protocol-version header says.
TEST_F(StatelessTest, AHeaderNamingNoRevisionKeepsTheSessionRevisionsAnswers) {
  const Json init = request(1, "initialize",
                            Json{{"capabilities", Json::object()},
                                 {"clientInfo", {{"name", "old"}, {"version", "1"}}},
                                 {"protocolVersion", "2025-06-18"}});
  const std::vector<http::Header> json = {{"Content-Type", "application/json"},
                                          {"Accept", "application/json, text/event-stream"}};
  const struct {
    const char* what;
    std::string body;
    std::vector<http::Header> headers;
  } table[] = {
      {"initialize", init.dump(), json},
      {"tools/list", request(2, "tools/list", Json::object()).dump(), json},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", json},
      {"not JSON",
       request(3, "tools/list", Json::object()).dump(),
       {{"Content-Type", "text/plain"}, {"Accept", "application/json"}}},
      {"batch", Json::array({request(4, "tools/list", Json::object())}).dump(), json},
  };
  for (const auto& row : table) {
    auto odd = row.headers;
    odd.push_back({"MCP-Protocol-Version", "2099-01-01"});
    const auto with_odd = post_body(row.body, odd);
    const auto without = post_body(row.body, row.headers);
    EXPECT_EQ(with_odd.response.status, without.response.status) << row.what;
    EXPECT_EQ(with_odd.response.body, without.response.body) << row.what;
  }
  // The initialize opened a session each time, as it always did.
  EXPECT_EQ(service_->session_count(), 2u);
}

TEST_F(StatelessTest, ArgumentErrorsAreToolResultsAndUnknownToolsRefusals) {
  Json tool;
  const Json listed = post(1, "tools/list", with_meta()).json();
  for (const auto& t : listed["result"]["tools"]) {
    if (!t["inputSchema"].value("required", Json::array()).empty()) tool = t;
  }
  ASSERT_TRUE(tool.is_object());
  const Json call = with_meta({{"arguments", Json::object()}, {"name", tool["name"]}});
  const auto ex = post(2, "tools/call", call);
  EXPECT_EQ(ex.response.status, 200);
  const Json result = ex.json()["result"];
  EXPECT_EQ(result["isError"], true) << ex.response.body;
  EXPECT_EQ(result["resultType"], "complete");
  EXPECT_EQ(result["content"][0]["type"], "text");
  const Json unknown = with_meta({{"arguments", Json::object()}, {"name", "no_such_tool"}});
  EXPECT_EQ(post(3, "tools/call", unknown).json()["error"]["code"], -32602);
  // Under the session revisions the argument error stays a protocol error.
  Client old = connected();
  EXPECT_EQ(old.call_tool(tool["name"], Json::object())["error"]["code"], -32602);
  // The server has no prompts: the list is empty and every name unknown.
  EXPECT_EQ(post(4, "prompts/list", with_meta()).json()["result"]["prompts"], Json::array());
  EXPECT_EQ(post(5, "prompts/get", with_meta({{"name", "x"}})).json()["error"]["code"], -32602);
}

TEST_F(StatelessTest, AnUnknownResourceIsAnInvalidParameterNamingItsUri) {
  const Json params = with_meta({{"uri", "skill://absent/SKILL.md"}});
  const auto ex = post(3, "resources/read", params);
  EXPECT_EQ(ex.response.status, 200);
  const Json error = ex.json()["error"];
  EXPECT_EQ(error["code"], -32602);
  EXPECT_EQ(error["data"]["uri"], "skill://absent/SKILL.md");
  // Under the session revisions the code stays the older one.
  Client old = connected();
  EXPECT_EQ(old.call("resources/read", {{"uri", "skill://absent/SKILL.md"}})["error"]["code"],
            -32002);
}

TEST_F(StatelessTest, ListenAcknowledgesFirstAndEndsWithTheService) {
  const Json params = with_meta({{"notifications", {{"toolsListChanged", true}}}});
  auto ex = post(42, "subscriptions/listen", params);
  ASSERT_TRUE(ex.stream) << ex.response.body;
  EXPECT_EQ(ex.header("Content-Type"), "text/event-stream");
  const Json ack = ex.stream->event(0);
  EXPECT_EQ(ack["method"], "notifications/subscriptions/acknowledged");
  EXPECT_EQ(ack["params"]["_meta"]["io.modelcontextprotocol/subscriptionId"], 42);
  // Nothing this server sends is asked for: the honoured set is empty.
  EXPECT_EQ(ack["params"]["notifications"], Json::object());

  EXPECT_EQ(post(43, "subscriptions/listen", with_meta()).json()["error"]["code"], -32602);

  service_.reset();
  EXPECT_TRUE(ex.stream->wait_closed());
  const Json closed = ex.stream->event(1);
  EXPECT_EQ(closed["id"], 42);
  EXPECT_EQ(closed["result"]["_meta"]["io.modelcontextprotocol/subscriptionId"], 42);
}

// The same requests give the same replies over stdio as over HTTP.
TEST_F(StatelessTest, StdioAnswersAsHttpDoes) {
  Json future = meta();
  future["io.modelcontextprotocol/protocolVersion"] = "1900-01-01";
  Json june = meta();
  june["io.modelcontextprotocol/protocolVersion"] = "2025-06-18";
  const std::pair<std::string, Json> requests[] = {
      {"server/discover", with_meta()},
      {"tools/list", with_meta()},
      {"resources/list", with_meta()},
      {"resources/templates/list", with_meta()},
      {"resources/read", with_meta({{"uri", "ui://zorv/dashboard.html"}})},
      {"resources/read", with_meta({{"uri", "skill://absent/SKILL.md"}})},
      {"skills/list", with_meta()},
      {"tools/call", with_meta({{"arguments", {{"bogus", 1}}}, {"name", "no_such_tool"}})},
      {"ping", with_meta()},
      {"initialize", with_meta()},
      {"prompts/list", with_meta()},
      {"completion/complete", with_meta()},
      {"server/discover", Json{{"_meta", future}}},
      {"tools/list", Json{{"_meta", june}}},
      {"tools/list", Json{{"_meta", {{"io.modelcontextprotocol/protocolVersion", kRevision}}}}},
  };
  StdioServer stdio(handler::tool_router(state_));
  int id = 0;
  for (const auto& [method, params] : requests) {
    ++id;
    const Json over_stdio = stdio.call(method, params);
    auto headers = standard_headers(method, params);
    if (params["_meta"].contains("io.modelcontextprotocol/protocolVersion") &&
        params["_meta"]["io.modelcontextprotocol/protocolVersion"] != kRevision) {
      std::erase_if(headers,
                    [](const http::Header& h) { return h.name == "MCP-Protocol-Version"; });
      headers.push_back(
          {"MCP-Protocol-Version", params["_meta"]["io.modelcontextprotocol/protocolVersion"]});
    }
    const Json over_http = post(id, method, params, headers).json();
    EXPECT_EQ(over_stdio, over_http) << method;
  }
  // A listen request is acknowledged on the shared channel, and the request stays open.
  const Json ack = stdio.call("subscriptions/listen",
                              with_meta({{"notifications", {{"resourcesListChanged", true}}}}));
  EXPECT_EQ(ack["method"], "notifications/subscriptions/acknowledged");
  EXPECT_EQ(ack["params"]["_meta"]["io.modelcontextprotocol/subscriptionId"], id + 1);
  // A request without `_meta` is still one of the session revisions.
  EXPECT_FALSE(stdio.call("server/discover")["result"].contains("resultType"));
}

// A call is never able to ask the client something under this revision: it sees no such
// capability, and asking anyway is refused with the capability it would need.
TEST(StatelessPeer, HidesTheCapabilitiesOfAskingAndRefusesToAsk) {
  auto declared = mcp::stateless_peer(
      Json{{"elicitation", Json::object()}, {"experimental", {{"x", Json::object()}}}}, {});
  EXPECT_EQ(declared->client_capabilities(), Json({{"experimental", {{"x", Json::object()}}}}));
  auto bare = mcp::stateless_peer(Json::object(), {});
  const auto asked = bare->request("elicitation/create", Json::object(), std::chrono::seconds(1));
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error().code, -32021);
  EXPECT_EQ(asked.error().data,
            Json({{"requiredCapabilities", {{"elicitation", Json::object()}}}}));
  EXPECT_NE(
      declared->request("elicitation/create", Json::object(), std::chrono::seconds(1)).error().code,
      -32021);
}

}  // namespace
}  // namespace zorv::testing
