#include <mutex>
#include <string>

#include "auth_middleware/token_store.hpp"
#include "autostart/autostart.hpp"
#include "commands/bodies.hpp"
#include "commands/follow_ups.hpp"
#include "desktop_state.hpp"
#include "harnesses/custom_agents.hpp"
#include "harnesses/targets.hpp"
#include "record_kit/record.hpp"
#include "telemetry/bridge.hpp"

namespace zorv::desktop::commands {

namespace {

json::Value agent_json(const harnesses::CustomAgentConfig& agent) {
  return record_kit::write_record_ordered(agent);
}

}  // namespace

CommandResult list_custom_agents_cmd(DesktopState& state, const json::Value&) {
  json::Value out = json::Value::array();
  for (const auto& agent : harnesses::load_custom_agents(state.home.root())) {
    out.push_back(agent_json(agent));
  }
  return out;
}

// An HTTPS entry carries the token the server checks now and the address it serves on now, so
// the agent it wires connects as written.
CommandResult upsert_custom_agent_cmd(DesktopState& state, const json::Value& args) {
  auto entry = harnesses::decode_custom_agent(util::Json(args["entry"]));
  if (!entry) return std::unexpected(entry.error().message());
  const auto& server = state.core ? state.core->https_server : nullptr;
  if (!server) {
    return std::unexpected(CoreError::internal("the HTTPS server control is not built").message());
  }
  const std::string mcp_url = server->status().mcp_url;
  const std::string token = auth_middleware::current_auth_token(server->token_store());
  auto stored = harnesses::upsert_custom_agent(state.home.root(), harnesses::resolve_cli_binary(),
                                               mcp_url, token, std::move(*entry));
  if (!stored) return std::unexpected(stored.error().message());
  refresh_agent_registry(state);
  return agent_json(*stored);
}

CommandResult remove_custom_agent_cmd(DesktopState& state, const json::Value& args) {
  const auto id = args["id"].get<std::string>();
  auto removed = harnesses::remove_custom_agent(state.home.root(), id);
  if (!removed) return std::unexpected(removed.error().message());
  // Its satellite goes whether or not the list held it: the bridge may still show an agent
  // removed by hand.
  if (state.core && state.core->telemetry_bridge) {
    auto& shared = *state.core->telemetry_bridge;
    std::lock_guard lock(shared.mutex);
    (void)telemetry::remove_satellite(shared.bridge, id);
  }
  return json::Value(*removed);
}

CommandResult get_startup_status_cmd(DesktopState& state, const json::Value&) {
  return record_kit::write_record_ordered(autostart::get_startup_status(state.home));
}

CommandResult set_startup_config_cmd(DesktopState& state, const json::Value& args) {
  const bool enabled = args["enabled"].get<bool>();
  const bool hidden = args["hiddenTray"].get<bool>();
  auto status = autostart::set_startup_config(state.home, enabled, hidden);
  if (!status) return std::unexpected(status.error().message());
  // The operation stored both switches; the live record follows so that its readers need not
  // reload it.
  state.ui_prefs->update([&](ui_prefs::UiPrefs& live) {
    live.launch_at_startup = status->enabled;
    live.start_hidden_in_tray = status->hidden_tray;
  });
  return record_kit::write_record_ordered(*status);
}

}  // namespace zorv::desktop::commands
