#pragma once

// The MCP servers the coding agents on this machine have configured for themselves, and the
// chain planner that turns a goal into a staged plan over them. Nothing here starts a server
// or writes a file.
// Retrieval's chain planner calls build_mcp_chain_stages: the same plan's stages without its
// skills, batch graph and summary. Each agent file's `mcpServers` is kept with the file's stamp
// and read again only once the file changes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/home_layout.hpp"
#include "mcp_servers/chain_types.hpp"
#include "record_kit/record.hpp"
#include "util/json.hpp"

namespace zorv::mcp_servers {

// The Stitch web application: the address in the missing-key hint and its host in the
// planner's fallback reason.
inline constexpr std::string_view kStitchAppUrl = "https://stitch.withgoogle.com/";
inline constexpr std::string_view kStitchAppHost = "stitch.withgoogle.com";

struct DiscoveredMcpServer {
  std::string name;
  std::string source_harness;  // "built-in", "vovoreroder", "claude-code", "cursor", "roo-code"
                               // or, from the planner, "declared"
  std::string transport;       // "stdio+https", "http", "stdio" or "mcp"
  bool disabled = false;
  bool healthy = true;
  std::optional<std::string> issue;
  std::optional<std::string> fallback_hint;

  friend bool operator==(const DiscoveredMcpServer&, const DiscoveredMcpServer&) = default;
};

struct McpChainPlan {
  std::string goal;
  std::vector<DiscoveredMcpServer> discovered_servers;
  std::vector<McpChainStage> stages;
  std::vector<std::string> matched_skills;
  Json recommended_batch_dag;
  std::vector<std::string> warnings;
  std::string summary_markdown;
};

// The program's own entry, then every server of the agents' files (later files win a name),
// ordered by name. The agents' files are read only on the default home. Never fails.
std::vector<DiscoveredMcpServer> discover_mcp_servers(const core::HomeLayout& home,
                                                      bool include_health_check);

// The steps of the recommended `mcp_batch` graph, one per stage (step_0 first).
Json build_recommended_batch_dag(const std::vector<McpChainStage>& stages, std::string_view goal);

// The plan for a goal. `skills` supplies the external skills repository (none: no matched
// skills). Never fails.
McpChainPlan build_mcp_chain_plan(const core::HomeLayout& home, std::string_view goal,
                                  bool include_health_check,
                                  const std::vector<std::string>& extra_servers,
                                  SkillsService* skills);
// The same plan's stages alone, with the health check off and no declared servers: what
// retrieval shows of a plan, without the skills, graph and summary it would drop.
std::vector<McpChainStage> build_mcp_chain_stages(const core::HomeLayout& home,
                                                  std::string_view goal);

}  // namespace zorv::mcp_servers

// The plan is written by the MCP tool and by the window alike.
namespace zorv::record_kit {

// A text or null that defaults to null and that output schemas leave out of "required".
template <class R>
Field<R, std::optional<std::string>> null_default(std::string_view key,
                                                  std::optional<std::string> R::*member) {
  auto field = optional(key, member);
  field.required_in_output = false;
  return field;
}

template <>
struct RecordInfo<mcp_servers::DiscoveredMcpServer> {
  using R = mcp_servers::DiscoveredMcpServer;
  static constexpr std::string_view name = "DiscoveredMcpServer";
  static constexpr std::string_view type_id = "zorv_core::federation::DiscoveredMcpServer";
  static const auto& fields() {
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
struct RecordInfo<mcp_servers::McpChainStage> {
  using R = mcp_servers::McpChainStage;
  static constexpr std::string_view name = "McpChainStage";
  static constexpr std::string_view type_id = "zorv_core::federation::McpChainStage";
  static const auto& fields() {
    static const auto f = std::tuple{
        required("stage", &R::stage), required("mode", &R::mode), required("server", &R::server),
        required("suggested_tool", &R::suggested_tool), required("reason", &R::reason)};
    return f;
  }
};

template <>
struct RecordInfo<mcp_servers::McpChainPlan> {
  using R = mcp_servers::McpChainPlan;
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
