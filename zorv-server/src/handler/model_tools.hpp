#pragma once

#include <map>
#include <string>

#include "handler/app_state.hpp"
#include "handler/records/model_records.hpp"
#include "handler/tool_router.hpp"

namespace zorv::handler {

// Loads the saved model configuration and makes it the state's copy; an error leaves the copy.
Result<models::ModelConfig> reload_model_config(ZorvAppState& state);

// The live model status with the memory totals of the shared database and the built-in
// agent's, as tool_get_model_status and the dashboard report them.
records::ToolGetModelStatusResult model_status_with_totals(const ZorvAppState& state);

// Adds tool_get_model_status, tool_list_installed_models and tool_switch_model.
void register_model_tools(std::map<std::string, ToolRoute>& tools);

}  // namespace zorv::handler
