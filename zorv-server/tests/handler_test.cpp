#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <thread>

#include "handler/dashboard.hpp"
#include "handler/mcp_state.hpp"
#include "handler/retrieval_tools.hpp"
#include "handler/tool_router.hpp"
#include "mcp_test_support.hpp"
#include "util/files.hpp"

namespace zorv::handler {
namespace {

using testing::Client;

// Stands in for the retrieval pipeline: records what it was asked and answers a fixed result.
class FixedRetrieval final : public retrieval::RetrievalService {
 public:
  Result<retrieval::CtxRetrieveResult> retrieve_context(
      const retrieval::CtxRetrieveRequest& request, retrieval::ModelConfigSource source) override {
    std::lock_guard lock(mutex);
    requests.push_back(request);
    sources.push_back(source);
    std::this_thread::sleep_for(delay);
    if (request.agent_id != "vovoreroder" && request.agent_id != "codex") {
      return fail(CoreError::invalid_agent_id(request.agent_id));
    }
    return result;
  }
  std::mutex mutex;
  std::vector<retrieval::CtxRetrieveRequest> requests;
  std::vector<retrieval::ModelConfigSource> sources;
  retrieval::CtxRetrieveResult result;
  std::chrono::milliseconds delay{0};
};

// Compares with a golden file; ZORV_WRITE_GOLDEN=1 rewrites the file instead (review the diff).
void expect_golden(const std::string& name, const Json& actual) {
  const std::string path = std::string(ZORV_SERVER_GOLDEN_DIR) + "/" + name;
  if (const char* w = std::getenv("ZORV_WRITE_GOLDEN"); w && std::string(w) == "1") {
    std::ofstream(path) << actual.dump(2) << "\n";
    return;
  }
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  EXPECT_EQ(actual, Json::parse(in)) << name;
}

bool has_boolean_property_schema(const Json& schema) {
  if (schema.is_array()) {
    for (const auto& v : schema) {
      if (has_boolean_property_schema(v)) return true;
    }
  }
  if (!schema.is_object()) return false;
  for (const auto& [key, value] : schema.items()) {
    if (key == "properties" && value.is_object()) {
      for (const auto& [_, property] : value.items()) {
        if (property.is_boolean()) return true;
      }
    }
    if (has_boolean_property_schema(value)) return true;
  }
  return false;
}

class HandlerTest : public testing::RoutedServiceTest {
 protected:
  void SetUp() override {
    RoutedServiceTest::SetUp();
    retrieval_ = std::make_shared<FixedRetrieval>();
    retrieval_->result.status = "STATUS: VERIFIED";
    retrieval_->result.brief_markdown = "brief";
    state_->context = state_->context->with_retrieval(retrieval_);
  }

  std::shared_ptr<FixedRetrieval> retrieval_;
};

TEST_F(HandlerTest, InitializeAnswersTheServerInformation) {
  Client c(service_);
  const Json result = c.initialize("2025-06-18")["result"];
  EXPECT_EQ(result["serverInfo"], Json::parse(R"({"name":"zorv-mcp","version":"0.3.0"})"));
  EXPECT_EQ(result["protocolVersion"], "2025-06-18");
  EXPECT_TRUE(result["capabilities"].contains("tools"));
  EXPECT_TRUE(result["capabilities"].contains("resources"));
  EXPECT_TRUE(result["instructions"].get<std::string>().ends_with(
      "Personal Mindspan & Multi-Agent Memory Federation MCP server."));
}

// The one list of tool names among the tests: the server's tool set is fixed at these 46, so
// a tool added or lost is a change of that set. Every other test compares what the program
// serves with what it shows.
TEST_F(HandlerTest, ServesTheFixedSetOfTools) {
  auto c = connected();
  const Json tools = c.call("tools/list")["result"]["tools"];
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"ctx_retrieve",
                                             "guardrail_verify",
                                             "loop_checkpoint",
                                             "mcp_batch",
                                             "memory_commit",
                                             "open_zorv_dashboard",
                                             "tool_apply_suggestion",
                                             "tool_audit_harnesses",
                                             "tool_clean_noise",
                                             "tool_commit_memory",
                                             "tool_compress_context",
                                             "tool_delete_memory_doc",
                                             "tool_digest_media",
                                             "tool_evolve_memory",
                                             "tool_get_config",
                                             "tool_get_install_prompt",
                                             "tool_get_model_status",
                                             "tool_git_optimize_memory",
                                             "tool_handoff_capsule",
                                             "tool_inspect_mcp_logs",
                                             "tool_launch_desktop",
                                             "tool_learn_from_failures",
                                             "tool_list_installed_models",
                                             "tool_list_persisted_memories",
                                             "tool_list_projects",
                                             "tool_list_skills",
                                             "tool_plan_mcp_chain",
                                             "tool_probe_ui_bridge",
                                             "tool_reopen_guardrail",
                                             "tool_scan_projects",
                                             "tool_search_memory",
                                             "tool_self_diagnose",
                                             "tool_set_startup_config",
                                             "tool_suggest_improvements",
                                             "tool_switch_model",
                                             "tool_sync_skills_repo",
                                             "tool_synthesize_rule_note",
                                             "truth_lookup",
                                             "ui_capture_view",
                                             "ui_click",
                                             "ui_fill",
                                             "ui_focus_window",
                                             "ui_get_state",
                                             "ui_highlight_node",
                                             "ui_list_targets",
                                             "ui_navigate"}));
}

TEST_F(HandlerTest, ToolsListIsSortedAndCarriesTheAnnouncedSchemas) {
  auto c = connected();
  const Json tools = c.call("tools/list", Json{{"cursor", "x"}})["result"]["tools"];
  std::vector<std::string> names;
  std::map<std::string, Json> by_name;
  for (const auto& t : tools) {
    names.push_back(t["name"]);
    by_name[t["name"]] = t;
  }
  // One entry per tool of the table, sorted by name, each named and announced as peers read it.
  std::vector<std::string> table;
  for (const auto& t : known_tools()) table.push_back(t.name);
  std::ranges::sort(table);
  EXPECT_EQ(names, table);
  EXPECT_EQ(std::ranges::adjacent_find(names), names.end());
  for (const auto& t : tools) {
    const std::string name = t["name"];
    EXPECT_TRUE(name.size() <= 64 &&
                std::ranges::all_of(name,
                                    [](char ch) {
                                      return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                                             ch == '_';
                                    }) &&
                name.front() >= 'a' && name.front() <= 'z')
        << name;
    EXPECT_FALSE(t["description"].get<std::string>().empty()) << name;
    EXPECT_EQ(record_kit::check_input_root(t["inputSchema"]), "") << name;
  }
  expect_golden("tool_get_model_status.output.json",
                by_name["tool_get_model_status"]["outputSchema"]);
  expect_golden("tool_switch_model.input.json", by_name["tool_switch_model"]["inputSchema"]);
  expect_golden("tool_switch_model.output.json", by_name["tool_switch_model"]["outputSchema"]);
  EXPECT_EQ(by_name["tool_list_installed_models"]["outputSchema"],
            by_name["tool_switch_model"]["outputSchema"]);
  EXPECT_EQ(by_name["tool_list_installed_models"]["inputSchema"], record_kit::empty_input_schema());
  EXPECT_EQ(by_name["tool_get_model_status"]["inputSchema"], record_kit::empty_input_schema());
  EXPECT_EQ(by_name["tool_list_projects"]["inputSchema"],
            Json::parse(R"({"$schema":"https://json-schema.org/draft/2020-12/schema",
              "properties":{"query":{"default":null,"description":
              "Optional search filter matching project name, path, or stack.",
              "type":["string","null"]}},"type":"object"})"));
  EXPECT_EQ(by_name["tool_scan_projects"]["inputSchema"]["properties"]["roots"],
            (Json{{"default", Json::array()},
                  {"description",
                   "Optional explicit root directories; when omitted, scans all local fixed "
                   "drives (excluding cloud storage)."},
                  {"items", {{"type", "string"}}},
                  {"type", "array"}}));
  const Json& ctx = by_name["ctx_retrieve"];
  expect_golden("ctx_retrieve.input.json", ctx["inputSchema"]);
  expect_golden("ctx_retrieve.output.json", ctx["outputSchema"]);
  EXPECT_EQ(by_name["tool_search_memory"]["inputSchema"], ctx["inputSchema"]);
  EXPECT_EQ(by_name["tool_search_memory"]["outputSchema"], ctx["outputSchema"]);
  expect_golden("tool_handoff_capsule.input.json", by_name["tool_handoff_capsule"]["inputSchema"]);
  const Json free_output = Json::parse(R"({"$schema":"https://json-schema.org/draft/2020-12/schema",
                                           "type":"object"})");
  EXPECT_EQ(by_name["tool_handoff_capsule"]["outputSchema"], free_output);
  EXPECT_EQ(by_name["tool_get_config"]["outputSchema"], free_output);
  EXPECT_EQ(by_name["tool_digest_media"]["outputSchema"], free_output);
  EXPECT_EQ(by_name["tool_compress_context"]["outputSchema"], free_output);
  EXPECT_EQ(by_name["tool_list_projects"]["outputSchema"], free_output);
  EXPECT_EQ(by_name["tool_get_config"]["inputSchema"], record_kit::empty_input_schema());
  expect_golden("tool_self_diagnose.input.json", by_name["tool_self_diagnose"]["inputSchema"]);
  expect_golden("tool_self_diagnose.output.json", by_name["tool_self_diagnose"]["outputSchema"]);
  expect_golden("memory_commit.input.json", by_name["memory_commit"]["inputSchema"]);
  expect_golden("memory_commit.output.json", by_name["memory_commit"]["outputSchema"]);
  EXPECT_EQ(by_name["tool_commit_memory"]["inputSchema"], by_name["memory_commit"]["inputSchema"]);
  EXPECT_EQ(by_name["tool_commit_memory"]["outputSchema"],
            by_name["memory_commit"]["outputSchema"]);
  expect_golden("truth_lookup.input.json", by_name["truth_lookup"]["inputSchema"]);
  expect_golden("truth_lookup.output.json", by_name["truth_lookup"]["outputSchema"]);
  for (const char* name : {"loop_checkpoint", "guardrail_verify"}) {
    expect_golden(std::string(name) + ".input.json", by_name[name]["inputSchema"]);
    expect_golden(std::string(name) + ".output.json", by_name[name]["outputSchema"]);
  }
  expect_golden("mcp_batch.input.json", by_name["mcp_batch"]["inputSchema"]);
  expect_golden("mcp_batch.output.json", by_name["mcp_batch"]["outputSchema"]);
  expect_golden("tool_plan_mcp_chain.input.json", by_name["tool_plan_mcp_chain"]["inputSchema"]);
  expect_golden("tool_plan_mcp_chain.output.json", by_name["tool_plan_mcp_chain"]["outputSchema"]);
  EXPECT_TRUE(ctx["description"].get<std::string>().ends_with(
      R"((<= 700 tokens). Example: {"query":"auth middleware","agent_id":"claude-code"})"));
  EXPECT_EQ(by_name["tool_get_config"]["description"],
            "Headless runtime status: active MCP mode, ZORV_HOME, model config, and HTTPS "
            "sslip.io endpoint config.");
  EXPECT_TRUE(by_name["tool_self_diagnose"]["description"].get<std::string>().ends_with(
      R"(SQLite/RAG health, and AI harness configs. Example: {"deep":true})"));
  for (const auto& t : tools) {
    EXPECT_EQ(t.contains("_meta"), t["name"] == "open_zorv_dashboard") << t["name"];
    EXPECT_FALSE(t["inputSchema"].contains("title"));
    // The dashboard answers with a free object and announces no output schema.
    if (t["name"] == "open_zorv_dashboard") {
      EXPECT_FALSE(t.contains("outputSchema"));
      continue;
    }
    EXPECT_EQ(t["outputSchema"]["type"], "object");
    // No bare `true` property schema anywhere: peers reject it.
    EXPECT_FALSE(has_boolean_property_schema(t["inputSchema"])) << t["name"];
    EXPECT_FALSE(has_boolean_property_schema(t["outputSchema"])) << t["name"];
  }
}

// Every tool the list announces is routed to a call that reads what its schema announces:
// arguments that are no object are refused by the decoder of a tool that takes parameters,
// and a tool that takes none answers, whatever it is sent. None is "tool not found".
TEST_F(HandlerTest, EveryListedToolAnswersAsItsSchemaAnnounces) {
  auto c = connected();
  const Json tools = c.call("tools/list")["result"]["tools"];
  ASSERT_FALSE(tools.empty());
  for (const auto& t : tools) {
    const Json reply = c.call_tool(t["name"], Json("not an object"));
    if (t["inputSchema"].value("properties", Json::object()).empty()) {
      EXPECT_TRUE(reply.contains("result")) << reply;
    } else {
      EXPECT_EQ(reply["error"]["code"], -32602) << reply;
      EXPECT_TRUE(reply["error"]["message"].get<std::string>().starts_with(
          R"(failed to deserialize parameters: invalid type: string "not an object", expected )"))
          << reply;
    }
  }
}

TEST_F(HandlerTest, ModesCutTheToolList) {
  // Sessions offered the same tools share them rather than each keeping a copy.
  const auto full = tool_router(state_);
  EXPECT_EQ(&full->tools(), &tool_router(state_)->tools());
  // Each mode offers exactly its part of the router's table.
  const auto offered = [&] {
    std::vector<std::string> names;
    for (const auto& [name, route] : tool_router(state_)->tools()) names.push_back(name);
    return names;
  };
  const auto known = [](auto keep) {
    std::vector<std::string> names;
    for (const auto& t : known_tools()) {
      if (keep(t)) names.push_back(t.name);
    }
    std::ranges::sort(names);
    return names;
  };
  EXPECT_EQ(offered(), known([](const auto&) { return true; }));
  state_->mcp_mode = records::McpMode::headless;
  EXPECT_EQ(offered(), known([](const auto& t) { return !t.ui; }));
  EXPECT_FALSE(tool_router(state_)->tools().contains("ui_get_state"));
  state_->mcp_mode = records::McpMode::visual;
  EXPECT_EQ(offered(), known([](const auto& t) { return t.ui; }));
  auto c = connected();
  EXPECT_EQ(c.call_tool("ctx_retrieve", Json{{"query", "x"}})["error"]["message"],
            "tool not found");
  EXPECT_EQ(full->tools().size(), known_tools().size());
}

TEST(ToolErrors, OnlyTheCallersFaultsAreInvalidParams) {
  struct Case {
    CoreError error;
    int code;
  };
  const Case cases[] = {
      {CoreError::config("bad key"), mcp::kInvalidParams},
      {CoreError::invalid_agent_id("Bad"), mcp::kInvalidParams},
      {CoreError::approval_required("card"), mcp::kInvalidParams},
      {CoreError::internal("Write job failed: boom"), mcp::kInternalError},
      {CoreError::io("disk full"), mcp::kInternalError},
      {CoreError::writer_closed(), mcp::kInternalError},
  };
  for (const auto& c : cases) {
    const mcp::RpcError mapped = map_core_error(c.error);
    EXPECT_EQ(mapped.code, c.code) << c.error.debug();
    EXPECT_EQ(mapped.message, c.error.message());
  }
}

TEST_F(HandlerTest, BadArgumentsAnswerTheDecoderMessage) {
  auto c = connected();
  const std::vector<std::tuple<std::string, std::optional<Json>, std::string>> table = {
      {"ctx_retrieve", std::nullopt, "missing field `query`"},
      {"ctx_retrieve", Json::object(), "missing field `query`"},
      {"ctx_retrieve", Json{{"limit", -1}}, "invalid value: integer `-1`, expected usize"},
      {"ctx_retrieve", Json::parse(R"({"query":7,"agent_id":7})"),
       "invalid type: integer `7`, expected a string"},
      {"ctx_retrieve", Json::parse(R"({"query":"x","limit":null})"),
       "invalid type: null, expected usize"},
      {"ctx_retrieve", Json::parse(R"({"query":"x","limit":5.0})"),
       "invalid type: floating point `5.0`, expected usize"},
      {"ctx_retrieve", Json::parse(R"({"query":"x","limit":"5"})"),
       "invalid type: string \"5\", expected usize"},
      {"ctx_retrieve", Json::parse(R"({"query":"x","max_tokens":1e21})"),
       "invalid type: floating point `1e21`, expected usize"},
      {"ctx_retrieve", Json::parse(R"({"query":"x","agent_scope":null})"),
       "invalid type: null, expected string or map"},
      {"ctx_retrieve", Json::parse(R"({"query":"x","agent_scope":"everyone"})"),
       "unknown variant `everyone`, expected one of `current`, `specific`, `all`"},
      {"ctx_retrieve", Json::parse(R"({"query":"x","agent_scope":"Current"})"),
       "unknown variant `Current`, expected one of `current`, `specific`, `all`"},
      {"ctx_retrieve", Json::parse(R"({"query":"x","agent_scope":"specific"})"),
       "invalid type: unit variant, expected newtype variant"},
      {"ctx_retrieve", Json::parse(R"({"query":"x","agent_scope":{"specific":[],"all":null}})"),
       "invalid value: map, expected map with a single key"},
      {"ctx_retrieve", Json::parse(R"({"query":"x","agent_scope":{"all":1}})"),
       "invalid type: integer `1`, expected unit"},
      {"ctx_retrieve", Json::parse(R"({"query":"x","agent_scope":{"specific":[1]}})"),
       "invalid type: integer `1`, expected a string"},
      {"ctx_retrieve", Json::parse(R"({"query":"x","cross_project_scope":{"specific":"a"}})"),
       "invalid type: string \"a\", expected a sequence"},
      {"ctx_retrieve", Json::parse(R"({"query":"x","budget_profile":"huge"})"),
       "unknown variant `huge`, expected one of `auto`, `memory_heavy`, `balanced`, `rag_heavy`"},
      {"ctx_retrieve", Json::parse(R"({"query":"x","budget_profile":[]})"),
       "invalid type: sequence, expected string or map"},
      {"ctx_retrieve", Json::parse(R"({"query":"x","as_of_valid":"tab\there \"q\""})"), ""},
      {"ctx_retrieve", Json::parse(R"({"query":["tab\t\"q\"\u0001é"]})"),
       "invalid type: sequence, expected a string"},
      {"ctx_retrieve", Json::parse(R"({"query":"tab\t\"q\"\u0001é","limit":true})"),
       "invalid type: boolean `true`, expected usize"},
      {"ctx_retrieve", Json::parse(R"({"query":"x","limit":"tab\t\"q\"\\\u0001é\n"})"),
       R"(invalid type: string "tab\t\"q\"\\\u{1}é\n", expected usize)"},
      {"tool_search_memory", Json::parse(R"({"query":true})"),
       "invalid type: boolean `true`, expected a string"},
      {"tool_handoff_capsule", Json::parse(R"({"from_agent":"codex"})"),
       "missing field `to_agent`"},
      {"tool_handoff_capsule", Json::parse(R"({"to_agent":"a","note":["x"]})"),
       "invalid type: sequence, expected a string"},
      {"tool_handoff_capsule", Json::parse(R"({"to_agent":"a","from_agent":null})"),
       "invalid type: null, expected a string"},
      {"tool_compress_context", Json::parse(R"({"target_tokens":5})"), "missing field `text`"},
      {"tool_digest_media", Json::parse(R"({"prompt_hint":"x"})"), "missing field `file_path`"},
      {"loop_checkpoint", std::nullopt, "missing field `project_root`"},
      {"loop_checkpoint", Json::parse(R"({"project_root":"."})"), "missing field `git_branch`"},
      {"loop_checkpoint",
       Json::parse(R"({"project_root":".","git_branch":"b","action":"rollover"})"),
       "unknown variant `rollover`, expected one of `checkpoint`, `baseline`, `stage_rollover`, "
       "`record_failure`, `rollback`"},
      {"loop_checkpoint",
       Json::parse(R"({"project_root":".","git_branch":"b","action":{"baseline":1}})"),
       "invalid type: integer `1`, expected unit"},
      {"loop_checkpoint", Json::parse(R"({"action":3,"stage_idx":"x"})"),
       "invalid type: integer `3`, expected string or map"},
      {"guardrail_verify",
       Json::parse(R"({"project_root":".","git_branch":"b","current_test_summary":7})"),
       "invalid type: integer `7`, expected struct TestSummary"},
      {"guardrail_verify",
       Json::parse(
           R"({"project_root":".","git_branch":"b","current_test_summary":{"total_passed":-1}})"),
       "invalid value: integer `-1`, expected usize"},
  };
  for (const auto& [tool, args, message] : table) {
    if (message.empty()) continue;
    const Json reply = c.call_tool(tool, args);
    EXPECT_EQ(reply["error"]["code"], -32602) << tool << " " << (args ? args->dump() : "none");
    EXPECT_EQ(reply["error"]["message"], "failed to deserialize parameters: " + message)
        << (args ? args->dump() : "none");
    EXPECT_FALSE(reply["error"].contains("data"));
  }
  EXPECT_TRUE(retrieval_->requests.empty());
  EXPECT_EQ(c.call_tool("CTX_RETRIEVE", Json{{"query", "x"}})["error"]["message"],
            "tool not found");
}

TEST_F(HandlerTest, GuardrailToolsAnswerRefusalsAsResultsAndCoreErrorsAsMcpErrors) {
  auto c = connected();
  const auto project = dir_.path() / "proj";
  std::filesystem::create_directories(project);
  const Json blocked =
      c.call_tool("loop_checkpoint", Json{{"project_root", project.string()},
                                          {"git_branch", "main"},
                                          {"kind", " HOTFIX "}})["result"]["structuredContent"];
  EXPECT_EQ(blocked["status"], "BLOCKED: 'main' is a protected branch");
  EXPECT_EQ(blocked["recommended_branch"], "hotfix/h-1");
  EXPECT_EQ(blocked["baseline_id"], nullptr);
  EXPECT_EQ(blocked["saved_work_ref"], nullptr);
  EXPECT_EQ(blocked.size(), 16u);
  const Json saved = c.call_tool("loop_checkpoint", Json{{"project_root", project.string()},
                                                         {"git_branch", "feature/f-1"},
                                                         {"action", Json{{"baseline", nullptr}}},
                                                         {"head_sha", "abc"}});
  EXPECT_EQ(saved["result"]["structuredContent"]["status"], "BASELINE_SAVED") << saved.dump();
  const Json bad_agent = c.call_tool(
      "guardrail_verify",
      Json{{"project_root", project.string()}, {"git_branch", "feature/f-1"}, {"agent_id", "Bad"}});
  EXPECT_EQ(bad_agent["error"]["code"], -32602);
  EXPECT_EQ(bad_agent["error"]["message"],
            "Invalid agent identifier 'Bad': must match [a-z0-9][a-z0-9_-]{0,63}");
  const Json missing = c.call_tool(
      "guardrail_verify",
      Json{{"project_root", (dir_.path() / "nowhere").string()}, {"git_branch", "feature/f-1"}});
  EXPECT_EQ(missing["error"]["code"], -32603);
}

TEST_F(HandlerTest, PathArgumentsWithNulOrBrokenUtf8AreRefused) {
  // The OS would cut "<dir>/a\0/zzz" at the NUL and use "<dir>/a" instead.
  const std::string root = (dir_.path() / "a").string() + std::string(1, '\0') + "/zzz";
  const std::string expected = "failed to deserialize parameters: invalid value: string \"" +
                               (dir_.path() / "a").string() +
                               "\\0/zzz\", expected a path of UTF-8 text without NUL characters";
  auto c = connected();
  const std::vector<std::pair<std::string, Json>> table = {
      {"ctx_retrieve", Json{{"query", "x"}, {"project_root", root}}},
      {"tool_search_memory", Json::array({"x", "vovoreroder", root})},
      {"tool_handoff_capsule", Json{{"to_agent", "codex"}, {"project_root", root}}},
      {"truth_lookup", Json{{"query", "x"}, {"project_root", root}}},
      {"memory_commit", Json{{"tier", "project"},
                             {"key", "k"},
                             {"content", "c"},
                             {"evidence", Json::array({"e"})},
                             {"project_root", root}}},
      {"tool_self_diagnose", Json{{"project_root", root}}},
  };
  for (const auto& [tool, args] : table) {
    const Json reply = c.call_tool(tool, args);
    EXPECT_EQ(reply["error"]["code"], -32602) << tool << reply.dump();
    EXPECT_EQ(reply["error"]["message"], expected) << tool;
  }
  EXPECT_TRUE(retrieval_->requests.empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "a"));

  // Text that is not UTF-8 cannot name a file either (it only arrives past the JSON reader).
  const auto broken = record_kit::decode_record<retrieval::CtxRetrieveRequest>(
      Json{{"query", "x"}, {"project_root", std::string("/tmp/\xff")}});
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(),
            "invalid value: string \"/tmp/\uFFFD\", expected a path of UTF-8 text without NUL "
            "characters");
  EXPECT_TRUE(record_kit::decode_record<retrieval::CtxRetrieveRequest>(
                  Json{{"query", "x"}, {"project_root", "/tmp/caf\u00e9 dir"}})
                  .has_value());
  // A null token cap is the request's own default, as an absent one is.
  const auto nulled = record_kit::decode_record<retrieval::CtxRetrieveRequest>(
      Json{{"query", "x"}, {"max_tokens", nullptr}});
  ASSERT_TRUE(nulled.has_value());
  EXPECT_EQ(nulled->max_tokens, 700u);
}

TEST_F(HandlerTest, CtxRetrieveFillsDefaultsAndWritesTheResultRecord) {
  auto& r = retrieval_->result;
  r.hits.push_back(retrieval::CtxHit{"c1", "p1", std::nullopt, "a.md", "note", "codex", "",
                                     "shared", "project", std::numeric_limits<double>::quiet_NaN(),
                                     1.0, 0.35, true, "snippet"});
  r.git_delta = retrieval::GitDelta{"main", std::nullopt, "abc", true, ""};
  r.approx_tokens = 42;
  auto c = connected();
  const Json reply =
      c.call_tool("ctx_retrieve",
                  Json::parse(R"({"query":"x","Query":"y","extra":{"a":1},"project_root":"  "})"));
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  const Json& result = reply["result"];
  EXPECT_EQ(result["isError"], false);
  EXPECT_EQ(result["content"][0]["type"], "text");
  EXPECT_EQ(result["content"][0]["text"], result["structuredContent"].dump());
  const Json& s = result["structuredContent"];
  EXPECT_EQ(s.size(), 26u);
  EXPECT_EQ(s.begin().key(), "active_branch");
  EXPECT_EQ(s["skill_gate"], nullptr);
  EXPECT_EQ(s["hits"][0]["score"], nullptr);
  EXPECT_EQ(s["hits"][0]["line_number"], nullptr);
  EXPECT_EQ(s["git_delta"]["stored_head_sha"], nullptr);
  EXPECT_NE(result["content"][0]["text"].get<std::string>().find("\"crag_score\":1.0"),
            std::string::npos);
  EXPECT_EQ(s["crag_band"], "HIGH");

  ASSERT_EQ(retrieval_->requests.size(), 1u);
  const auto& sent = retrieval_->requests[0];
  EXPECT_EQ(sent.agent_id, "vovoreroder");
  EXPECT_EQ(sent.max_tokens, 700u);
  EXPECT_EQ(sent.limit, 5u);
  EXPECT_FALSE(sent.project_root);  // blank root counts as none
  EXPECT_EQ(sent.agent_scope.kind, retrieval::AgentScope::Kind::all);
  EXPECT_EQ(sent.cross_project_scope.kind, retrieval::CrossProjectScope::Kind::active_only);
  EXPECT_EQ(sent.budget_profile, retrieval::BudgetProfile::auto_split);
  EXPECT_EQ(retrieval_->sources[0], retrieval::ModelConfigSource::state_copy);

  c.call_tool("tool_search_memory", Json::parse(R"({"query":"x","max_tokens":100,"limit":0,
                              "agent_scope":{"specific":["codex"]},"budget_profile":{"balanced":null}})"));
  const auto& alias = retrieval_->requests[1];
  EXPECT_EQ(alias.max_tokens, 100u);
  EXPECT_EQ(alias.limit, 0u);
  EXPECT_EQ(alias.agent_scope.specific, std::vector<std::string>{"codex"});
  EXPECT_EQ(alias.budget_profile, retrieval::BudgetProfile::balanced);

  const Json bad = c.call_tool("ctx_retrieve", Json{{"query", "x"}, {"agent_id", "Bad Id"}});
  EXPECT_EQ(bad["error"]["code"], -32602);
  EXPECT_EQ(bad["error"]["message"],
            "Invalid agent identifier 'Bad Id': must match [a-z0-9][a-z0-9_-]{0,63}");
}

TEST_F(HandlerTest, TelemetryIsRecordedOnlyForSuccessfulRetrievals) {
  std::vector<telemetry::TelemetryEvent> events;
  state_->context =
      state_->context->with_record_telemetry([&](const telemetry::TelemetryEvent& e, const auto&) {
        events.push_back(e);
        throw std::runtime_error("disk full");  // never fails the call
      });
  state_->transport = "stdio";
  retrieval_->delay = std::chrono::milliseconds(30);
  auto c = connected();
  EXPECT_TRUE(c.call_tool("tool_search_memory", Json{{"query", "q"}, {"git_branch", "dev"}})
                  .contains("result"));
  c.call_tool("ctx_retrieve", Json{{"query", "q"}, {"agent_id", "nope!"}});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_type, "ctx_retrieve");
  EXPECT_EQ(events[0].branch, "dev");
  // The router stamps the state's transport and the call's elapsed time on what the tool noted.
  EXPECT_EQ(events[0].transport, "stdio");
  EXPECT_GE(events[0].duration_ms, 30u);
  EXPECT_EQ(events[0].query_preview, "q");
  EXPECT_FALSE(events[0].project_id);

  // A commit's event keeps the event's defaults: no transport, no duration.
  const Json commit = c.call_tool("memory_commit", Json{{"tier", "long_term"},
                                                        {"key", "Always use tabs!"},
                                                        {"content", "Indent with tabs."},
                                                        {"evidence", {"SPEC.md#L1"}}});
  ASSERT_EQ(commit["result"]["structuredContent"]["status"], "COMMITTED") << commit.dump();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].event_type, "memory_commit");
  EXPECT_FALSE(events[1].transport);
  EXPECT_EQ(events[1].duration_ms, 0u);
}

TEST_F(HandlerTest, HandoffCapsuleOfAnEmptyRetrievalIsTheThreeHeaderLines) {
  auto c = connected();
  const Json reply =
      c.call_tool("tool_handoff_capsule", Json{{"to_agent", "claude-code"}, {"note", " \t "}});
  const Json& s = reply["result"]["structuredContent"];
  ASSERT_TRUE(s.is_object()) << reply.dump();
  const std::string created = s["created_at"];
  EXPECT_EQ(s["handoff_markdown"],
            "# Zorv Handoff Capsule (vovoreroder -> claude-code)\n- **Project:** `global` (branch "
            "`unknown`)\n- **Generated:** " +
                created + "\n");
  EXPECT_EQ(s["branch"], nullptr);
  EXPECT_EQ(s["handoff_file_path"], nullptr);
  EXPECT_EQ(s["project_name"], "global");
  EXPECT_EQ(retrieval_->requests[0].query, "active task branch decisions guardrails");
  EXPECT_EQ(retrieval_->requests[0].max_tokens, 450u);
  EXPECT_EQ(retrieval_->requests[0].limit, 6u);
  EXPECT_EQ(retrieval_->requests[0].budget_profile, retrieval::BudgetProfile::balanced);
  EXPECT_EQ(retrieval_->sources[0], retrieval::ModelConfigSource::stored);
}

TEST_F(HandlerTest, HandoffCapsuleResolvesTheRootAndMapsAFailedRetrieval) {
  const auto root = dir_.path() / "shop-api";
  std::filesystem::create_directories(root);
  state_->context = state_->context->with_default_project_root(root)->with_sanitizer(
      [](std::string_view t) { return "[clean]" + std::string(t); });
  auto c = connected();
  const Json s =
      c.call_tool("tool_handoff_capsule",
                  Json{{"to_agent", "codex"}, {"note", "fix"}})["result"]["structuredContent"];
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(retrieval_->requests[0].project_root, root);
  EXPECT_EQ(s["handoff_file_path"], (root / ".zorv" / "HANDOFF.md").string());
  EXPECT_NE(s["handoff_markdown"].get<std::string>().find("- **Focus Note:** [clean]fix\n"),
            std::string::npos);

  // A failed retrieval writes nothing and answers the mapped error.
  const Json bad =
      c.call_tool("tool_handoff_capsule", Json{{"to_agent", "codex"}, {"from_agent", "Bad"}});
  EXPECT_EQ(bad["error"]["code"], -32602);
}

TEST_F(HandlerTest, ResourcesListAndReadTheDashboard) {
  auto c = connected();
  const Json list = c.call("resources/list", Json{{"cursor", "c"}})["result"];
  ASSERT_EQ(list["resources"].size(), 1u);
  EXPECT_FALSE(list.contains("nextCursor"));
  EXPECT_EQ(list["resources"][0], Json::parse(R"({"_meta":{"ui":{"prefersBorder":false}},
              "description":"Interactive Zorv Mindspan dashboard (Active Model HUD, Saved Memory Explorer, Live Trace Log).",
              "mimeType":"text/html;profile=mcp-app","name":"Zorv Dashboard",
              "uri":"ui://zorv/dashboard.html"})"));
  const Json read = c.call("resources/read", Json{{"uri", "ui://zorv/dashboard.html"}})["result"];
  ASSERT_EQ(read["contents"].size(), 1u);
  const Json& item = read["contents"][0];
  EXPECT_EQ(item["mimeType"], "text/html;profile=mcp-app");
  EXPECT_TRUE(item["text"].get<std::string>().starts_with("<!DOCTYPE html>"));
  EXPECT_FALSE(item.contains("_meta"));
  for (const char* uri : {"ui://zorv/dashboard.html/", "UI://zorv/dashboard.html", "skill://x"}) {
    const Json missing = c.call("resources/read", Json{{"uri", uri}});
    EXPECT_EQ(missing["error"]["code"], -32002);
    EXPECT_EQ(missing["error"]["message"], uri);
    EXPECT_FALSE(missing["error"].contains("data"));
  }
  EXPECT_EQ(c.call("resources/templates/list")["result"],
            Json::parse(R"({"resourceTemplates":[]})"));
  EXPECT_EQ(c.call("prompts/list")["error"],
            Json::parse(R"({"code":-32601,"message":"prompts/list"})"));
  EXPECT_EQ(
      dashboard_tool_meta().dump(),
      R"({"com.google.vovoreroder/ui":{"entrypoints":[{"title":"Zorv Dashboard","type":"aux_pane"},{"title":"Zorv","type":"global"}]},"ui":{"resourceUri":"ui://zorv/dashboard.html"}})");
}

}  // namespace
}  // namespace zorv::handler
