/*
 * Offers two tools for working across several MCP servers: one runs a batch through the batch
 * engine, the other returns a plan for such a batch. Both handlers take parsed parameters, pass
 * them with parts of the shared state to an engine, and write the resulting record as structured
 * output. The batch handler also resolves the project root and notes a telemetry event once a
 * result is ready. register_batch_tools ties each handler to its name, its parameter record and
 * the output schema of the record it returns.
 */
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "handler/tool_entry.hpp"
#include "mcp_batch_engine/batch_engine.hpp"
#include "mcp_servers/mcp_combiner.hpp"
#include "record_kit/record.hpp"
#include "skills_engine/retrieval_skills.hpp"
#include "util/unicode_space.hpp"

// The records of `tool_plan_mcp_chain`: its parameters and the plan it returns, with the
// discovered servers and the stages inside it.

namespace zorv::handler {

// Only goal has to be sent. The initial value of include_health_check is repeated in the record
// description below, and the two must stay equal, or a plan built in code would differ from one
// parsed from a call.
struct ToolPlanMcpChainParams {
  std::string goal;
  bool include_health_check = true;
  std::vector<std::string> extra_servers;
};

}  // namespace zorv::handler

namespace zorv::record_kit {

// Maps the JSON names to the members; the quoted descriptions are part of the record and are kept
// apart from the handler, so a change in behaviour needs a change here too.
ZORV_RECORD(
    handler::ToolPlanMcpChainParams, "ToolPlanMcpChainParams",
    required("goal", &R::goal,
             "Target user goal or task to orchestrate across configured MCP servers."),
    defaulted("include_health_check", &R::include_health_check, true,
              "Run quick auth/binary health checks and generate fallbacks (default: true)."),
    defaulted("extra_servers", &R::extra_servers, std::vector<std::string>{},
              "Optional additional server names available in the caller host."));

}  // namespace zorv::record_kit

namespace zorv::handler {

namespace {

using mcp_batch_engine::McpBatchParams;
using mcp_batch_engine::McpBatchResult;

mcp::CallOutcome run_mcp_batch_tool(McpBatchParams params, mcp::RequestContext& context,
                                    app::CallTelemetry& call_telemetry, ZorvMcpServer& server) {
  auto& state = server.state();
  const auto root = app::resolve_project_root(*state.context, params.project_root);
  // The raw argument is cleared first so that the engine sees the resolved root or none. With a
  // default root of /work, a blank argument arrives as /work; with no default it arrives absent
  // instead of blank.
  params.project_root.reset();
  if (root) params.project_root = root->string();
  const std::string agent_id = params.agent_id;
  // Taken before the engine receives params, so the event shows what the caller sent. A query wins
  // over the mode: a call with only mode discover is previewed as "discover".
  const std::string preview = params.query ? *params.query : params.mode;
  mcp_batch_engine::BatchContext ctx{state.context->home, state.context->db, state.mcp_pool,
                                     context.peer, context.input};
  auto answer = mcp_batch_engine::answer_mcp_batch(ctx, params);
  if (!answer) return std::unexpected(map_core_error(answer.error()));
  // A call that still needs input from the client ends here, before any event is built; like the
  // error return above, it notes no "ok" event. The event below therefore stands for a finished
  // batch.
  if (answer->input_required) return std::move(*answer->input_required);
  const auto* result = &answer->result;
  auto event = telemetry::new_telemetry_event("mcp_batch", agent_id, "ok");
  if (root) event.project_id = error::lossy_path(*root);
  event.query_preview = preview;
  call_telemetry.note(std::move(event), root);
  return structured_tool_result(record_kit::write_record(*result));
}

// The plan is advisory: it reads the agents' configuration files and the skills repository,
// and contacts no server.
mcp::CallOutcome run_plan_mcp_chain_tool(ToolPlanMcpChainParams params, ZorvMcpServer& server) {
  auto& state = server.state();
  // The planner gets a bare pointer to this service, so the local owner has to live until the plan
  // is built.
  const auto skills = skills_engine::make_retrieval_skills_service();
  auto plan = mcp_servers::build_mcp_chain_plan(state.context->home, params.goal,
                                                params.include_health_check, params.extra_servers,
                                                skills.get());
  return structured_tool_result(record_kit::write_record(plan));
}

}  // namespace

// add_route returns the new route, which lets the activity flag be set in the same statement. Each
// announced schema comes from the type its handler passes to write_record, so changing a handler's
// result type means changing the schema type here as well.
void register_batch_tools(ToolTable& tools) {
  add_route(tools,
            listing<McpBatchParams>(
                "mcp_batch",
                "Multi-MCP discovery, search, DAG execution, and sandboxed Lua 5.4 code_mode with "
                "SHA-256 manifest drift blocking and approval gating. Example: "
                "{\"mode\":\"discover\",\"agent_id\":\"vovoreroder\"}",
                record_kit::announced_output_schema(
                    record_kit::ValueTraits<McpBatchResult>::type_info())),
            with_params<McpBatchParams>(&run_mcp_batch_tool))
      .counts_as_activity = true;
  add_route(tools,
            listing<ToolPlanMcpChainParams>(
                "tool_plan_mcp_chain",
                "Pre-Action Multi-MCP Combiner: inspects installed MCP servers across IDE configs, "
                "flags broken/unauthenticated MCPs with fallbacks, and returns a combined "
                "parallel/sequential `mcp_batch` DAG before calling tools.",
                record_kit::announced_output_schema(
                    record_kit::ValueTraits<mcp_servers::McpChainPlan>::type_info())),
            with_params<ToolPlanMcpChainParams>(&run_plan_mcp_chain_tool))
      .counts_as_activity = true;
}

}  // namespace zorv::handler
