#pragma once

// Building blocks of a tool's route: its listing and a call entry that decodes the parameter
// record before the handler runs.

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "handler/tool_router.hpp"
#include "record_kit/decode_error.hpp"
#include "record_kit/record.hpp"

namespace zorv::handler {

// `run` takes the decoded record and the server; before the server, the call's context when
// it talks to the client, and then the call's telemetry when it notes events:
// (P, ZorvMcpServer&), (P, mcp::RequestContext&, ZorvMcpServer&),
// (P, app::CallTelemetry&, ZorvMcpServer&) or
// (P, mcp::RequestContext&, app::CallTelemetry&, ZorvMcpServer&).
template <class P, class Run>
CallEntry with_params(Run run) {
  return [run = std::move(run)](const std::optional<Json>& arguments, mcp::RequestContext& context,
                                app::CallTelemetry& call_telemetry,
                                ZorvMcpServer& server) -> mcp::CallOutcome {
    auto params = record_kit::decode_record<P>(arguments.value_or(Json::object()));
    if (!params) {
      return std::unexpected(mcp::RpcError{
          mcp::kInvalidParams, record_kit::invalid_parameters_message(params.error()), {}});
    }
    if constexpr (std::is_invocable_v<const Run&, P, mcp::RequestContext&, app::CallTelemetry&,
                                      ZorvMcpServer&>) {
      return run(std::move(*params), context, call_telemetry, server);
    } else if constexpr (std::is_invocable_v<const Run&, P, app::CallTelemetry&, ZorvMcpServer&>) {
      return run(std::move(*params), call_telemetry, server);
    } else if constexpr (std::is_invocable_v<const Run&, P, mcp::RequestContext&, ZorvMcpServer&>) {
      return run(std::move(*params), context, server);
    } else {
      return run(std::move(*params), server);
    }
  };
}

template <class P>
ToolListing listing(std::string name, std::string description,
                    std::shared_ptr<const Json> output_schema) {
  auto input = record_kit::announced_input_schema(record_kit::ValueTraits<P>::type_info());
  if (!input) {
    // A record definition fault, never an agent's input.
    spdlog::critical("Invalid input schema for `{}`: {}", record_kit::RecordInfo<P>::name,
                     input.error());
    std::abort();
  }
  return ToolListing{std::move(name), std::move(description), *input, std::move(output_schema),
                     std::nullopt};
}

// Appends a tool to the router's table; the entry is returned for its `ui` and
// `counts_as_activity`.
inline ToolRoute& add_route(ToolTable& tools, ToolListing l, CallEntry call) {
  return tools.emplace_back(ToolRoute{std::move(l), std::move(call)});
}

}  // namespace zorv::handler
