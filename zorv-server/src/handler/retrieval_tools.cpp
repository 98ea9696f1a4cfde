/*
 * Registers two names for one context retrieval and a third tool that builds a handoff capsule.
 * Decoded arguments reach run_ctx_retrieve or run_handoff, which map a core error to an MCP error
 * and write a success as a structured result. Both paths resolve the project root against the
 * state's context before the work starts, and a successful retrieval also notes a telemetry event.
 */
#include "handler/retrieval_tools.hpp"

#include "core/ids.hpp"
#include "handler/tool_entry.hpp"
#include "retrieval/handoff.hpp"

namespace zorv::handler {

struct ToolHandoffCapsuleParams {
  std::string from_agent;
  std::string to_agent;
  std::optional<std::string> project_root;
  std::optional<std::string> note;
};

}  // namespace zorv::handler

namespace zorv::record_kit {

// The default sender is set here, since the struct gives from_agent no initial value of its own.
// With {"to_agent":"codex"}, from_agent becomes kBuiltInAgentId while project_root and note stay
// empty.
ZORV_RECORD(
    handler::ToolHandoffCapsuleParams, "ToolHandoffCapsuleParams",
    defaulted("from_agent", &R::from_agent, std::string(core::kBuiltInAgentId),
              "Source agent identifier (e.g., \"vovoreroder\")."),
    required("to_agent", &R::to_agent,
             "Destination agent identifier (e.g., \"claude-code\", \"codex\", or custom agent "
             "ID)."),
    path_field(optional("project_root", &R::project_root,
                        "Optional workspace root path to write `.zorv/HANDOFF.md`.")),
    optional("note", &R::note, "Optional handoff focus note."));

}  // namespace zorv::record_kit

namespace zorv::handler {

namespace {

mcp::CallOutcome run_ctx_retrieve(retrieval::CtxRetrieveRequest request,
                                  mcp::RequestContext& context, app::CallTelemetry& call_telemetry,
                                  ZorvMcpServer& server) {
  // The request can be moved because nothing below reads it; ctx_retrieve takes it by value and
  // changes its own copy.
  auto result = ctx_retrieve(server.state(), std::move(request), call_telemetry);
  if (!result) return std::unexpected(map_core_error(result.error()));
  return structured_tool_result(record_kit::write_record(*result), context);
}

mcp::CallOutcome run_handoff(ToolHandoffCapsuleParams params, ZorvMcpServer& server) {
  auto& state = server.state();
  const auto root = app::resolve_project_root(*state.context, params.project_root);
  auto capsule = retrieval::build_handoff_capsule(
      app::handoff_services(*state.context), params.from_agent, params.to_agent, root, params.note);
  if (!capsule) return std::unexpected(map_core_error(capsule.error()));
  return structured_tool_result(record_kit::write_record(*capsule));
}

}  // namespace

Result<retrieval::CtxRetrieveResult> ctx_retrieve(McpState& state,
                                                  retrieval::CtxRetrieveRequest request,
                                                  app::CallTelemetry& call_telemetry) {
  // Overwriting the field makes the pipeline and the telemetry below use the same resolved root.
  request.project_root = app::resolve_project_root(*state.context, request.project_root);
  auto result =
      state.context->retrieval->retrieve_context(request, retrieval::ModelConfigSource::state_copy);
  // Leaving here on failure means that a failed retrieval notes no event.
  if (!result) return result;
  // The event name is fixed, so a call made as tool_search_memory is also recorded as
  // "ctx_retrieve".
  auto event = telemetry::new_telemetry_event("ctx_retrieve", request.agent_id, result->status);
  if (request.project_root) event.project_id = error::lossy_path(*request.project_root);
  event.branch = request.git_branch;
  event.query_preview = request.query;
  event.tokens_out = result->approx_tokens;
  call_telemetry.note(std::move(event), request.project_root);
  return result;
}

// Both retrieval routes share one handler, parameter type and output schema, so a change to any of
// these affects both names. Their differences lie in the listing text.
void register_retrieval_tools(ToolTable& tools) {
  const auto ctx_output = record_kit::announced_output_schema(
      record_kit::ValueTraits<retrieval::CtxRetrieveResult>::type_info());
  auto& ctx = add_route(
      tools,
      listing<retrieval::CtxRetrieveRequest>(
          "ctx_retrieve",
          "Federated context recall, Turn-1 capsule & Git delta, Bi-Temporal PPR, and AST "
          "IMPACT_RADIUS honoring `.zorv/isolated` NDA walls (<= 700 tokens). Example: "
          "{\"query\":\"auth middleware\",\"agent_id\":\"claude-code\"}",
          ctx_output),
      with_params<retrieval::CtxRetrieveRequest>(&run_ctx_retrieve));
  // Flags are set through the reference add_route returns, and each reference is last used before
  // the next route is added.
  ctx.counts_as_activity = true;
  ctx.never_talks_to_client = true;
  auto& search = add_route(
      tools,
      listing<retrieval::CtxRetrieveRequest>(
          "tool_search_memory",
          "Headless FTS5/Vector RAG + bi-temporal PPR memory search (alias for ctx_retrieve; runs "
          "whether zorv-desktop is open or closed). Example: "
          "{\"query\":\"tls config\",\"agent_id\":\"vovoreroder\"}",
          ctx_output),
      with_params<retrieval::CtxRetrieveRequest>(&run_ctx_retrieve));
  search.counts_as_activity = true;
  search.never_talks_to_client = true;
  auto& handoff = add_route(
      tools,
      listing<ToolHandoffCapsuleParams>(
          "tool_handoff_capsule",
          "Builds a compact <350-token Cross-Agent Handoff Capsule (`.zorv/HANDOFF.md`) so "
          "switching from Vovoreroder to Claude Code, Codex, or a Custom Agent continues with zero "
          "lost context.",
          record_kit::free_json_output_schema()),
      with_params<ToolHandoffCapsuleParams>(&run_handoff));
  // Unlike the two retrieval routes, this one leaves never_talks_to_client as add_route set it.
  handoff.counts_as_activity = true;
}

}  // namespace zorv::handler
