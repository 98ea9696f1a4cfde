/*
 * Collects JSON from the server, writes it to a temporary file and hands that file to a Node
 * script, whose exit status is the verdict and whose output becomes the failure message. One test
 * gathers the announced tool list and the structured results of live tool calls. The other gathers
 * approval forms without starting a service. The tool calls run first against a canned retrieval
 * service and then once against the real pipeline, which is swapped back into the shared state.
 * Both tests depend on an installed ajv package and end early without it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "handler/mcp_state.hpp"
#include "handler/tool_router.hpp"
#include "mcp_batch_engine/batch_records.hpp"
#include "mcp_test_support.hpp"
#include "memory_commit_engine/memory_commit.hpp"
#include "util/files.hpp"

namespace zorv::handler {
namespace {

// Ignores the request and returns one fixed answer with its lists filled. An empty list would
// satisfy any item schema, so each list set here holds at least one element for the validator to
// look into.
class RichRetrieval final : public retrieval::RetrievalService {
 public:
  Result<retrieval::CtxRetrieveResult> retrieve_context(const retrieval::CtxRetrieveRequest&,
                                                        retrieval::ModelConfigSource) override {
    retrieval::CtxRetrieveResult r;
    r.status = "STATUS: AMBIGUOUS — TRUTH_LOOKUP RECOMMENDED";
    r.crag_band = retrieval::CragBand::ambiguous;
    r.active_branch = "main";
    // Optional members are left unset in some records and given in others, so the schema has to
    // accept an absent value as well as a present one. The initialisers here are positional: a
    // change in the order of a struct's members has to be repeated in these lines.
    r.git_delta = retrieval::GitDelta{"main", "abc", std::nullopt, true, "1 file changed"};
    r.hits.push_back(retrieval::CtxHit{"c", "p", 12, "a.md", "k", "codex", "proj", "shared",
                                       "project", 0.5, 1.0, 0.0, false, "s"});
    r.ppr_related.push_back(retrieval::PprRelatedSummary{"n", "k", "l", 0.25});
    r.impact_radius.push_back(retrieval::ImpactNode{"i", "l", "function", 1, std::nullopt});
    r.matched_skills.push_back(
        retrieval::SkillIndexMatch{"codex", "s", "/p", true, std::nullopt, ""});
    r.matched_mcps.push_back(retrieval::McpIndexMatch{"codex", "srv", "stdio", false});
    r.skill_gate = retrieval::SkillGateProposal{
        true, "ask", {retrieval::SkillGateOption{"s", "/p", "why", 0.9}}};
    r.matched_projects.push_back(
        retrieval::ProjectFtsHit{"id", "name", "/r", "cpp", "main", "sum"});
    retrieval::ImprovementSuggestion suggestion;
    suggestion.kind = retrieval::SuggestionKind::git_hygiene;
    // The payload is free-form JSON. Its array mixes a number and a string, so a schema that fixed
    // one element type would reject it.
    suggestion.payload = Json{{"any", Json::array({1, "x"})}};
    suggestion.confidence_pct = 91;
    r.pending_suggestions.push_back(suggestion);
    r.do_not_rules = {"never"};
    r.brief_markdown = "b";
    r.approx_tokens = 10;
    return r;
  }
};

// Every announced schema must be a valid draft 2020-12 schema for a real validator, and every
// tool result must satisfy its tool's output schema.
TEST(SchemaValidation, AnnouncedSchemasAndResultsPassAjv) {
  const std::filesystem::path checker = ZORV_SCHEMA_CHECK_DIR;
  // Only the package folder is looked for. If the node program itself cannot be run, that shows up
  // at the end as a non-zero status.
  if (!std::filesystem::exists(checker / "node_modules" / "ajv")) {
    // CI installs the validator first, so there a missing one is a broken set-up, not a skip.
    if (std::getenv("CI") != nullptr) FAIL() << "the pinned validator is not installed";
    GTEST_SKIP() << "run scripts/install_schema_check.sh to install the pinned validator";
  }
  // Declared before the state, service and client that work under this directory, so it is
  // destroyed after them.
  testing::TempDir dir;
  auto state = *build_mcp_state(dir.path() / "home", std::nullopt);
  // Kept before the next lines replace it, because the last call of the test needs the real
  // pipeline again. The service's factory captures the same state pointer, so both swaps are made
  // on the object that the router was given.
  const auto pipeline = state->context->retrieval;
  ASSERT_TRUE(pipeline) << "the real retrieval pipeline is wired in";
  state->context = state->context->with_retrieval(std::make_shared<RichRetrieval>());
  auto service = mcp::StreamableHttpService::create([state] { return tool_router(state); });
  testing::Client client(service);
  client.initialize();

  // The checker's input has two members: "tools", the announced list as a client receives it, and
  // "results", which maps a tool's name to an array of its structured results.
  Json input{{"tools", client.call("tools/list")["result"]["tools"]}, {"results", Json::object()}};
  // A tool missing from the listing would otherwise go unchecked without notice, so the count has
  // to match the known tools before anything is called.
  ASSERT_EQ(input["tools"].size(), known_tools().size());
  const auto project = dir.path() / "proj";
  std::filesystem::create_directories(project);
  ASSERT_TRUE(util::write_file_atomic(dir.path() / "shot.png", "not really a png"));
  // Two model folders: one with embedding dimensions, one incomplete (dimensions null).
  const auto models = dir.path() / "home" / "models";
  // The folder under "rerank" stays empty, while the one under "embed" gets a config and a model
  // file below.
  std::filesystem::create_directories(models / "embed" / "a");
  std::filesystem::create_directories(models / "rerank" / "b");
  ASSERT_TRUE(util::write_file_atomic(models / "embed" / "a" / "config.json", R"({"dim":8})"));
  ASSERT_TRUE(util::write_file_atomic(models / "embed" / "a" / "m.gguf", "x"));
  // Calls run in this order against one state, so earlier entries can affect later ones. A tool is
  // listed several times where different arguments may give differently shaped results: mcp_batch,
  // for example, appears once for each of four modes.
  const std::pair<std::string, Json> calls[] = {
      {"ctx_retrieve", Json{{"query", "q"}}},
      {"tool_search_memory", Json{{"query", "q"}}},
      {"tool_handoff_capsule", Json{{"to_agent", "codex"}, {"project_root", project.string()}}},
      {"tool_handoff_capsule", Json{{"to_agent", "codex"}}},
      {"tool_get_config", Json::object()},
      {"tool_list_projects", Json::object()},
      {"tool_self_diagnose", Json::object()},
      {"tool_audit_harnesses", Json{{"user_home", (dir.path() / "user").string()}}},
      {"tool_get_install_prompt", Json{{"mode", "visual"}}},
      {"tool_inspect_mcp_logs", Json{{"level", "all"}}},
      // A home that is not the default one: only the preferences change.
      {"tool_set_startup_config", Json{{"enabled", false}}},
      {"memory_commit", Json{{"tier", "long_term"}, {"key", "k"}, {"content", "c"}}},
      {"memory_commit",
       Json{{"tier", "short_term"}, {"key", "k"}, {"content", "c"}, {"evidence", {"e"}}}},
      {"tool_commit_memory",
       Json{{"tier", "auto"}, {"key", "k2"}, {"content", "c"}, {"auto_suggest", true}}},
      {"truth_lookup", Json{{"query", "q"}, {"library", "lib"}}},
      {"tool_compress_context", Json{{"text", "a\nb"}}},
      {"tool_digest_media", Json{{"file_path", (dir.path() / "shot.png").string()}}},
      {"tool_get_model_status", Json::object()},
      {"tool_list_installed_models", Json::object()},
      {"tool_switch_model", Json{{"action", "unload"}}},
      {"loop_checkpoint", Json{{"project_root", project.string()}, {"git_branch", "main"}}},
      {"loop_checkpoint", Json{{"project_root", project.string()},
                               {"git_branch", "feature/f-1"},
                               {"action", "baseline"},
                               {"head_sha", "abc"}}},
      {"guardrail_verify", Json{{"project_root", project.string()},
                                {"git_branch", "feature/f-1"},
                                {"command_argv", {"git", "status"}},
                                {"execute_command", true}}},
      {"mcp_batch", Json{{"mode", "discover"}}},
      {"mcp_batch", Json{{"mode", "search"}, {"query", "x"}}},
      {"mcp_batch", Json{{"mode", "execute"}}},
      {"mcp_batch", Json{{"mode", "code_mode"},
                         {"script", "return {a = input, b = {1, 2}}"},
                         {"input", Json{{"x", 1}}}}},
      {"tool_plan_mcp_chain", Json{{"goal", "fix the ui layout"}, {"extra_servers", {"stitch"}}}},
      {"tool_plan_mcp_chain", Json{{"goal", ""}}},
      {"tool_list_skills", Json{{"query", "deploy"}}},
      {"tool_sync_skills_repo", Json::object()},
      {"tool_git_optimize_memory", Json::object()},
      {"tool_learn_from_failures", Json::object()},
      {"tool_suggest_improvements",
       Json{{"propose_kind", "workflow"}, {"title", "Schema flow"}, {"query", "schema"}}},
      {"tool_apply_suggestion", Json{{"id", "none"}, {"dismiss", true}}},
      {"tool_apply_suggestion", Json{{"id", "none"}, {"snooze_days", 3}}},
      {"tool_evolve_memory", Json::object()},
      {"tool_list_persisted_memories", Json{{"agent_id", "shared"}}},
      {"tool_delete_memory_doc", Json{{"doc_path", "chat://codex/none"}}},
      {"tool_clean_noise", Json::object()},
      // Without a peer address the window tools refuse; the refusals are records all the same.
      {"ui_get_state", Json::object()},
      {"tool_launch_desktop", Json::object()},
      {"tool_probe_ui_bridge", Json::object()},
  };
  for (const auto& [tool, args] : calls) {
    // A protocol-level error carries no "result" member, so it stops the test here with the whole
    // reply as the message.
    const Json reply = client.call_tool(tool, args);
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    // The first access by a new name creates a null, which push_back turns into an array. After
    // the loop mcp_batch therefore holds four results and ctx_retrieve one; the real pipeline's
    // answer then makes two.
    input["results"][tool].push_back(reply["result"]["structuredContent"]);
  }
  // The pipeline's own answer on a fresh home must satisfy the same schema.
  state->context = state->context->with_retrieval(pipeline);
  const Json real = client.call_tool("ctx_retrieve", Json{{"query", "auth middleware"}});
  ASSERT_TRUE(real.contains("result")) << real.dump();
  input["results"]["ctx_retrieve"].push_back(real["result"]["structuredContent"]);
  const auto in_file = dir.path() / "check.json";
  const auto out_file = dir.path() / "check.out";
  ASSERT_TRUE(util::write_file_atomic(in_file, input.dump()));
  // The quotes keep paths with spaces whole. The redirection to the file comes before 2>&1, so
  // error output lands in the same file as normal output.
  const std::string command = "node \"" + (checker / "validate.mjs").string() + "\" \"" +
                              in_file.string() + "\" > \"" + out_file.string() + "\" 2>&1";
  // Blocks until the script has ended, so its output file is complete when the failure message
  // reads it.
  const int status = std::system(command.c_str());
  EXPECT_EQ(status, 0) << util::read_file(out_file).value_or("");
}

// Clients parse an elicitation's form strictly: every approval form the server asks with holds
// only the members the protocol's form schema defines, in each revision that has forms.
TEST(SchemaValidation, ApprovalFormsHoldOnlyTheProtocolsMembers) {
  const std::filesystem::path checker = ZORV_SCHEMA_CHECK_DIR;
  if (!std::filesystem::exists(checker / "node_modules" / "ajv")) {
    if (std::getenv("CI") != nullptr) FAIL() << "the pinned validator is not installed";
    GTEST_SKIP() << "run scripts/install_schema_check.sh to install the pinned validator";
  }
  // The text beside each form only labels its entries, so that a complaint from the script can be
  // traced to the form it concerns.
  const std::pair<const char*, Json> forms[] = {
      {"memory approval", memory_commit_engine::memory_suggestion_approval_form()},
      {"destructive approval", mcp_batch_engine::destructive_approval_form()},
  };
  // Ends up with four entries: two forms, each wrapped in two kinds of request parameters.
  Json input = Json::array();
  for (const auto& [what, form] : forms) {
    // As asked in the call, and as asked in an "input_required" round.
    input.push_back(Json{{"params", {{"message", "Approve?"}, {"requestedSchema", form}}},
                         {"where", std::string(what) + " in the call"}});
    // Differs from the entry above by the "mode" member as well as the label, so the same form is
    // checked under both parameter shapes.
    input.push_back(
        Json{{"params", {{"message", "Approve?"}, {"mode", "form"}, {"requestedSchema", form}}},
             {"where", std::string(what) + " in a round"}});
  }
  testing::TempDir dir;
  const auto in_file = dir.path() / "forms.json";
  const auto out_file = dir.path() / "forms.out";
  ASSERT_TRUE(util::write_file_atomic(in_file, input.dump()));
  const std::string command = "node \"" + (checker / "elicit_forms.mjs").string() + "\" \"" +
                              in_file.string() + "\" > \"" + out_file.string() + "\" 2>&1";
  // The script's output is read only for the message; an unreadable file gives an empty message
  // and does not change the verdict.
  EXPECT_EQ(std::system(command.c_str()), 0) << util::read_file(out_file).value_or("");
}

}  // namespace
}  // namespace zorv::handler
