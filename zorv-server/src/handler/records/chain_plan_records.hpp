/*
 * Lets the record kit read the planner's arguments and write its plan with fixed keys. Each
 * description ties JSON keys to struct members, and the plan's description relies on those of the
 * servers and stages it holds. The kit reaches them through specializations of RecordInfo, so a
 * source that reads or writes these records has to include them first.
 */
#pragma once

// The records of `tool_plan_mcp_chain`: its parameters and the plan it returns, with the
// discovered servers and the stages inside it.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "federation/mcp_combiner.hpp"
#include "record_kit/record.hpp"

namespace zorv::handler::records {

struct ToolPlanMcpChainParams {
  std::string goal;
  // The description below gives the same default for calls; change both together.
  bool include_health_check = true;
  std::vector<std::string> extra_servers;
};

}  // namespace zorv::handler::records

namespace zorv::record_kit {

template <>
struct RecordInfo<handler::records::ToolPlanMcpChainParams> {
  using R = handler::records::ToolPlanMcpChainParams;
  static constexpr std::string_view name = "ToolPlanMcpChainParams";
  static constexpr std::string_view type_id = "ToolPlanMcpChainParams";
  static const auto& fields() {
    // Built on the first call, thread-safely, and kept until the program ends, so the returned
    // reference stays valid.
    static const auto f = std::tuple{
        required("goal", &R::goal,
                 "Target user goal or task to orchestrate across configured MCP servers."),
        defaulted("include_health_check", &R::include_health_check, true,
                  "Run quick auth/binary health checks and generate fallbacks (default: true)."),
        defaulted("extra_servers", &R::extra_servers, std::vector<std::string>{},
                  "Optional additional server names available in the caller host.")};
    return f;
  }
};

// A text or null that defaults to null and that output schemas leave out of "required".
template <class R>
Field<R, std::optional<std::string>> null_default(std::string_view key,
                                                  std::optional<std::string> R::*member) {
  // Works on a field of its own, so other uses of optional keep their flag. The value itself may
  // still be null; what changes is the output schema's list of required keys.
  auto field = optional(key, member);
  field.required_in_output = false;
  return field;
}

template <>
struct RecordInfo<federation::DiscoveredMcpServer> {
  using R = federation::DiscoveredMcpServer;
  static constexpr std::string_view name = "DiscoveredMcpServer";
  // The id is a fixed text and not derived from the C++ type, so a renamed struct or namespace
  // leaves it as it is.
  static constexpr std::string_view type_id = "zorv_core::federation::DiscoveredMcpServer";
  static const auto& fields() {
    // The last two keys can be null, for a server without an issue or a hint, and the output
    // schema does not demand them.
    static const auto f = std::tuple{required("name", &R::name),
                                     required("source_harness", &R::source_harness),
                                     required("transport", &R::transport),
                                     required("disabled", &R::disabled),
                                     required("healthy", &R::healthy),
                                     null_default("issue", &R::issue),
                                     null_default("fallback_hint", &R::fallback_hint)};
    return f;
  }
};

template <>
struct RecordInfo<federation::McpChainStage> {
  using R = federation::McpChainStage;
  static constexpr std::string_view name = "McpChainStage";
  static constexpr std::string_view type_id = "zorv_core::federation::McpChainStage";
  static const auto& fields() {
    static const auto f = std::tuple{
        required("stage", &R::stage), required("mode", &R::mode), required("server", &R::server),
        required("suggested_tool", &R::suggested_tool), required("reason", &R::reason)};
    return f;
  }
};

// Stands after the server and stage descriptions because a specialization must be declared before
// the first use that would instantiate it.
template <>
struct RecordInfo<federation::McpChainPlan> {
  using R = federation::McpChainPlan;
  static constexpr std::string_view name = "McpChainPlan";
  static constexpr std::string_view type_id = "zorv_core::federation::McpChainPlan";
  static const auto& fields() {
    static const auto f = std::tuple{required("goal", &R::goal),
                                     required("discovered_servers", &R::discovered_servers),
                                     required("stages", &R::stages),
                                     required("matched_skills", &R::matched_skills),
                                     required("recommended_batch_dag", &R::recommended_batch_dag),
                                     required("warnings", &R::warnings),
                                     required("summary_markdown", &R::summary_markdown)};
    return f;
  }
};

}  // namespace zorv::record_kit
