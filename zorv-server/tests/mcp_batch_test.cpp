/*
 * Checks the batch tool from its records up to whole calls of run_mcp_batch. The first tests call
 * decoders, the graph planner, placeholder substitution and the approval classifier directly, with
 * no child process. The pool tests then start a Python fixture server over stdio, so python3 must
 * be found on the machine. The engine tests join both: EngineFixture writes a servers file into a
 * temporary home and runs JSON arguments against it, while ScriptedPeer plays the user who answers
 * approval questions. Many errors are compared as full text, so a change of wording in the engine
 * shows up here.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "mcp_batch_engine/batch_engine.hpp"
#include "mcp_pool/mcp_client_pool.hpp"
#include "mcp_servers/manifest_pins.hpp"
#include "storage/db_router.hpp"
#include "temp_home.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace zorv::mcp_batch_engine {
namespace {

using mcp_pool::McpServerConfig;
using record_kit::decode_record;

// The directory is fixed at compile time by a macro, so the tests don't depend on the directory
// they are run from.
const std::filesystem::path kFixture =
    std::filesystem::path(ZORV_SERVER_FIXTURE_DIR) / "stdio_mcp_server.py";

// The default name "fx" is also the one EngineFixture writes to the servers file. Pins, error
// texts and questions name a server by it, so the two must stay equal.
McpServerConfig fixture(std::string name = "fx", std::map<std::string, std::string> env = {}) {
  McpServerConfig c;
  c.name = std::move(name);
  c.transport.kind = mcp_pool::StdioTransport{"python3", {kFixture.string()}, std::move(env)};
  return c;
}

// Gives "<ok>" for a success, so a test that expects an error fails with readable text and never
// asks a successful result for its error. It needs an error type with message().
std::string error_text(const auto& result) {
  return result ? std::string("<ok>") : result.error().message();
}

// ---------------------------------------------------------------------------------------
// Records

TEST(McpRecords, ServersFileDecoding) {
  struct Case {
    std::string text;
    std::string error;  // empty: decodes
  };
  // A missing `servers` decodes but a null one does not, and unknown fields such as "bogus" are
  // ignored. A repeated field of a record is refused, while a repeated key inside `env` is
  // accepted, because `env` is a map with free keys.
  const std::vector<Case> cases = {
      {"{}", ""},
      {R"({"servers":[]})", ""},
      {R"({"servers":null})", "invalid type: null, expected a sequence"},
      {"", "parse error"},
      {"\xEF\xBB\xBF{}", "parse error"},
      {R"({"servers":[{"name":"a","transport":{"command":"x","type":"stdio","bogus":1},"x":2}]})",
       ""},
      {R"({"servers":[{"name":"a","transport":{"url":"u","type":"streamable_http"}}]})", ""},
      {R"({"servers":[{"name":"a","transport":{"type":"ftp","url":"u"}}]})",
       "unknown variant `ftp`, expected `stdio` or `streamable_http`"},
      {R"({"servers":[{"name":"a","transport":{"type":"stdio"}}]})", "missing field `command`"},
      {R"({"servers":[{"name":"a","transport":{"command":"x"}}]})", "missing field `type`"},
      {R"({"servers":[{"name":"a","transport":{"type":"stdio","command":"x","env":{"A":1}}}]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"servers":[{"transport":{"type":"stdio","command":"x"}}]})", "missing field `name`"},
      {R"({"servers":[{"name":"a"}]})", "missing field `transport`"},
      {R"({"servers":[{"name":"a","name":"b","transport":{"type":"stdio","command":"x"}}]})",
       "duplicate field `name`"},
      {R"({"servers":[{"name":"a","transport":{"type":"stdio","command":"x","env":{"K":"1","K":"2"}}}]})",
       ""},
      {R"({"servers":[{"name":"a","transport":"stdio"}]})",
       "expected internally tagged enum McpServerTransportConfig"},
      {R"({"servers":[5]})", "expected struct McpServerConfig"},
      {R"({"servers":[["a"]]})",
       "invalid length 1, expected struct McpServerConfig with 4 elements"},
      {"{} x", "parse error"},
  };
  for (const auto& c : cases) {
    auto decoded = mcp_pool::decode_mcp_servers_file(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(decoded) << c.text << ": " << error_text(decoded);
    } else {
      ASSERT_FALSE(decoded) << c.text;
      // Only a fragment is looked for, so the text around it, such as a position, is left open.
      // The error kind below is the same for syntax errors and for wrong shapes.
      EXPECT_NE(decoded.error().message().find(c.error), std::string::npos)
          << c.text << ": " << decoded.error().message();
      EXPECT_EQ(decoded.error().kind(), CoreError::Kind::Json);
    }
  }
  auto dup = mcp_pool::decode_mcp_servers_file(
      R"({"servers":[{"name":"a","transport":{"type":"stdio","command":"x","env":{"K":"1","K":"2"}}}]})");
  ASSERT_TRUE(dup);
  // Of two equal keys the later one wins, so K ends as "2".
  EXPECT_EQ(std::get<mcp_pool::StdioTransport>(dup->servers[0].transport.kind).env.at("K"), "2");
}

TEST(McpRecords, WrittenForms) {
  McpServerConfig c;
  c.name = "a";
  // The variables are given as b, a and must be written as a, b. The order in which they were put
  // in therefore can't change the fingerprint.
  c.transport.kind = mcp_pool::StdioTransport{"x", {}, {{"b", "2"}, {"a", "1"}}};
  // The whole string is compared, so field order is part of the contract, and an unset package_pin
  // is written as null rather than left out.
  EXPECT_EQ(
      mcp_pool::config_fingerprint(c),
      R"({"name":"a","transport":{"type":"stdio","command":"x","args":[],"env":{"a":"1","b":"2"}},"package_pin":null,"pinned":false})");
  c.transport.kind = mcp_pool::StreamableHttpTransport{"https://h/mcp", {}};
  // `pinned` is part of the fingerprint, so two configurations that differ only in it have
  // different fingerprints.
  c.pinned = true;
  EXPECT_EQ(
      mcp_pool::config_fingerprint(c),
      R"({"name":"a","transport":{"type":"streamable_http","url":"https://h/mcp","headers":{}},"package_pin":null,"pinned":true})");
  const std::vector<mcp_pool::DiscoveredToolInfo> tools = {
      {"t", std::nullopt, zorv::Json::object(), std::nullopt, std::nullopt}};
  const auto text = mcp_pool::tools_to_json_text(tools);
  EXPECT_EQ(
      text,
      R"([{"name":"t","description":null,"input_schema":{},"read_only_hint":null,"destructive_hint":null}])");
  // Reading the text back must give equal records: the nulls written for the unset description and
  // hints become unset again, not empty or false.
  EXPECT_EQ(*mcp_pool::tools_from_json_text(text), tools);
}

TEST(BatchRecords, StepApprovalAndToolDecoding) {
  // "args" is not a field of the step, so it is ignored and its 1 is lost. `arguments` falls back
  // to null and `depends_on` to an empty list.
  auto step = record_kit::decode_record<DagStep>(
      zorv::Json::parse(R"({"id":"a","server":"s","tool":"t","args":1})"));
  ASSERT_TRUE(step);
  EXPECT_TRUE(step->arguments.is_null());
  EXPECT_TRUE(step->depends_on.empty());
  // Keys come out in alphabetical order here, unlike the fingerprint above, which keeps the order
  // of the fields.
  EXPECT_EQ(record_kit::write_record(*step).dump(),
            R"({"arguments":null,"depends_on":[],"id":"a","server":"s","tool":"t"})");
  struct Case {
    std::string kind;
    std::string text;
    std::string error;
  };
  // An array in place of an object is judged by its length, so two elements fail against the five
  // fields of a step. The string "yes" is not turned into a boolean, which matters because this
  // record carries the user's approval.
  const std::vector<Case> cases = {
      {"step", R"({"id":1,"server":"s","tool":"t"})",
       "invalid type: integer `1`, expected a string"},
      {"step", R"({"server":"s"})", "missing field `id`"},
      {"step", R"(["a","s"])", "invalid length 2, expected struct DagStep with 5 elements"},
      {"step", R"(5)", "invalid type: integer `5`, expected struct DagStep"},
      {"approval", R"({"reason":"x"})", "missing field `approve`"},
      {"approval", R"({"approve":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {"tool", R"({"name":"t"})", "missing field `input_schema`"},
  };
  for (const auto& c : cases) {
    const auto value = zorv::Json::parse(c.text);
    // decode_record gives its error as a plain string, so error_text, which calls message(), does
    // not fit here.
    const auto text_of = [](const auto& r) { return r ? std::string("<ok>") : r.error(); };
    std::string got;
    if (c.kind == "step") got = text_of(record_kit::decode_record<DagStep>(value));
    if (c.kind == "approval") got = text_of(record_kit::decode_record<DestructiveApproval>(value));
    if (c.kind == "tool")
      got = text_of(record_kit::decode_record<mcp_pool::DiscoveredToolInfo>(value));
    // The full text is compared, unlike in the servers file test, where a fragment is enough.
    EXPECT_EQ(got, c.error) << c.text;
  }
  auto approval =
      record_kit::decode_record<DestructiveApproval>(zorv::Json::parse(R"({"approve":true})"));
  ASSERT_TRUE(approval);
  EXPECT_FALSE(approval->reason);
  // `input_schema` must be present but may be null; the table above shows that leaving it out is
  // an error.
  EXPECT_TRUE(record_kit::decode_record<mcp_pool::DiscoveredToolInfo>(
                  zorv::Json::parse(R"({"name":"t","input_schema":null})"))
                  .has_value());
}

// ---------------------------------------------------------------------------------------
// Graph checks, substitution, classification

TEST(BatchDag, ValidationTexts) {
  // Server, tool and arguments are the same for each step, since only ids and dependencies matter
  // to these cases.
  const auto step = [](std::string id, std::vector<std::string> deps = {}) {
    return DagStep{std::move(id), "s", "t", nullptr, std::move(deps)};
  };
  struct Case {
    std::string name;
    std::vector<DagStep> steps;
    std::string error;
  };
  std::vector<DagStep> seventeen;
  // These steps also have blank, repeated ids and an unknown dependency. The expected error is
  // still the one about size, so the limit is checked before anything else.
  for (int i = 0; i < 17; ++i) seventeen.push_back(step("", {"x"}));
  std::vector<DagStep> sixteen;
  // Exactly at the limit, with distinct ids s0 to s15, which must still pass.
  for (int i = 0; i < 16; ++i) sixteen.push_back(step("s" + std::to_string(i)));
  // The rows fix the order of the checks: step "a" depends on the unknown "zz", yet the duplicate
  // id is reported first. Blanks are stripped only to see whether an id is empty, so " a" and "a"
  // stay two ids. In the last row B names A twice; a planner that counts A twice but releases it
  // once would wrongly report a cycle.
  const std::vector<Case> cases = {
      {"too many", seventeen, "Invalid configuration: DAG exceeds max_tool_calls (17 > 16)"},
      {"sixteen", sixteen, ""},
      {"blank id", {step("  ")}, "Invalid configuration: DAG step id cannot be empty"},
      {"duplicate before unknown",
       {step("a", {"zz"}), step("a")},
       "Invalid configuration: Duplicate DAG step id 'a'"},
      {"leading space is another id", {step(" a"), step("a")}, ""},
      {"unknown",
       {step("A", {"X"})},
       "Invalid configuration: DAG step 'A' depends on unknown step 'X'"},
      {"cycle",
       {step("A", {"B"}), step("B", {"A"})},
       "Invalid configuration: Cycle detected in mcp_batch DAG steps"},
      {"self", {step("A", {"A"})}, "Invalid configuration: Cycle detected in mcp_batch DAG steps"},
      {"repeated dependency", {step("A"), step("B", {"A", "A"})}, ""},
  };
  for (const auto& c : cases) {
    auto waves = plan_dag_waves(c.steps);
    EXPECT_EQ(waves ? "" : waves.error().message(), c.error) << c.name;
  }
  // A and B need nothing and share the first wave, C waits for both, and D waits for C, which
  // makes three waves of sizes 2, 1 and 1.
  auto waves = plan_dag_waves({step("A"), step("B"), step("C", {"A", "B"}), step("D", {"C"})});
  ASSERT_TRUE(waves);
  ASSERT_EQ(waves->size(), 3u);
  EXPECT_EQ((*waves)[0].size(), 2u);
  EXPECT_EQ((*waves)[2][0].id, "D");
}

TEST(BatchDag, Substitution) {
  using zorv::Json;
  // The id "a.b" has a dot in it, the same character that separates the parts of a placeholder,
  // and it begins like the other id "a".
  const std::map<std::string, Json> outputs = {
      {"a", Json{{"result", {{"id", 7}}}, {"items", Json::array({1})}}},
      {"n", 42},
      {"s", "x"},
      {"a.b", Json{{"k", 1}}}};
  struct Case {
    Json in;
    Json out;
  };
  // A string that is just one placeholder takes the value with its type, so n gives the number 42;
  // inside longer text it is written out, as in "count: 42". What can't be resolved stays as it
  // was: an unknown step, a missing key, an array index or a blank after the braces. The dotted id
  // "a.b" is found, but its output arrives as text, not as an object. Keys of an object are left
  // alone while its values are replaced, also inside arrays.
  const std::vector<Case> cases = {
      {"{{steps.a.output}}", outputs.at("a")},
      {"count: {{steps.n.output}}", "count: 42"},
      {"count: {{steps.s.output}}", "count: x"},
      {"{{steps.a.json.result.id}}", 7},
      {"{{steps.a.json.items.0}}", "{{steps.a.json.items.0}}"},
      {"{{steps.a.json.missing}}", "{{steps.a.json.missing}}"},
      {"{{steps.b.output}}", "{{steps.b.output}}"},
      {"{{ steps.a.output}}", "{{ steps.a.output}}"},
      {"{{steps.a.b.output}}", R"({"k":1})"},
      {Json{{"{{steps.n.output}}", Json::array({"{{steps.n.output}}"})}},
       Json{{"{{steps.n.output}}", Json::array({42})}}},
  };
  for (const auto& c : cases) {
    // Substitution changes the value in place, so it works on a copy and the input is still there
    // for the failure message.
    Json v = c.in;
    substitute_step_outputs(v, outputs);
    EXPECT_EQ(v, c.out) << c.in.dump();
  }
}

TEST(BatchDag, Classification) {
  // The last two values are the read-only and the destructive hint. An unset hint is not the same
  // as false.
  const mcp_pool::DiscoveredToolInfo read_only{"", {}, {}, true, std::nullopt};
  const mcp_pool::DiscoveredToolInfo destructive{"", {}, {}, std::nullopt, true};
  struct Case {
    std::string tool;
    const mcp_pool::DiscoveredToolInfo* info;
    bool pinned;
    bool needs_approval;
  };
  // Without a pin the read-only hint counts for nothing: fetch_page needs approval unpinned and
  // none when pinned. A pin does not overrule the name, since delete_issue needs approval although
  // it is pinned and marked read-only. The destructive hint wins over a harmless name such as
  // list_things. The three pinned rows without tool information also need approval.
  const std::vector<Case> cases = {
      {"get_issue", nullptr, false, false},    {"delete_issue", &read_only, true, true},
      {"GET_Issue", nullptr, false, false},    {"list_things", &destructive, true, true},
      {"query-docs", nullptr, false, false},   {"resolve-library-id", nullptr, false, false},
      {"run_report", nullptr, false, true},    {"fetch_page", &read_only, true, false},
      {"fetch_page", &read_only, false, true}, {"list_commands", nullptr, true, true},
      {"get_post", nullptr, true, true},       {"ab", nullptr, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_destructive_tool(c.tool, c.info, c.pinned), c.needs_approval)
        << c.tool << " pinned=" << c.pinned;
  }
}

// ---------------------------------------------------------------------------------------
// The pool against a real child

TEST(McpPool, ListsCallsAndShapesOutput) {
  testing::TempHome home;
  // The home is declared before the pool, so it is destroyed after it and the directory is still
  // there while the pool shuts down.
  auto pool = mcp_pool::new_mcp_client_pool(home.layout());
  // The variable reaches the child and makes it split its tool list, so the seven tools below are
  // found only if the pool follows the list to its end.
  auto config = fixture("fx", {{"FIXTURE_PAGES", "2"}});
  auto found = pool->discover_tools(config);
  ASSERT_TRUE(found) << error_text(found);
  EXPECT_EQ(found->transport, "stdio");
  ASSERT_EQ(found->tools.size(), 7u);  // both pages
  EXPECT_EQ(found->tools[0].name, "echo");
  EXPECT_EQ(found->tools[0].read_only_hint, true);
  // A SHA-256 digest is 32 bytes, which makes 64 hex characters.
  EXPECT_EQ(found->manifest_sha256.size(), 64u);

  const auto call = [&](std::string tool, json::Value args,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return pool->call_tool(config, "fx", tool, args, timeout);
  };
  // Text that parses as JSON is returned as that value, so "42" becomes a number. Text that
  // doesn't parse stays a string, as the next call shows.
  EXPECT_EQ(*call("echo", *json::parse(R"({"message":"42"})")), json::Value(42));
  EXPECT_EQ(*call("echo", *json::parse(R"({"message":"plain words"})")),
            json::Value("plain words"));
  // A non-object argument travels as {"value": ...}; two text items join with a line feed.
  EXPECT_EQ(json::write_compact(*call("raw_args", *json::parse("[1,2]"))),
            R"({"a":{"value":[1,2]}})");
  // A failure reported by the tool becomes an error of the call, with the structured content as
  // compact JSON at its end.
  EXPECT_EQ(error_text(call("fail_structured", nullptr)),
            R"(MCP client error: Tool 'fx.fail_structured' returned error: {"why":"broken"})");
  // The wait is 1500 ms, but the message gives whole seconds, rounded down: 1500 / 1000 is 1. The
  // tool sleeps for 5 seconds, so the answer can't arrive in time.
  EXPECT_EQ(
      error_text(call("sleep", *json::parse(R"({"seconds":5})"), std::chrono::milliseconds(1500))),
      "MCP client error: Timed out calling 'fx.sleep' after 1s");
  // The same client still serves calls after an abandoned one.
  auto first = pool->get_or_connect(config);
  EXPECT_EQ(*call("echo", *json::parse(R"({"message":"again"})")), json::Value("again"));
  // The same configuration gives the same client object, so no second child is started for it.
  EXPECT_EQ(first->get(), pool->get_or_connect(config)->get());
  auto changed = config;
  // Only the pinned flag differs, with the same name and command, and that is enough to get
  // another client.
  changed.pinned = true;
  EXPECT_NE(first->get(), pool->get_or_connect(changed)->get());
}

TEST(McpPool, SendableHeaders) {
  // Invalid names and values with a line break are dropped; of two names that differ in case,
  // the later in key order is sent.
  const auto sent = mcp_pool::sendable_headers(
      {{"X-A", "1"}, {"x-a", "2"}, {"Bad Name", "v"}, {"X-Line", "a\nb"}, {"X-Tab", "a\tb"}});
  // In byte order the names are "Bad Name", "X-A", "X-Line", "X-Tab", "x-a". The last one replaces
  // "X-A" and takes its place, which is why it stands before "X-Tab". A tab inside a value is
  // allowed.
  EXPECT_EQ(sent,
            (std::vector<std::pair<std::string, std::string>>{{"x-a", "2"}, {"X-Tab", "a\tb"}}));
}

TEST(McpPool, ChildEnvironmentIsAllowListed) {
  testing::TempHome home;
  ::setenv("ZORV_TEST_PARENT_SECRET", "s3cret", 1);
  auto pool = mcp_pool::new_mcp_client_pool(home.layout());
  // Two spellings of the token name test that the filter ignores case, even for variables set in
  // the configuration. FROM_CONFIG shows that other configured variables do get through.
  auto config = fixture(
      "envfx", {{"ZORV_AUTH_TOKEN", "tok"}, {"Zorv_Auth_Token", "tok2"}, {"FROM_CONFIG", "yes"}});
  auto env = pool->call_tool(config, "envfx", "env", nullptr, std::chrono::seconds(10));
  ::unsetenv("ZORV_TEST_PARENT_SECRET");
  // The parent's variable is removed before this line because a failed ASSERT returns from the
  // test at once and would otherwise leave it set for later tests.
  ASSERT_TRUE(env) << error_text(env);
  ASSERT_TRUE(env->is_object());
  EXPECT_EQ((*env)["FROM_CONFIG"], "yes");
  // PATH is not in the configuration, so it must come from the parent through the allow list.
  EXPECT_TRUE(env->contains("PATH"));
  for (const auto& [key, _] : env->items()) {
    EXPECT_NE(util::ascii_lower(key), "zorv_auth_token");
    EXPECT_NE(key, "ZORV_TEST_PARENT_SECRET");
  }
}

TEST(McpPool, SpawnFailureAndExitedChild) {
  testing::TempHome home;
  auto pool = mcp_pool::new_mcp_client_pool(home.layout());
  McpServerConfig missing;
  missing.name = "nope";
  missing.transport.kind = mcp_pool::StdioTransport{"/nonexistent/zorv-mcp", {}, {}};
  auto r = pool->discover_tools(missing);
  // Only the start is compared; the reason after the colon is left open.
  EXPECT_TRUE(error_text(r).starts_with(
      "MCP client error: Failed to spawn stdio MCP '/nonexistent/zorv-mcp': "))
      << error_text(r);

  auto config = fixture();
  // The tool ends its own process during the call. The caller must get an error for it instead of
  // waiting for an answer that can't come.
  auto gone = pool->call_tool(config, "fx", "exit_now", nullptr, std::chrono::seconds(10));
  EXPECT_TRUE(error_text(gone).starts_with("MCP client error: Tool 'fx.exit_now' error: "))
      << error_text(gone);
  auto again = pool->call_tool(config, "fx", "echo", nullptr, std::chrono::seconds(10));
  EXPECT_FALSE(again);  // the dead client stays pooled until a discovery replaces it
  // Discovery has to start a new child here, and the call after it shows that the pool now hands
  // out that one.
  EXPECT_TRUE(pool->discover_tools(config).has_value());
  EXPECT_TRUE(pool->call_tool(config, "fx", "echo", nullptr, std::chrono::seconds(10)).has_value());
}

// ---------------------------------------------------------------------------------------
// The engine

class ScriptedPeer final : public mcp::ClientPeer {
 public:
  // Gives the same answer to each request. A null answer stands for a user who doesn't reply, and
  // `elicitation` decides whether the peer says it can be asked at all.
  explicit ScriptedPeer(zorv::Json answer, bool elicitation = true)
      : answer_(std::move(answer)), elicitation_(elicitation) {}
  std::expected<zorv::Json, mcp::RpcError> request(std::string method, zorv::Json params,
                                                   std::chrono::milliseconds) override {
    // Keeps the question's message, or the method name if there is none, so a test can check both
    // the wording and how often the user was asked.
    asked.push_back(params.value("message", method));
    // The engine shows this error to its caller as "Service error: timed out".
    if (answer_.is_null()) return std::unexpected(mcp::RpcError{-32001, "timed out", {}});
    return answer_;
  }
  void notify(std::string, zorv::Json) override {}
  [[nodiscard]] zorv::Json client_capabilities() const override {
    return elicitation_ ? zorv::Json{{"elicitation", zorv::Json::object()}} : zorv::Json::object();
  }
  std::vector<std::string> asked;

 private:
  zorv::Json answer_;
  bool elicitation_;
};

// `home` must stay the first member: members are built in order, and `ctx` takes its paths from
// home.layout(). It is also destroyed last, after the pool and the database router.
struct EngineFixture {
  testing::TempHome home;
  BatchContext ctx{home.layout(), storage::new_db_router(home.layout()),
                   mcp_pool::new_mcp_client_pool(home.layout()), nullptr, nullptr};

  EngineFixture() {
    // Doubled braces are how fmt writes a literal brace; the single {} takes the fixture path,
    // already quoted and escaped as JSON. The command of "broken" doesn't exist, so a discovery
    // always has one server that fails.
    const std::string servers = fmt::format(
        R"({{"servers":[{{"name":"fx","transport":{{"type":"stdio","command":"python3","args":[{}]}}}},)"
        R"({{"name":"broken","transport":{{"type":"stdio","command":"/nonexistent/x"}}}}]}})",
        json::quote(kFixture.string()));
    // The file is written after the pool and router exist, so the server list has to be read later
    // than their construction.
    EXPECT_TRUE(util::write_file_atomic(home.layout().mcp_servers_path(), servers));
  }

  // Takes the arguments as a client would send them and decodes them first. Pass only text that
  // decodes; a bad mode or agent id is still fine, because run_mcp_batch itself reports those.
  Result<McpBatchResult> run(std::string_view args) {
    auto params = record_kit::decode_record<McpBatchParams>(zorv::Json::parse(args));
    EXPECT_TRUE(params) << params.error();
    return run_mcp_batch(ctx, *params);
  }
};

TEST(McpBatch, DiscoverSearchAndPins) {
  EngineFixture f;
  // Blanks around the mode and its letter case don't matter, so " Discover " works like
  // "discover".
  auto found = f.run(R"({"mode":" Discover ","agent_id":"codex"})");
  ASSERT_TRUE(found) << error_text(found);
  // A server that can't be started costs a warning, not the whole discovery: "fx" is listed and
  // "broken" is only named in the warnings.
  ASSERT_EQ(found->servers.size(), 1u);
  ASSERT_EQ(found->warnings.size(), 1u);
  EXPECT_TRUE(
      found->warnings[0].starts_with("Discovery failed for 'broken': MCP client error: "
                                     "Failed to spawn stdio MCP '/nonexistent/x'"))
      << found->warnings[0];
  // The digest of the real manifest is kept for later: its first 12 characters appear in the
  // inventory, and the whole of it serves as the matching pin.
  const std::string digest = found->servers[0]["manifest_sha256"];
  EXPECT_EQ(found->servers[0]["pinned"], false);
  EXPECT_EQ(found->tools.size(), 7u);
  EXPECT_TRUE(found->tools[0]["read_only_hint"].is_null());  // unpinned: hints not trusted
  const auto inventory = util::read_file(*f.home.layout().agent_mcp_inventory_path("codex"));
  // Discovery also leaves a Markdown inventory for the agent that asked. It is compared byte for
  // byte, so the tool order and the last line feed count.
  ASSERT_TRUE(inventory);
  EXPECT_EQ(*inventory, fmt::format("# codex MCP Inventory\n\n- **fx** (`stdio` | pinned=false | "
                                    "sha256=`{}`): echo, env, sleep, exit_now, delete_thing, "
                                    "fail_structured, raw_args\n",
                                    digest.substr(0, 12)));

  auto searched = f.run(R"({"mode":"search","agent_id":"codex","query":"DELETE"})");
  ASSERT_TRUE(searched) << error_text(searched);
  ASSERT_EQ(searched->tools.size(), 1u);
  EXPECT_EQ(searched->tools[0]["name"], "delete_thing");
  // The destructive hint is reported without a pin, while the read-only hint above came back null.
  // One asks for more care and the other for less, so only the second needs a pin.
  EXPECT_EQ(searched->tools[0]["destructive_hint"], true);

  // Pinned with the right digest: hints trusted; with another digest: drift fails the call.
  auto pins = *mcp_servers::load_manifest_pins(f.home.layout());
  pins.pins["fx"] = mcp_servers::ManifestPinEntry{"fx", std::nullopt, "stdio", digest, false, "t"};
  ASSERT_TRUE(mcp_servers::save_manifest_pins(f.home.layout(), pins));
  // The same context is used again, so pins saved between two calls must take effect without a new
  // pool.
  found = f.run(R"({"mode":"discover","agent_id":"codex"})");
  ASSERT_TRUE(found) << error_text(found);
  EXPECT_EQ(found->servers[0]["pinned"], true);
  EXPECT_EQ(found->tools[0]["read_only_hint"], true);
  // Has the length of a digest but does not match the fixture's, so it stands for a server whose
  // tools changed after it was pinned.
  pins.pins["fx"].expected_manifest_sha256 = std::string(64, '0');
  ASSERT_TRUE(mcp_servers::save_manifest_pins(f.home.layout(), pins));
  // The query matches no tool, yet the call fails. Drift is an error for the whole call, unlike a
  // server that can't be started, which only gives a warning.
  EXPECT_EQ(error_text(f.run(R"({"mode":"search","agent_id":"codex","query":"nomatch"})")),
            fmt::format("Manifest drift detected for 'fx': expected {}, got {}",
                        std::string(64, '0'), digest));
}

TEST(McpBatch, ExecuteGraphAndApproval) {
  EngineFixture f;
  // A echoes the text {"x":5}, which is parsed into an object. B puts that object into a sentence
  // and so sends it as text, while C is a single placeholder and sends the number 5.
  auto ran = f.run(R"({"mode":"execute","steps":[
      {"id":"A","server":"fx","tool":"echo","arguments":{"message":"{\"x\":5}"}},
      {"id":"B","server":"fx","tool":"echo","arguments":{"message":"got {{steps.A.output}}"},"depends_on":["A"]},
      {"id":"C","server":"fx","tool":"echo","arguments":{"message":"{{steps.A.json.x}}"},"depends_on":["A"]}]})");
  ASSERT_TRUE(ran) << error_text(ran);
  ASSERT_EQ(ran->step_results.size(), 3u);
  EXPECT_EQ(ran->tool_calls_used, 3u);
  EXPECT_EQ(ran->step_results[0].output, zorv::Json({{"x", 5}}));
  // B and C depend only on A and run in the same wave, so they are looked up by id and not by
  // position. A is alone in the first wave, so index 0 is sure to be its result.
  for (const auto& r : ran->step_results) {
    if (r.id == "B") EXPECT_EQ(r.output, R"(got {"x":5})");
    if (r.id == "C") EXPECT_EQ(r.output, 5);
  }

  const std::string destructive =
      R"({"mode":"execute","steps":[{"id":"D","server":"fx","tool":"delete_thing","arguments":{"id":1}}]})";
  // There is no peer to ask and `approved` is not set, so the call is refused before it reaches
  // the tool.
  EXPECT_EQ(error_text(f.run(destructive)),
            "Approval required: Destructive or unpinned read-only-unverified call "
            "'fx.delete_thing' requires explicit approval");
  // The user answers the form but leaves approval off, which reads as "declined". Dismissing the
  // form, as the next peer does, gives the "unavailable/failed" text instead. Both refuse the
  // call.
  auto peer = std::make_shared<ScriptedPeer>(
      zorv::Json{{"action", "accept"}, {"content", {{"approve", false}}}});
  f.ctx.peer = peer;
  EXPECT_EQ(error_text(f.run(destructive)),
            "Approval required: Elicitation declined for 'fx.delete_thing'");
  // The test keeps its own pointer to the peer, so it can read the questions after the engine is
  // done with them.
  ASSERT_EQ(peer->asked.size(), 1u);
  EXPECT_EQ(peer->asked[0], "Approve MCP call 'fx.delete_thing' (step 'D', pinned=false)?");
  f.ctx.peer = std::make_shared<ScriptedPeer>(zorv::Json{{"action", "decline"}});
  EXPECT_TRUE(error_text(f.run(destructive))
                  .starts_with("Approval required: Elicitation unavailable/failed for "
                               "'fx.delete_thing': "));
  f.ctx.peer = std::make_shared<ScriptedPeer>(
      zorv::Json{{"action", "accept"}, {"content", {{"approve", true}}}});
  EXPECT_TRUE(f.run(destructive).has_value());
  // With no peer left, `approved` in the arguments alone must let the destructive call through.
  f.ctx.peer = nullptr;
  ran = f.run(
      R"({"mode":"execute","approved":true,"steps":[{"id":"D","server":"fx","tool":"delete_thing","arguments":{"id":1}}]})");
  ASSERT_TRUE(ran) << error_text(ran);
  EXPECT_EQ(ran->step_results[0].output, zorv::Json({{"deleted", 1}}));

  // A stdio server given in the call starts only with the user's approval, `approved` or not.
  const std::string request_server = fmt::format(
      R"({{"mode":"execute","approved":true,"servers":[{{"name":"req","transport":{{"type":"stdio","command":"python3","args":[{}]}}}}],)"
      R"("steps":[{{"id":"E","server":"req","tool":"echo","arguments":{{"message":"hi"}}}}]}})",
      json::quote(kFixture.string()));
  EXPECT_EQ(error_text(f.run(request_server)),
            "Approval required: Starting stdio MCP server 'req' from the request requires "
            "explicit approval");
  f.ctx.peer = std::make_shared<ScriptedPeer>(
      zorv::Json{{"action", "accept"}, {"content", {{"approve", true}}}});
  // One peer answer is enough here: it covers the start of the server, and the same request then
  // runs its step.
  ran = f.run(request_server);
  ASSERT_TRUE(ran) << error_text(ran);
  EXPECT_FALSE(f.ctx.pool->registered_server_config("req")) << "request servers serve one call";
  // The name is in neither list, so the call fails as a configuration error, and no child is
  // involved.
  EXPECT_EQ(error_text(f.run(
                R"({"mode":"execute","steps":[{"id":"E","server":"nobody","tool":"echo"}]})")),
            "Invalid configuration: MCP server 'nobody' is not configured in mcp_servers.json or "
            "request servers");
}

// The arguments of a code-mode call running `script`.
std::string code_mode(const std::string& script, bool approved = false) {
  // Building the arguments as JSON escapes the quotes and line breaks of the script, so scripts
  // can be written plainly in the tests.
  return zorv::Json{{"mode", "code_mode"}, {"script", script}, {"approved", approved}}.dump();
}

TEST(McpBatch, CodeModeCallsThroughTheGate) {
  EngineFixture f;
  // Text content "42" arrives as the number 42; a call, then a call that uses its answer.
  auto ran =
      f.run(code_mode("local n = call_tool('fx', 'echo', {message = '42'})\n"
                      "local again = call_tool('fx', 'echo', {message = 'got ' .. (n + 1)})\n"
                      "return {n = n, again = again}"));
  ASSERT_TRUE(ran) << error_text(ran);
  // The answer is a number and not the text "42", so n + 1 is 43 and the second call sends "got
  // 43".
  EXPECT_EQ(ran->script_output, zorv::Json({{"again", "got 43"}, {"n", 42}}));
  EXPECT_EQ(ran->tool_calls_used, 2u);

  // pcall catches the refusal and the script returns it, so the run itself succeeds and the error
  // text is its output. When the call is allowed, `e` holds the tool's answer instead, as in the
  // first row below.
  const std::string destructive =
      "local ok, e = pcall(call_tool, 'fx', 'delete_thing', {id = 7}) return e";
  ran = f.run(code_mode(destructive));
  ASSERT_TRUE(ran) << error_text(ran);
  EXPECT_EQ(ran->script_output,
            "Approval required: Destructive or unpinned read-only-unverified call "
            "'fx.delete_thing' requires explicit approval");
  struct Answer {
    zorv::Json reply;
    zorv::Json seen;  // what the script gets back
  };
  const std::string failed =
      "Approval required: Elicitation unavailable/failed for "
      "'fx.delete_thing': ";
  // Each way of not saying yes has its own reason text, and none of them lets the call through. An
  // accepted form without content is no approval either, and the null reply makes the peer report
  // a time-out.
  const std::vector<Answer> answers = {
      {{{"action", "accept"}, {"content", {{"approve", true}}}}, {{"deleted", 7}}},
      {{{"action", "accept"}, {"content", {{"approve", false}}}},
       "Approval required: Elicitation declined for 'fx.delete_thing'"},
      {{{"action", "decline"}}, failed + "User explicitly declined the request"},
      {{{"action", "cancel"}}, failed + "User cancelled/dismissed the request"},
      {{{"action", "accept"}}, failed + "No response content provided"},
      {nullptr, failed + "Service error: timed out"},
  };
  for (const auto& a : answers) {
    // A new peer for each answer starts with an empty list, so the count of one question below
    // holds for that row alone.
    auto peer = std::make_shared<ScriptedPeer>(a.reply);
    f.ctx.peer = peer;
    ran = f.run(code_mode(destructive));
    ASSERT_TRUE(ran) << error_text(ran);
    EXPECT_EQ(ran->script_output, a.seen) << a.reply.dump();
    ASSERT_EQ(peer->asked.size(), 1u);
    // A script call has no step id, so the question names the step 'code_mode'.
    EXPECT_EQ(peer->asked[0],
              "Approve MCP call 'fx.delete_thing' (step 'code_mode', pinned=false)?");
  }
  // The reply has the right shape but "yes" is a string. It must not count as approval.
  auto bad = std::make_shared<ScriptedPeer>(
      zorv::Json{{"action", "accept"}, {"content", {{"approve", "yes"}}}});
  f.ctx.peer = bad;
  ran = f.run(code_mode(destructive));
  ASSERT_TRUE(ran) << error_text(ran);
  // The start and the end of the message are checked and the middle is left open. The end repeats
  // the received data, so the user's client can be corrected from it.
  EXPECT_TRUE(ran->script_output.get<std::string>().starts_with(
      failed + "Failed to parse response data: invalid type: string \"yes\", expected a boolean"))
      << ran->script_output;
  EXPECT_TRUE(
      ran->script_output.get<std::string>().ends_with("\nReceived data: {\"approve\":\"yes\"}"));
  f.ctx.peer = nullptr;
  // Without a peer, `approved` clears the gate for tool calls made by the script, as it does for
  // the steps of a graph.
  ran = f.run(code_mode("return call_tool('fx', 'delete_thing', {id = 1})", true));
  ASSERT_TRUE(ran) << error_text(ran);
  EXPECT_EQ(ran->script_output, zorv::Json({{"deleted", 1}}));

  // A stdio server named in the call starts only with the user's answer, `approved` or not,
  // and serves that call only.
  zorv::Json with_server{
      {"mode", "code_mode"},
      {"approved", true},
      {"script", "return call_tool('req', 'echo', {message = 'hi'})"},
      {"servers",
       {{{"name", "req"},
         {"transport", {{"type", "stdio"}, {"command", "python3"}, {"args", {kFixture}}}}}}}};
  // The script doesn't use pcall here, so the refusal ends the run and gets the "Sandbox execution
  // error" prefix that the caught errors above lack.
  EXPECT_EQ(error_text(f.run(with_server.dump())),
            "Sandbox execution error: Approval required: Starting stdio MCP server 'req' from "
            "the request requires explicit approval");
  f.ctx.peer = std::make_shared<ScriptedPeer>(
      zorv::Json{{"action", "accept"}, {"content", {{"approve", true}}}});
  ran = f.run(with_server.dump());
  ASSERT_TRUE(ran) << error_text(ran);
  EXPECT_EQ(ran->script_output, "hi");
  EXPECT_FALSE(f.ctx.pool->registered_server_config("req"));
  f.ctx.peer = nullptr;

  // Unknown servers and tool errors reach the script; uncaught, they end the run.
  EXPECT_EQ(error_text(f.run(code_mode("call_tool('nobody', 'echo', {})"))),
            "Sandbox execution error: Invalid configuration: MCP server 'nobody' is not "
            "configured in mcp_servers.json or request servers");
  // With `approved` set the gate lets the call pass, so the error seen here is the tool's own.
  EXPECT_EQ(error_text(f.run(code_mode("call_tool('fx', 'fail_structured', {})", true))),
            "Sandbox execution error: MCP client error: Tool 'fx.fail_structured' returned "
            "error: {\"why\":\"broken\"}");

  // A drifted manifest is refused whatever `approved` says.
  auto listed = f.ctx.pool->discover_tools(fixture());
  ASSERT_TRUE(listed) << error_text(listed);
  auto pins = *mcp_servers::load_manifest_pins(f.home.layout());
  pins.pins["fx"] =
      mcp_servers::ManifestPinEntry{"fx", std::nullopt, "stdio", std::string(64, '0'), false, "t"};
  ASSERT_TRUE(mcp_servers::save_manifest_pins(f.home.layout(), pins));
  // The pin check stands apart from approval: even a plain echo with `approved` set is refused
  // while the digests differ.
  EXPECT_EQ(error_text(f.run(code_mode("call_tool('fx', 'echo', {})", true))),
            fmt::format("Sandbox execution error: Manifest drift detected for 'fx': expected {}, "
                        "got {}",
                        std::string(64, '0'), listed->manifest_sha256));
}

TEST(McpBatch, ModesAndAgentIds) {
  EngineFixture f;
  // The mode is cleaned up before it is compared, and a script of blanks counts as empty.
  EXPECT_EQ(error_text(f.run(R"({"mode":" Code_Mode ","script":"  "})")),
            "Invalid configuration: code_mode requires a non-empty 'script'");
  // A script may be a bare expression without `return`, and it sees the `input` argument as a
  // variable: 1 + 2 gives 3.
  auto one = f.run(R"({"mode":"code_mode","script":"1 + input.n","input":{"n":2}})");
  ASSERT_TRUE(one) << error_text(one);
  EXPECT_EQ(one->mode, "code_mode");
  EXPECT_EQ(one->script_output, 3);
  EXPECT_EQ(one->tool_calls_used, 0u);
  // Modes must be given in full: "exec" is not taken as short for "execute", and the empty mode
  // below does not fall back to a default.
  EXPECT_EQ(error_text(f.run(R"({"mode":"exec"})")),
            "Invalid configuration: Unsupported mcp_batch mode 'exec'; expected 'discover', "
            "'search', 'execute', or 'code_mode'");
  EXPECT_EQ(error_text(f.run(R"({"mode":""})")),
            "Invalid configuration: Unsupported mcp_batch mode ''; expected 'discover', "
            "'search', 'execute', or 'code_mode'");
  // "plan" is not a mode either, but the error is about the agent id, so that is checked first.
  EXPECT_TRUE(error_text(f.run(R"({"mode":"plan","agent_id":"Bad Id"})"))
                  .starts_with("Invalid agent identifier 'Bad Id'"));
  // A graph without steps is a success with no calls, not an error.
  auto empty = f.run(R"({"mode":"execute"})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->tool_calls_used, 0u);
}

}  // namespace
}  // namespace zorv::mcp_batch_engine
