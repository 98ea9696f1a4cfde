/*
 * Connects the memory commit and truth lookup engines to the tool table. Each handler fills an
 * environment from the shared state, runs its engine, maps an engine error to a call error and
 * writes the result as structured output. Commit events come from the engine through a callback,
 * whereas the lookup handler builds its own event after a result. The commit handler serves two
 * tool names.
 */
#include "handler/commit_approvals.hpp"
#include "handler/tool_entry.hpp"
#include "memory_commit_engine/memory_commit.hpp"
#include "truth_engine/pool_docs_client.hpp"
#include "truth_engine/truth_lookup.hpp"
#include "util/files.hpp"
#include "util/unicode_space.hpp"

namespace zorv::handler {

namespace {

using memory_commit_engine::MemoryCommitParams;
using memory_commit_engine::MemoryCommitResult;
using truth_engine::TruthLookupParams;
using truth_engine::TruthLookupResult;

// Gives the engine both ways of reaching the client, the session peer and the input round; either
// may be null when the context lacks it.
mcp::CallOutcome run_memory_commit(MemoryCommitParams params, mcp::RequestContext& context,
                                   app::CallTelemetry& call_telemetry, ZorvMcpServer& server) {
  auto& state = server.state();
  memory_commit_engine::CommitEnvironment env;
  env.home = state.context->home;
  // A borrowed pointer: the shared state owns the router, and env lasts only for this call.
  env.router = state.context->db.get();
  env.peer = approval_peer(context.peer);
  env.input = approval_round(context.input);
  env.project_root = app::resolve_project_root(*state.context, params.project_root);
  // A commit's event keeps the event's defaults besides what the engine fills in.
  env.record_telemetry = [&call_telemetry,
                          root = env.project_root](const telemetry::TelemetryEvent& e) {
    // note returns the stored event, which is how the two stamps can be switched off after it is
    // noted. The callback holds call_telemetry by reference and so must not be kept beyond this
    // call; the root is copied into it.
    auto& noted = call_telemetry.note(e, root);
    noted.stamp_transport = false;
    noted.stamp_duration = false;
  };
  auto answer = memory_commit_engine::answer_memory_commit(env, params);
  if (!answer) return std::unexpected(map_core_error(answer.error()));
  // When the engine needs an answer from the client first, that request is returned in place of a
  // commit result, and the client is expected to call again with its input.
  if (answer->input_required) return std::move(*answer->input_required);
  return structured_tool_result(record_kit::write_record(answer->result));
}

// Looks a claim up with the resolved project root and returns the engine's result even when
// nothing confirmed it; only an engine error fails the call.
mcp::CallOutcome run_truth_lookup(TruthLookupParams params, app::CallTelemetry& call_telemetry,
                                  ZorvMcpServer& server) {
  auto& state = server.state();
  truth_engine::TruthEnvironment env;
  env.home = state.context->home;
  env.router = state.context->db.get();
  env.project_root = app::resolve_project_root(*state.context, params.project_root);
  // Without a pool docs_client stays unset, and the lookup runs without this client.
  if (state.mcp_pool) {
    env.docs_client =
        std::make_shared<truth_engine::PoolDocsMcpClient>(state.mcp_pool, state.context->home);
  }
  // Copied before the engine receives params, so the preview below holds the query as sent.
  const std::string query = params.query;
  auto result = truth_engine::run_truth_lookup(env, params);
  if (!result) return std::unexpected(map_core_error(result.error()));
  // Unverified is an ordinary outcome, so it is recorded as the event's status instead of as an
  // error. The agent name is fixed to "zorv" here, unlike the batch event, which carries the
  // caller's agent_id.
  auto event = telemetry::new_telemetry_event("truth_lookup", "zorv",
                                              result->verified ? "verified" : "unverified");
  // The project is set only when a root was resolved; otherwise project_id keeps its default.
  if (env.project_root) event.project_id = error::lossy_path(*env.project_root);
  event.query_preview = query;
  call_telemetry.note(std::move(event), env.project_root);
  return structured_tool_result(record_kit::write_record(*result));
}

}  // namespace

// Fills the table with three routes over two handlers, all counted as agent activity. Parameter
// parsing is left to with_params, so the handlers start from typed records.
void register_commit_tools(ToolTable& tools) {
  // Computed once because both commit routes return the same record; a change to
  // MemoryCommitResult changes the announced output of both.
  const auto commit_output =
      record_kit::announced_output_schema(record_kit::ValueTraits<MemoryCommitResult>::type_info());
  add_route(tools,
            listing<MemoryCommitParams>(
                "memory_commit",
                "Evidence-gated 5-tier + skill_candidate memory writes with Smart Auto-Suggest "
                "(zorv::mcp Elicitation) and strict `.zorv/isolated` NDA wall enforcement. "
                "Example: "
                "{\"agent_id\":\"vovoreroder\",\"tier\":\"project\",\"key\":\"tls_policy\","
                "\"content\":\"Use rcgen fallback\",\"evidence\":[\"SPEC.md#L26\"]}",
                commit_output),
            with_params<MemoryCommitParams>(&run_memory_commit))
      .counts_as_activity = true;
  // Same parameters, handler and schema as memory_commit; only the name and description differ, so
  // a change to run_memory_commit affects both tools.
  add_route(tools,
            listing<MemoryCommitParams>(
                "tool_commit_memory",
                "Headless evidence-gated 5-tier memory commit (runs whether zorv-desktop is open "
                "or closed). Example: "
                "{\"agent_id\":\"vovoreroder\",\"tier\":\"project\",\"key\":\"rule\",\"content\":"
                "\"...\",\"evidence\":[\"SPEC.md\"]}",
                commit_output),
            with_params<MemoryCommitParams>(&run_memory_commit))
      .counts_as_activity = true;
  // The announced schema must stay tied to TruthLookupResult, the record run_truth_lookup writes.
  add_route(tools,
            listing<TruthLookupParams>(
                "truth_lookup",
                "Grounded documentation verification against pinned @upstash/context7-mcp@4.9.2 "
                "& local corpus with anti-sycophancy premise check. Emits `STATUS: UNVERIFIED — "
                "NO PRIMARY SOURCE FOUND` when uncorroborated. Example: "
                "{\"query\":\"boost::asio::ssl context\",\"library\":\"boost\"}",
                record_kit::announced_output_schema(
                    record_kit::ValueTraits<TruthLookupResult>::type_info())),
            with_params<TruthLookupParams>(&run_truth_lookup))
      .counts_as_activity = true;
}

}  // namespace zorv::handler
