#pragma once

// The records of `mcp_batch`: its parameters and result, the steps of the execute graph and
// the answer to an approval question.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/ids.hpp"
#include "mcp_pool/mcp_records.hpp"
#include "record_kit/record.hpp"

namespace zorv::mcp_batch_engine {

struct DagStep {
  std::string id;
  std::string server;
  std::string tool;
  Json arguments;
  std::vector<std::string> depends_on;
};

struct DagStepResult {
  std::string id;
  std::string server;
  std::string tool;
  Json output;
};

struct DestructiveApproval {
  bool approve = false;
  std::optional<std::string> reason;
};

struct McpBatchParams {
  std::string mode;
  std::string agent_id;
  std::optional<std::string> project_root;
  std::optional<std::string> query;
  std::vector<mcp_pool::McpServerConfig> servers;
  std::vector<DagStep> steps;
  std::optional<std::string> script;
  Json input;
  bool approved = false;
  std::vector<std::string> approved_steps;
};

struct McpBatchResult {
  std::string mode;
  std::vector<Json> servers;
  std::vector<Json> tools;
  std::vector<DagStepResult> step_results;
  Json script_output;  // null when the mode has none
  std::uint64_t tool_calls_used = 0;
  std::vector<std::string> warnings;
};

// The form sent with an approval question (draft-07, as clients validate elicitation forms).
Json destructive_approval_form();

}  // namespace zorv::mcp_batch_engine

namespace zorv::record_kit {

template <>
struct RecordInfo<mcp_batch_engine::DagStep> {
  using R = mcp_batch_engine::DagStep;
  static constexpr std::string_view name = "DagStep";
  static constexpr std::string_view type_id = "zorv_server::mcp_batch_engine::DagStep";
  static const auto& fields() {
    static const auto f =
        std::tuple{required("id", &R::id), required("server", &R::server),
                   required("tool", &R::tool), defaulted("arguments", &R::arguments, Json(nullptr)),
                   defaulted("depends_on", &R::depends_on, std::vector<std::string>{})};
    return f;
  }
};

template <>
struct RecordInfo<mcp_batch_engine::DagStepResult> {
  using R = mcp_batch_engine::DagStepResult;
  static constexpr std::string_view name = "DagStepResult";
  static constexpr std::string_view type_id = "zorv_server::mcp_batch_engine::DagStepResult";
  static const auto& fields() {
    static const auto f = std::tuple{required("id", &R::id), required("server", &R::server),
                                     required("tool", &R::tool), required("output", &R::output)};
    return f;
  }
};

template <>
struct RecordInfo<mcp_batch_engine::DestructiveApproval> {
  using R = mcp_batch_engine::DestructiveApproval;
  static constexpr std::string_view name = "DestructiveApproval";
  static constexpr std::string_view type_id = "zorv_server::mcp_batch_engine::DestructiveApproval";
  static const auto& fields() {
    static const auto f =
        std::tuple{required("approve", &R::approve,
                            "Approve executing the destructive or unpinned MCP tool call"),
                   nullable("reason", &R::reason, "Optional reason or note")};
    return f;
  }
};

ZORV_RECORD(
    mcp_batch_engine::McpBatchParams, "McpBatchParams",
    required("mode", &R::mode,
             "Operation mode: \"discover\", \"search\", \"execute\", or \"code_mode\"."),
    defaulted("agent_id", &R::agent_id, std::string(core::kBuiltInAgentId),
              "Calling agent identifier."),
    path_field(optional("project_root", &R::project_root,
                        "Optional project root path (honors `.zorv/isolated` NDA hard wall).")),
    optional("query", &R::query, "Optional filter query for \"search\" mode."),
    defaulted("servers", &R::servers, std::vector<mcp_pool::McpServerConfig>{},
              "Optional inline MCP server definitions for discovery/execution."),
    defaulted("steps", &R::steps, std::vector<mcp_batch_engine::DagStep>{},
              "DAG execution steps for \"execute\" mode (capped at 16 tool calls)."),
    optional("script", &R::script,
             "Isolated Lua 5.4 script for \"code_mode\" (capped at 100k ops, 32 depth, 16 "
             "tool calls, 15s)."),
    defaulted("input", &R::input, Json(nullptr),
              "Optional JSON input bound as `input` in `code_mode`."),
    defaulted("approved", &R::approved, false,
              "Explicit approval flag for destructive or unpinned operations when elicitation "
              "is absent."),
    defaulted("approved_steps", &R::approved_steps, std::vector<std::string>{},
              "Per-step explicit approval IDs for \"execute\" mode."));

ZORV_RECORD(mcp_batch_engine::McpBatchResult, "McpBatchResult", required("mode", &R::mode),
            required("servers", &R::servers), required("tools", &R::tools),
            required("step_results", &R::step_results),
            required("script_output", &R::script_output),
            required("tool_calls_used", &R::tool_calls_used), required("warnings", &R::warnings));

}  // namespace zorv::record_kit
