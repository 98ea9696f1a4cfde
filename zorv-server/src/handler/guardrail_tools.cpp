#include "handler/guardrail_tools.hpp"

#include "guardrails/branch_policy.hpp"
#include "handler/guardrail_records.hpp"
#include "handler/tool_entry.hpp"

namespace zorv::handler {

namespace {

guardrails::LoopCheckpointRequest loop_request(LoopCheckpointParams p) {
  guardrails::LoopCheckpointRequest r;
  r.agent_id = std::move(p.agent_id);
  r.project_root = std::filesystem::path(std::move(p.project_root));
  r.git_branch = std::move(p.git_branch);
  r.kind = guardrails::parse_branch_intent(p.kind);
  r.existing_branches = std::move(p.existing_branches);
  r.capsule_md = std::move(p.capsule_md);
  r.stage_idx = p.stage_idx;
  r.head_sha = std::move(p.head_sha);
  r.action = p.action;
  r.create_branch = p.create_branch;
  r.requested_intent = guardrails::parse_branch_intent(p.requested_intent);
  if (p.test_summary && !p.test_summary->is_null()) r.test_summary_json = p.test_summary->dump();
  r.failure_reason = std::move(p.failure_reason);
  r.rollback_sha = std::move(p.rollback_sha);
  r.stage_passed = p.stage_passed;
  return r;
}

guardrails::GuardrailVerifyRequest verify_request(GuardrailVerifyParams p) {
  guardrails::GuardrailVerifyRequest r;
  r.agent_id = std::move(p.agent_id);
  r.project_root = std::filesystem::path(std::move(p.project_root));
  r.git_branch = std::move(p.git_branch);
  r.modified_paths = std::move(p.modified_paths);
  r.command_argv = std::move(p.command_argv);
  r.execute_command = p.execute_command;
  r.allowed_scope_prefixes = std::move(p.allowed_scope_prefixes);
  r.contract_paths = std::move(p.contract_paths);
  r.current_test_summary = std::move(p.current_test_summary);
  r.diff_text = std::move(p.diff_text);
  r.require_characterization_tests = p.require_characterization_tests;
  r.allow_test_mutation = p.allow_test_mutation;
  return r;
}

// Both tools run git and the check command synchronously on the MCP worker that took the call;
// the worker pool is sized for calls that block.
mcp::CallOutcome run_loop_checkpoint_tool(LoopCheckpointParams params, ZorvMcpServer& server) {
  auto& state = server.state();
  if (state.record_activity) state.record_activity();
  auto result =
      guardrails::run_loop_checkpoint(state.home, *state.db, loop_request(std::move(params)));
  if (!result) return std::unexpected(map_core_error(result.error()));
  return structured_tool_result(write_record(*result));
}

mcp::CallOutcome run_guardrail_verify_tool(GuardrailVerifyParams params, ZorvMcpServer& server) {
  auto& state = server.state();
  if (state.record_activity) state.record_activity();
  auto result =
      guardrails::run_guardrail_verify(state.home, *state.db, verify_request(std::move(params)));
  if (!result) return std::unexpected(map_core_error(result.error()));
  return structured_tool_result(write_record(*result));
}

}  // namespace

void register_guardrail_tools(std::map<std::string, ToolRoute>& tools) {
  add_route(
      tools,
      listing<LoopCheckpointParams>(
          "loop_checkpoint",
          "Per-repo branch routing, protected-branch blocking, paused-branch handoff, baseline "
          "snapshots, stage rollover, and 3-strike atomic Git rollback. Example: "
          "{\"project_root\":\".\",\"git_branch\":\"feature/f-1\",\"capsule_md\":\"M3 "
          "active\",\"action\":\"checkpoint\"}",
          announced_output_schema(ValueTraits<guardrails::LoopCheckpointResult>::type_info())),
      with_params<LoopCheckpointParams>(&run_loop_checkpoint_tool));
  add_route(
      tools,
      listing<GuardrailVerifyParams>(
          "guardrail_verify",
          "Validates branch regex, scope lock, pass-to-fail regression gate, anti-cheat diff "
          "checks, characterization tests, canonicalized protected-path containment, secret/PII "
          "scan, and argv-only command allowlist. Example: "
          "{\"project_root\":\".\",\"git_branch\":\"feature/f-1\",\"command_argv\":[\"git\","
          "\"status\"]}",
          announced_output_schema(ValueTraits<guardrails::GuardrailVerifyResult>::type_info())),
      with_params<GuardrailVerifyParams>(&run_guardrail_verify_tool));
}

}  // namespace zorv::handler
