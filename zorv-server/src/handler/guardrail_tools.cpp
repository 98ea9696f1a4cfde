/*
 * Exposes the loop checkpoint and guardrail verification engines as two MCP tools. Most of the
 * code describes records: which JSON keys a call may carry, their defaults, and the shape of the
 * results, all as specialisations the record kit looks up by type. A call is decoded through these
 * descriptions, passed to the engine with the home and database from the server state, and its
 * result is written back through the matching result record. The specialisations must come before
 * the registration at the end, which instantiates the templates that use them.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ids.hpp"
#include "guardrails/branch_policy.hpp"
#include "guardrails/guardrail_verify.hpp"
#include "guardrails/loop_checkpoint.hpp"
#include "guardrails/test_integrity.hpp"
#include "handler/tool_entry.hpp"
#include "record_kit/record.hpp"

// The parameter and result records of `loop_checkpoint` and `guardrail_verify`, described
// with the record kit.

namespace zorv::handler {

// The arguments of loop_checkpoint as they arrive, before loop_request turns them into the
// engine's request. A new parameter needs a change in three places: a member here, an entry in the
// record description, and a line in loop_request. Without the last one it would be accepted and
// then dropped.
struct LoopCheckpointParams {
  std::string agent_id;
  std::string project_root;
  std::string git_branch;
  std::optional<std::string> kind;
  std::vector<std::string> existing_branches;
  std::string capsule_md;
  std::int64_t stage_idx = 0;
  std::optional<std::string> head_sha;
  guardrails::LoopCheckpointAction action = guardrails::LoopCheckpointAction::Checkpoint;
  bool create_branch = false;
  std::optional<std::string> requested_intent;
  // Kept as free JSON, so its inner shape is not checked while the call is decoded.
  std::optional<Json> test_summary;
  std::optional<std::string> failure_reason;
  std::optional<std::string> rollback_sha;
  bool stage_passed = false;
};

}  // namespace zorv::handler

namespace zorv::record_kit {

// Lets the record kit read and write 32-bit integers by way of its 64-bit decoder, which reports
// values that are not acceptable integers before the range is looked at.
template <>
struct ValueTraits<std::int32_t> {
  static DecodeStatus decode(const Json& v, std::int32_t& out) {
    std::int64_t wide = 0;
    if (auto s = ValueTraits<std::int64_t>::decode(v, wide); !s) return s;
    // Both limits are themselves accepted: 2147483647 passes, while 2147483648 is rejected as an
    // invalid "i32". The test must come before the cast, which would otherwise turn the larger
    // number into a different value without notice. `out` is left untouched on failure.
    if (wide < std::numeric_limits<std::int32_t>::min() ||
        wide > std::numeric_limits<std::int32_t>::max()) {
      return invalid_value(v, "i32");
    }
    out = static_cast<std::int32_t>(wide);
    return {};
  }
  static Json write(std::int32_t v) { return v; }
  static const SchemaTypeInfo& type_info() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid. The same pattern is used by the other descriptions below.
    static const auto info = inline_type("int32", Json{{"format", "int32"}, {"type", "integer"}});
    return info;
  }
};

// Decoding and writing come from the shared enum base with the table kLoopCheckpointActionNames;
// only the schema is given here.
template <>
struct ValueTraits<guardrails::LoopCheckpointAction>
    : UnitEnumTraits<guardrails::LoopCheckpointAction, guardrails::kLoopCheckpointActionNames> {
  static const SchemaTypeInfo& type_info() {
    // These names are spelled out by hand, apart from the name table the base uses. A new action
    // has to be added to both, or the schema would announce a different set from the one the tool
    // accepts.
    static const auto info =
        inline_type("LoopCheckpointAction",
                    Json{{"enum", Json::array({"checkpoint", "baseline", "stage_rollover",
                                               "record_failure", "rollback"})},
                         {"type", "string"}});
    return info;
  }
};

// Joins adjacent string literals, so the argument must be a literal too: "TestSummary" gives
// "zorv_core::guardrails::TestSummary". It is undefined again after the last record.
#define ZORV_GUARDRAIL_ID(name) "zorv_core::guardrails::" name

template <>
struct RecordInfo<guardrails::TestSummary> {
  static constexpr std::string_view name = "TestSummary";
  static constexpr std::string_view type_id = ZORV_GUARDRAIL_ID("TestSummary");
  static const auto& fields() {
    using R = guardrails::TestSummary;
    // Each field has a default, so a partial summary is valid: {"total_failed":2} decodes to two
    // empty lists, 0 passed and 2 failed. The totals are fields of their own and are not computed
    // from the lists here.
    static const auto f =
        std::tuple{defaulted("passed_tests", &R::passed_tests, std::vector<std::string>{}),
                   defaulted("failed_tests", &R::failed_tests, std::vector<std::string>{}),
                   defaulted("total_passed", &R::total_passed, std::uint64_t{0}),
                   defaulted("total_failed", &R::total_failed, std::uint64_t{0})};
    return f;
  }
};

template <>
struct RecordInfo<guardrails::CommandExecOutput> {
  static constexpr std::string_view name = "CommandExecOutput";
  static constexpr std::string_view type_id = ZORV_GUARDRAIL_ID("CommandExecOutput");
  static const auto& fields() {
    using R = guardrails::CommandExecOutput;
    // The members are called `stdout_text` and `stderr_text` because `stdout` and `stderr` are
    // macros in the C library; the JSON keys keep the short names.
    static const auto f =
        std::tuple{required("argv", &R::argv), required("exit_code", &R::exit_code),
                   required("stdout", &R::stdout_text), required("stderr", &R::stderr_text),
                   required("parsed_tests", &R::parsed_tests)};
    return f;
  }
};

template <>
struct RecordInfo<guardrails::LoopCheckpointResult> {
  static constexpr std::string_view name = "LoopCheckpointResult";
  static constexpr std::string_view type_id = ZORV_GUARDRAIL_ID("LoopCheckpointResult");
  static const auto& fields() {
    using R = guardrails::LoopCheckpointResult;
    // This list is the source of both the announced output schema and the written result. Renaming
    // a key or dropping an entry therefore changes what clients are promised and what they receive
    // at once.
    static const auto f = std::tuple{required("status", &R::status),
                                     required("branch_allowed", &R::branch_allowed),
                                     required("active_branch", &R::active_branch),
                                     required("recommended_branch", &R::recommended_branch),
                                     required("base_branch", &R::base_branch),
                                     required("created_branch", &R::created_branch),
                                     required("paused_branch", &R::paused_branch),
                                     required("scope_lock", &R::scope_lock),
                                     required("handoff_written", &R::handoff_written),
                                     required("baseline_id", &R::baseline_id),
                                     required("stage_idx", &R::stage_idx),
                                     required("strike_count", &R::strike_count),
                                     required("rolled_back", &R::rolled_back),
                                     required("rollback_target_sha", &R::rollback_target_sha),
                                     required("notes", &R::notes),
                                     required("saved_work_ref", &R::saved_work_ref)};
    return f;
  }
};

template <>
struct RecordInfo<guardrails::GuardrailVerifyResult> {
  static constexpr std::string_view name = "GuardrailVerifyResult";
  static constexpr std::string_view type_id = ZORV_GUARDRAIL_ID("GuardrailVerifyResult");
  static const auto& fields() {
    using R = guardrails::GuardrailVerifyResult;
    // The verdict and its grounds are separate keys. This description only carries them; nothing
    // here derives `passed` from the violations or flags, so their agreement rests with the
    // engine.
    static const auto f = std::tuple{required("passed", &R::passed),
                                     required("scope_lock", &R::scope_lock),
                                     required("violations", &R::violations),
                                     required("warnings", &R::warnings),
                                     required("command_output", &R::command_output),
                                     required("regression_detected", &R::regression_detected),
                                     required("anti_cheat_triggered", &R::anti_cheat_triggered),
                                     required("secrets_detected", &R::secrets_detected)};
    return f;
  }
};

// Only `project_root` and `git_branch` must be given. The default agent id comes from this
// description: a LoopCheckpointParams constructed directly has an empty `agent_id`, a decoded one
// without the key has kBuiltInAgentId. The other defaults repeat the struct's initialisers and
// must be kept equal to them.
ZORV_RECORD(
    handler::LoopCheckpointParams, "LoopCheckpointParams",
    defaulted("agent_id", &R::agent_id, std::string(core::kBuiltInAgentId),
              "Calling agent identifier."),
    path_field(required("project_root", &R::project_root,
                        "Project root (the folder that holds `.zorv/config.json`).")),
    required("git_branch", &R::git_branch, "Current git branch."),
    optional("kind", &R::kind,
             "Desired work kind (feature, bugfix or hotfix) when routing off a protected "
             "branch."),
    defaulted("existing_branches", &R::existing_branches, std::vector<std::string>{},
              "Branch names already in the repository, for the sequence number of a new "
              "branch name."),
    defaulted("capsule_md", &R::capsule_md, std::string(),
              "Short continuity capsule (at most 250 tokens) to persist to "
              "`.zorv/HANDOFF.md` and `session_state`."),
    defaulted("stage_idx", &R::stage_idx, std::int64_t{0}, "Current stage index."),
    optional("head_sha", &R::head_sha, "Git HEAD SHA."),
    defaulted("action", &R::action, guardrails::LoopCheckpointAction::Checkpoint,
              "The action to perform."),
    defaulted("create_branch", &R::create_branch, false,
              "Create and check out the recommended branch when on a protected branch or "
              "switching intent."),
    optional("requested_intent", &R::requested_intent,
             "Requested branch intent (feature, bugfix or hotfix), to detect a paused-branch "
             "handoff."),
    optional("test_summary", &R::test_summary, "Test summary captured for `baseline`."),
    optional("failure_reason", &R::failure_reason,
             "Failure description for `record_failure` or `rollback`."),
    optional("rollback_sha", &R::rollback_sha,
             "Explicit target SHA for `rollback`, overriding the one it would use."),
    defaulted("stage_passed", &R::stage_passed, false,
              "Mark the current stage passed (resets the strike counter)."));

// Because the engine's type is decoded directly, there is no conversion step as there is for
// loop_checkpoint. In return, changing a member of that type affects this tool's input, and a
// field meant for callers has to be listed here.
template <>
// The tool decodes the engine's own request; its wire name stays the tool's parameter record.
struct RecordInfo<guardrails::GuardrailVerifyRequest> : NamedRecord<"GuardrailVerifyParams"> {
  static const auto& fields() {
    using R = guardrails::GuardrailVerifyRequest;
    using Strings = std::vector<std::string>;
    // As with the other tool, only the root and the branch are required. The two permissive
    // switches, `execute_command` and `allow_test_mutation`, default to false, so a caller has to
    // ask for them: "command_argv":["git","status"] alone does not request that the command be
    // run.
    static const auto f = std::tuple{
        defaulted("agent_id", &R::agent_id, std::string(core::kBuiltInAgentId),
                  "Calling agent identifier."),
        required("project_root", &R::project_root, "Project root."),
        required("git_branch", &R::git_branch, "Active git branch."),
        defaulted("modified_paths", &R::modified_paths, Strings{},
                  "Candidate file paths touched by the change."),
        defaulted("command_argv", &R::command_argv, Strings{},
                  "Command as an argument vector, to be validated against the "
                  "`command_allowlist` of `.zorv/config.json`."),
        defaulted("execute_command", &R::execute_command, false, "Run the allow-listed command."),
        defaulted("allowed_scope_prefixes", &R::allowed_scope_prefixes, Strings{},
                  "Allowed path prefixes for the `strict` and `standard` scope locks."),
        defaulted("contract_paths", &R::contract_paths, Strings{},
                  "Frozen contract paths that must not be modified."),
        optional("current_test_summary", &R::current_test_summary,
                 "Current test summary, compared with the baseline for pass-to-fail "
                 "regressions."),
        optional("diff_text", &R::diff_text,
                 "Unified diff text for the anti-cheat and characterization checks."),
        defaulted("require_characterization_tests", &R::require_characterization_tests, false,
                  "Require characterization or regression tests when untested production files "
                  "are modified."),
        defaulted("allow_test_mutation", &R::allow_test_mutation, false,
                  "Explicit checkpoint approval that allows test and assertion changes.")};
    return f;
  }
};

#undef ZORV_GUARDRAIL_ID

}  // namespace zorv::record_kit

namespace zorv::handler {

namespace {

// Takes the parameters by value and moves the strings and lists out, so the caller's object is
// used up. The conversion has no failure result of its own; judging the values is left to the
// engine.
guardrails::LoopCheckpointRequest loop_request(LoopCheckpointParams p) {
  guardrails::LoopCheckpointRequest r;
  r.agent_id = std::move(p.agent_id);
  r.project_root = std::filesystem::path(std::move(p.project_root));
  r.git_branch = std::move(p.git_branch);
  // `kind` and `requested_intent` both go through parse_branch_intent, so the two accept the same
  // spellings. They stay separate in the request: one is the wanted kind of work, the other serves
  // to detect a switch of intent.
  r.kind = guardrails::parse_branch_intent(p.kind);
  r.existing_branches = std::move(p.existing_branches);
  r.capsule_md = std::move(p.capsule_md);
  r.stage_idx = p.stage_idx;
  r.head_sha = std::move(p.head_sha);
  r.action = p.action;
  r.create_branch = p.create_branch;
  r.requested_intent = guardrails::parse_branch_intent(p.requested_intent);
  // The engine takes the summary as text, so the JSON is serialised again: an object
  // {"total_failed":1} becomes that same text. An explicit null is treated like a missing key;
  // without the second test it would be passed on as the text "null".
  if (p.test_summary && !p.test_summary->is_null()) r.test_summary_json = p.test_summary->dump();
  r.failure_reason = std::move(p.failure_reason);
  r.rollback_sha = std::move(p.rollback_sha);
  r.stage_passed = p.stage_passed;
  return r;
}

// Both tools run git and the check command synchronously on the MCP worker that took the call;
// the worker pool is sized for calls that block.
mcp::CallOutcome run_loop_checkpoint_tool(LoopCheckpointParams params, ZorvMcpServer& server) {
  auto& state = server.state();
  auto result = guardrails::run_loop_checkpoint(state.context->home, *state.context->db,
                                                loop_request(std::move(params)));
  // Only a run that yields no result becomes an MCP error. Any result the engine does return,
  // including one with `branch_allowed` false, goes out as an ordinary structured answer, so
  // clients have to read its fields.
  if (!result) return std::unexpected(map_core_error(result.error()));
  return structured_tool_result(record_kit::write_record(*result));
}

mcp::CallOutcome run_guardrail_verify_tool(guardrails::GuardrailVerifyRequest request,
                                           ZorvMcpServer& server) {
  auto& state = server.state();
  // The decoded request is moved straight into the engine and must not be used afterwards. As
  // above, a failed verification is still a normal result with `passed` false; the error path is
  // for a verification that could not be carried out.
  auto result =
      guardrails::run_guardrail_verify(state.context->home, *state.context->db, std::move(request));
  if (!result) return std::unexpected(map_core_error(result.error()));
  return structured_tool_result(record_kit::write_record(*result));
}

}  // namespace

// Adds both tools to the table. For each, the parameter type in `listing` and `with_params` must
// match, and the result type behind the output schema must be the one the handler writes; the
// handler is not checked against that schema here.
void register_guardrail_tools(ToolTable& tools) {
  // add_route returns the new route, and the flag is set on it in the same statement, so no
  // reference into the table is kept while a second route is added.
  add_route(
      tools,
      listing<LoopCheckpointParams>(
          "loop_checkpoint",
          "Per-repo branch routing, protected-branch blocking, paused-branch handoff, baseline "
          "snapshots, stage rollover, and 3-strike atomic Git rollback. Example: "
          "{\"project_root\":\".\",\"git_branch\":\"feature/f-1\",\"capsule_md\":\"M3 "
          "active\",\"action\":\"checkpoint\"}",
          record_kit::announced_output_schema(
              record_kit::ValueTraits<guardrails::LoopCheckpointResult>::type_info())),
      with_params<LoopCheckpointParams>(&run_loop_checkpoint_tool))
      .counts_as_activity = true;
  // Sets the activity flag in the same way, so calls to either guardrail tool are counted.
  add_route(
      tools,
      listing<guardrails::GuardrailVerifyRequest>(
          "guardrail_verify",
          "Validates branch regex, scope lock, pass-to-fail regression gate, anti-cheat diff "
          "checks, characterization tests, canonicalized protected-path containment, secret/PII "
          "scan, and argv-only command allowlist. Example: "
          "{\"project_root\":\".\",\"git_branch\":\"feature/f-1\",\"command_argv\":[\"git\","
          "\"status\"]}",
          record_kit::announced_output_schema(
              record_kit::ValueTraits<guardrails::GuardrailVerifyResult>::type_info())),
      with_params<guardrails::GuardrailVerifyRequest>(&run_guardrail_verify_tool))
      .counts_as_activity = true;
}

}  // namespace zorv::handler
