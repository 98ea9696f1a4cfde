#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "code_mode/script_sandbox.hpp"
#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "mcp/server_handler.hpp"
#include "mcp_batch_engine/batch_records.hpp"
#include "mcp_pool/mcp_client_pool.hpp"
#include "storage/agent_db.hpp"
#include "storage/db_router.hpp"

// `mcp_batch`: discovery of downstream servers and their tools, search over what was
// discovered, and a dependency graph of tool calls behind the pin check and the approval gate.
namespace zorv::mcp_batch_engine {

inline constexpr std::size_t kMaxDagSteps = 16;
inline constexpr std::chrono::seconds kDagWallClock{15};
inline constexpr std::chrono::seconds kApprovalTimeout{10};
inline constexpr std::chrono::seconds kCodeModeWallClock{15};
inline constexpr std::chrono::milliseconds kCodeModeWaitSlack{250};
inline constexpr std::string_view kCodeModeStepId = "code_mode";

struct BatchContext {
  core::HomeLayout home;
  std::shared_ptr<storage::DbRouter> router;
  std::shared_ptr<mcp_pool::McpClientPool> pool;
  std::shared_ptr<mcp::ClientPeer> peer;
  // A stateless request's client, asked for the batch's approvals in "input_required" answers
  // before anything runs; absent for a session's request, whose client is asked in the call.
  std::shared_ptr<const mcp::InputRound> input;
};

// What a batch comes to: its result, or the "input_required" answer asking the client for the
// approvals the batch needs before anything of it runs.
struct BatchAnswer {
  McpBatchResult result;  // unless `input_required` is there
  std::optional<Json> input_required;
};

// The configuration a step's server name means: the request's servers (first of the name),
// the pool's registered ones, then `mcp_servers.json`.
Result<mcp_pool::McpServerConfig> resolve_step_server(
    const BatchContext& ctx, const std::vector<mcp_pool::McpServerConfig>& request_servers,
    const std::string& name);
// `mcp_servers.json` merged by name with the request's servers (which win), sorted by name.
Result<std::vector<mcp_pool::McpServerConfig>> resolve_batch_servers(
    const BatchContext& ctx, const std::vector<mcp_pool::McpServerConfig>& request_servers);

// Rewrites "{{steps.<id>.output}}" and "{{steps.<id>.json.<path>}}" templates in place.
void substitute_step_outputs(Json& arguments, const std::map<std::string, Json>& outputs);

// True when a call of `tool` needs the user's approval.
bool classify_destructive_tool(std::string_view tool, const mcp_pool::DiscoveredToolInfo* info,
                               bool pinned);

// The gate every execute step passes: discovery, the pin check, then approval when needed
// (pre-approval, else a form question to the client; refusals are ApprovalRequired).
// `discovered` is a listing of this server made earlier in the same request, if any.
// A discovery it has to make ends by `deadline` (the batch's own).
Status authorize_mcp_call(const BatchContext& ctx, const mcp_pool::McpServerConfig& server,
                          const std::string& tool, const std::string& label, bool pre_approved,
                          bool from_request = false,
                          const mcp_pool::McpServerDiscovery* discovered = nullptr,
                          mcp_pool::McpClientPool::Deadline deadline = std::nullopt);

// The graph's waves after the checks of the step list (Config errors).
Result<std::vector<std::vector<DagStep>>> plan_dag_waves(const std::vector<DagStep>& steps);

Result<McpBatchResult> run_batch_dag(const BatchContext& ctx, const McpBatchParams& params);
Result<McpBatchResult> discover_batch_servers(const BatchContext& ctx,
                                              const McpBatchParams& params);
Result<McpBatchResult> search_batch_tools(const BatchContext& ctx, const McpBatchParams& params);
Status write_mcp_inventory(const core::HomeLayout& home, std::string_view agent_id,
                           const std::vector<storage::AgentMcpRegistryEntry>& rows);
// The inventory text of an agent's registry rows.
std::string mcp_inventory_text(std::string_view agent_id,
                               const std::vector<storage::AgentMcpRegistryEntry>& rows);

// One `call_tool` of a code-mode script: the server's configuration (the request's servers,
// the pool's, then `mcp_servers.json`), the approval gate with the step id "code_mode", and
// the call; the gate's discovery and the call together end within the request's time limit.
// Blocks the calling thread.
Result<Json> script_call_tool(const BatchContext& ctx,
                              const std::vector<mcp_pool::McpServerConfig>& request_servers,
                              bool approved, code_mode::ScriptToolRequest request,
                              std::set<std::string>& started_request_servers);
// Runs the call's script in the sandbox on a thread of its own and waits 15.25 s at most.
Result<McpBatchResult> run_code_mode(const BatchContext& ctx, const McpBatchParams& params);

// Discover, execute and code_mode wait on downstream servers, not on this machine: for that
// time the MCP worker running the call hands its place to another thread, so that calls of
// other tools never queue behind servers that are slow to answer.
// Every approval asked in the call (`ctx.input` is not used).
Result<McpBatchResult> run_mcp_batch(const BatchContext& ctx, const McpBatchParams& params);
// The same, but a client of `ctx.input` that can show forms is asked for every approval in
// "input_required" answers first, and the retry that grants the last one runs the batch.
Result<BatchAnswer> answer_mcp_batch(const BatchContext& ctx, const McpBatchParams& params);

}  // namespace zorv::mcp_batch_engine
