#include "handler/tool_router.hpp"

#include <algorithm>
#include <array>

#include "handler/commit_tools.hpp"
#include "handler/dashboard.hpp"
#include "handler/diagnostics_tools.hpp"
#include "handler/retrieval_tools.hpp"

namespace zorv::handler {

namespace {

constexpr std::array<std::string_view, 8> kUiTools = {
    "ui_get_state", "ui_list_targets",   "ui_navigate",     "ui_click",
    "ui_fill",      "ui_highlight_node", "ui_capture_view", "ui_focus_window"};

bool is_ui_tool(std::string_view name) {
  return std::ranges::find(kUiTools, name) != kUiTools.end();
}

void filter_by_mode(std::map<std::string, ToolRoute>& tools, McpMode mode) {
  if (mode == McpMode::full) return;
  std::erase_if(tools, [mode](const auto& entry) {
    return mode == McpMode::headless ? is_ui_tool(entry.first) : !is_ui_tool(entry.first);
  });
}

}  // namespace

Json ToolListing::to_json() const {
  Json out{{"description", description}, {"inputSchema", *input_schema}, {"name", name}};
  if (output_schema) out["outputSchema"] = *output_schema;
  if (meta) out["_meta"] = *meta;
  return out;
}

mcp::RpcError map_core_error(const CoreError& error) {
  using K = CoreError::Kind;
  const K k = error.kind();
  const bool invalid = k == K::InvalidAgentId || k == K::NdaIsolationViolation || k == K::Config ||
                       k == K::ApprovalRequired;
  return mcp::RpcError{invalid ? mcp::kInvalidParams : mcp::kInternalError, error.message(), {}};
}

Json structured_tool_result(Json written) {
  Json text_item{{"text", written.dump()}, {"type", "text"}};
  return Json{{"content", Json::array({std::move(text_item)})},
              {"isError", false},
              {"structuredContent", std::move(written)}};
}

std::shared_ptr<ZorvMcpServer> tool_router(std::shared_ptr<ZorvAppState> state) {
  std::map<std::string, ToolRoute> tools;
  register_retrieval_tools(*state, tools);
  register_diagnostics_tools(tools);
  register_commit_tools(tools);
  if (auto it = tools.find("open_zorv_dashboard"); it != tools.end()) {
    it->second.listing.meta = dashboard_tool_meta();
  }
  filter_by_mode(tools, state->mcp_mode);
  return std::make_shared<ZorvMcpServer>(std::move(state), std::move(tools));
}

Json ZorvMcpServer::server_info() const {
  return Json{
      {"capabilities", {{"resources", Json::object()}, {"tools", Json::object()}}},
      {"instructions",
       "Zorv native local-first Personal Mindspan & Multi-Agent Memory Federation MCP server."},
      {"protocolVersion", std::string(mcp::kLatestVersion)},
      {"serverInfo",
       {{"name", std::string(kServerName)}, {"version", std::string(kServerVersion)}}},
  };
}

std::optional<mcp::CallOutcome> ZorvMcpServer::handle_request(const std::string& method,
                                                              const Json& params,
                                                              mcp::RequestContext& context) {
  if (method == "tools/list") return list_tools();
  if (method == "tools/call") return call_tool(params, context);
  if (method == "resources/list") return list_resources();
  if (method == "resources/read") return read_resource(params);
  return std::nullopt;
}

mcp::CallOutcome ZorvMcpServer::list_tools() const {
  // The map is ordered by name in byte order.
  Json list = Json::array();
  for (const auto& [_, route] : tools_) list.push_back(route.listing.to_json());
  return Json{{"tools", std::move(list)}};
}

mcp::CallOutcome ZorvMcpServer::call_tool(const Json& params, mcp::RequestContext& context) {
  const auto name = params.is_object() ? params.find("name") : params.end();
  if (name == params.end() || !name->is_string()) {
    return std::unexpected(mcp::RpcError{mcp::kInvalidParams, "tool not found", {}});
  }
  const auto route = tools_.find(name->get<std::string>());
  if (route == tools_.end()) {
    return std::unexpected(mcp::RpcError{mcp::kInvalidParams, "tool not found", {}});
  }
  std::optional<Json> arguments;
  if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) arguments = *a;
  return route->second.call(arguments, context, *this);
}

mcp::CallOutcome ZorvMcpServer::list_resources() const {
  Json list = Json::array();
  list.push_back(dashboard_resource());
  return Json{{"resources", std::move(list)}};
}

mcp::CallOutcome ZorvMcpServer::read_resource(const Json& params) const {
  const auto uri = params.is_object() ? params.find("uri") : params.end();
  const std::string requested =
      uri != params.end() && uri->is_string() ? uri->get<std::string>() : std::string();
  if (auto page = read_dashboard_resource(requested)) return *page;
  return std::unexpected(mcp::RpcError{mcp::kResourceNotFound, requested, {}});
}

}  // namespace zorv::handler
