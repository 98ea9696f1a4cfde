/*
 * Reports which local models are installed and active, and switches between them. Status reloads
 * the shared configuration from the home before reading it; the installed list reads the
 * configuration as held in memory. A switch acts on the home and that shared configuration, then
 * answers with the same installed list, so the caller sees the state after the change. Bad
 * arguments come back as invalid parameters, failed model operations as mapped core errors.
 */
#include "handler/model_tools.hpp"

#include <fmt/format.h>

#include "core/ids.hpp"
#include "handler/tool_entry.hpp"
#include "models/inventory/installed_models.hpp"
#include "models/live_model_config.hpp"
#include "models/runtime_state/active_model_status.hpp"
#include "models/runtime_state/model_status_totals.hpp"
#include "models/runtime_state/model_switch.hpp"
#include "storage/common_ops.hpp"

namespace zorv::handler {

namespace {

// The reload's outcome is discarded, so a failed reload does not fail the call; the status then
// describes the configuration in place.
mcp::CallOutcome run_get_model_status(const std::optional<Json>&, mcp::RequestContext&,
                                      app::CallTelemetry&, ZorvMcpServer& server) {
  auto& state = server.state();
  (void)models::reload_live_config(state.context->home, *state.context->model_config);
  return structured_tool_result(record_kit::write_record(
      models::model_status_with_totals(state.context->model_config, state.context->db)));
}

// Both callers announce this report's schema, so its record type and report_schema below have to
// change together.
mcp::CallOutcome installed_report(const McpState& state) {
  return structured_tool_result(record_kit::write_record(
      models::installed_models_report(state.context->home, state.context->model_config->read())));
}

mcp::CallOutcome run_list_installed_models(const std::optional<Json>&, mcp::RequestContext&,
                                           app::CallTelemetry&, ZorvMcpServer& server) {
  return installed_report(server.state());
}

mcp::RpcError invalid_params(std::string message) {
  return mcp::RpcError{mcp::kInvalidParams, std::move(message), {}};
}

// Actions are compared exactly, so "Activate" ends in the error branch. An action that succeeds
// goes on to the report at the end.
mcp::CallOutcome run_switch_model(ToolSwitchModelParams params, ZorvMcpServer& server) {
  auto& state = server.state();
  const std::string& action = params.action;
  if (action == "activate") {
    // The record leaves the path optional because two of the four actions need none, so its
    // presence is checked here; an empty string counts as present and goes on to the switch.
    if (!params.path)
      return std::unexpected(invalid_params("`path` is required for action='activate'"));
    auto config = models::switch_to_installed_model(state.context->home,
                                                    *state.context->model_config, *params.path);
    if (!config) return std::unexpected(map_core_error(config.error()));
  } else if (action == "deactivate") {
    auto config = models::switch_to_light_mode(state.context->home, *state.context->model_config);
    if (!config) return std::unexpected(map_core_error(config.error()));
  } else if (action == "unload") {
    (void)models::unload_idle_models(0, true);
  } else if (action == "delete") {
    if (!params.path)
      return std::unexpected(invalid_params("`path` is required for action='delete'"));
    // A delete that fails returns before the reload; after a success the configuration is reloaded
    // first, so the report is not built from the one held before the removal.
    auto removed = models::delete_installed_model(state.context->home, *params.path);
    if (!removed) return std::unexpected(map_core_error(removed.error()));
    (void)models::reload_live_config(state.context->home, *state.context->model_config);
  } else {
    return std::unexpected(invalid_params(fmt::format(
        "Unknown model switch action '{}'; expected activate|deactivate|unload|delete", action)));
  }
  return installed_report(state);
}

}  // namespace

void register_model_tools(ToolTable& tools) {
  // One schema object is shared by the two tools that take no parameters; their handlers ignore
  // the raw arguments.
  const auto empty_input = std::make_shared<const Json>(record_kit::empty_input_schema());
  const auto report_schema = record_kit::announced_output_schema(
      record_kit::ValueTraits<models::InstalledModelsReport>::type_info());
  add_route(tools,
            ToolListing{"tool_get_model_status",
                        "Returns the live active embedding model, execution device, vector "
                        "dimension, sqlite-vec coverage, Energy Saver profile, and any model load "
                        "errors.",
                        empty_input,
                        record_kit::announced_output_schema(
                            record_kit::ValueTraits<models::ModelStatusWithTotals>::type_info()),
                        std::nullopt},
            &run_get_model_status);
  add_route(tools,
            ToolListing{"tool_list_installed_models",
                        "Scans `~/.zorv/models/{embed,rerank,llm}` and custom local paths, "
                        "returning exact measured disk bytes (GB/MB), format, dimensions, and "
                        "Active/Loaded/Incomplete status.",
                        empty_input, report_schema, std::nullopt},
            &run_list_installed_models);
  add_route(tools,
            listing<ToolSwitchModelParams>(
                "tool_switch_model",
                "Switches active/deactive state for local models (`activate`, `deactivate` to "
                "InstantLight 0-RAM, `unload` RAM session, or `delete` inside "
                "`~/.zorv/models/`).",
                report_schema),
            with_params<ToolSwitchModelParams>(&run_switch_model));
}

}  // namespace zorv::handler
