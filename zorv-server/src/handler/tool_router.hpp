#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/call_telemetry.hpp"
#include "error/core_error.hpp"
#include "handler/mcp_state.hpp"
#include "mcp/server_handler.hpp"
#include "record_kit/schema.hpp"
#include "zorv_version.hpp"

namespace zorv::handler {

class ZorvMcpServer;

// A tool as listed in "tools/list".
struct ToolListing {
  std::string name;
  std::string description;
  std::shared_ptr<const Json> input_schema;
  std::shared_ptr<const Json> output_schema;  // null: none announced
  std::optional<Json> meta;

  [[nodiscard]] Json to_json() const;
};

// Decodes a call's arguments (absent counts as {}) and runs the tool's handler, which notes
// its telemetry events in `call_telemetry`; the router stamps and records them after the call.
using CallEntry = std::function<mcp::CallOutcome(
    const std::optional<Json>& arguments, mcp::RequestContext& context,
    app::CallTelemetry& call_telemetry, ZorvMcpServer& server)>;

// One entry of the router's table: a tool's listing, its call and where it is offered.
struct ToolRoute {
  ToolListing listing;
  CallEntry call;
  // Drives the desktop window: offered in full and visual mode, never in headless mode.
  bool ui = false;
  // A call of it is agent activity, which the sleep policy reads; recorded before the call.
  bool counts_as_activity = false;
  // A call of it never sends its client anything before its answer (no question, no sampling,
  // no progress): it may run on the thread that read the request.
  bool never_talks_to_client = false;
};

// Every tool the server knows, in the order the tool groups add them.
using ToolTable = std::vector<ToolRoute>;

// A session's tools by name.
using ToolMap = std::map<std::string, ToolRoute>;

// The MCP server handler of one session: the shared state and the session's tools, shared
// with every session that is offered the same ones.
class ZorvMcpServer final : public mcp::ServerHandler {
 public:
  ZorvMcpServer(std::shared_ptr<McpState> state, std::shared_ptr<const ToolMap> tools)
      : state_(std::move(state)), tools_(std::move(tools)) {}

  [[nodiscard]] Json server_info() const override;
  std::optional<mcp::CallOutcome> handle_request(const std::string& method, const Json& params,
                                                 mcp::RequestContext& context) override;
  [[nodiscard]] std::shared_ptr<const mcp::RequestStateSeal> request_state_seal() const override {
    return state_->request_state_seal;
  }
  [[nodiscard]] bool never_talks_to_client(const std::string& method,
                                           const Json& params) const override;

  [[nodiscard]] McpState& state() const { return *state_; }
  [[nodiscard]] const ToolMap& tools() const { return *tools_; }

 private:
  mcp::CallOutcome list_tools() const;
  mcp::CallOutcome call_tool(const Json& params, mcp::RequestContext& context);
  mcp::CallOutcome list_resources(const mcp::RequestContext& context) const;
  mcp::CallOutcome read_resource(const Json& params) const;
  mcp::CallOutcome list_skills() const;
  mcp::CallOutcome get_skill(const Json& params) const;
  mcp::CallOutcome read_directory(const Json& params) const;
  // Rescans the skill catalog; a failure leaves the previous snapshot in place.
  void refresh_skills() const;
  // Records one skills-fs event; these requests are not tool calls and carry no duration.
  void record_skills_telemetry(std::string query_preview) const;

  std::shared_ptr<McpState> state_;
  std::shared_ptr<const ToolMap> tools_;
};

// Builds a session's handler: every tool whose service the state has, cut to its mode. While
// the state offers the same tools, every handler shares one map of them.
std::shared_ptr<ZorvMcpServer> tool_router(std::shared_ptr<McpState> state);

// The router's table, built once.
const ToolTable& tool_table();
// Every tool of the table by name, with whether it is a UI tool, in table order.
std::vector<records::KnownTool> known_tools();

inline constexpr std::string_view kServerName = "zorv-mcp";
inline constexpr std::string_view kServerVersion = kVersion;
inline constexpr std::string_view kSkillsExtension = "io.modelcontextprotocol/skills";

// A core error as the MCP error a tool answers.
mcp::RpcError map_core_error(const CoreError& error);
// A written result record as the tools/call result: one text item and the structured content.
Json structured_tool_result(Json written);
// The same, leaving the record's text in `context`, from which the reply is written without
// walking the record a second time.
Json structured_tool_result(Json written, mcp::RequestContext& context);

}  // namespace zorv::handler
