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

// An agent entry is an object: its array form is refused as the window never sends one.
record_kit::DecodeStatus decode_custom_agent_arg(const util::Json& v,
                                                 harnesses::CustomAgentConfig& out) {
  if (!v.is_object()) return record_kit::invalid_type(v, "struct CustomAgentConfig");
  auto entry = harnesses::decode_custom_agent(v);
  if (!entry) return std::unexpected(entry.error().text());
  out = std::move(*entry);
  return {};
}

}  // namespace

// The arguments of the commands below, in the order they are checked.
struct RemoveCustomAgentCmdArgs {
  std::string id;
};

struct SetStartupConfigCmdArgs {
  bool enabled;
  bool hidden_tray;
};

struct UpsertCustomAgentCmdArgs {
  harnesses::CustomAgentConfig entry;
};

}  // namespace zorv::desktop::commands

namespace zorv::record_kit {

ZORV_COMMAND_ARGS(desktop::commands::RemoveCustomAgentCmdArgs, required("id", &R::id));

ZORV_COMMAND_ARGS(desktop::commands::SetStartupConfigCmdArgs, required("enabled", &R::enabled),
                  required("hiddenTray", &R::hidden_tray));

ZORV_COMMAND_ARGS(desktop::commands::UpsertCustomAgentCmdArgs,
                  decoded_by(required("entry", &R::entry),
                             &desktop::commands::decode_custom_agent_arg));

}  // namespace zorv::record_kit

namespace zorv::desktop::commands {

namespace {

json::Value agent_json(const harnesses::CustomAgentConfig& agent) {
  return record_kit::write_record_ordered(agent);
}

}  // namespace

CommandResult list_custom_agents_cmd(DesktopState& state) {
  json::Value out = json::Value::array();
  for (const auto& agent : harnesses::load_custom_agents(state.home.root())) {
    out.push_back(agent_json(agent));
  }
  return out;
}

// An HTTPS entry carries the token the server checks now and the address it serves on now, so
// the agent it wires connects as written.
CommandResult upsert_custom_agent_cmd(DesktopState& state, UpsertCustomAgentCmdArgs args) {
  const auto& server = state.core->https_server;
  if (!server) {
    return fail(CoreError::internal("the HTTPS server control is not built"));
  }
  const std::string mcp_url = server->status().mcp_url;
  const std::string token = auth_middleware::current_auth_token(server->token_store());
  auto stored = harnesses::upsert_custom_agent(state.home.root(), harnesses::resolve_cli_binary(),
                                               mcp_url, token, std::move(args.entry));
  if (!stored) return fail(stored.error());
  refresh_agent_registry(state);
  return agent_json(*stored);
}

CommandResult remove_custom_agent_cmd(DesktopState& state, RemoveCustomAgentCmdArgs args) {
  const auto id = args.id;
  auto removed = harnesses::remove_custom_agent(state.home.root(), id);
  if (!removed) return fail(removed.error());
  // Its satellite goes whether or not the list held it: the bridge may still show an agent
  // removed by hand.
  {
    auto& shared = *state.core->telemetry_bridge;
    std::lock_guard lock(shared.mutex);
    (void)telemetry::remove_satellite(shared.bridge, id);
  }
  return json::Value(*removed);
}

CommandResult get_startup_status_cmd(DesktopState& state) {
  return record_kit::write_record_ordered(autostart::get_startup_status(state.home));
}

CommandResult set_startup_config_cmd(DesktopState& state, SetStartupConfigCmdArgs args) {
  const bool enabled = args.enabled;
  const bool hidden = args.hidden_tray;
  auto status = autostart::set_startup_config(state.home, enabled, hidden);
  if (!status) return fail(status.error());
  // The operation stored both switches; the live record follows so that its readers need not
  // reload it.
  state.ui_prefs->update([&](ui_prefs::UiPrefs& live) {
    live.launch_at_startup = status->enabled;
    live.start_hidden_in_tray = status->hidden_tray;
  });
  return record_kit::write_record_ordered(*status);
}

constinit const CommandRoute route::get_startup_status_cmd =
    without_args<commands::get_startup_status_cmd>;
constinit const CommandRoute route::list_custom_agents_cmd =
    without_args<commands::list_custom_agents_cmd>;
constinit const CommandRoute route::remove_custom_agent_cmd =
    with_args<RemoveCustomAgentCmdArgs, commands::remove_custom_agent_cmd>;
constinit const CommandRoute route::set_startup_config_cmd =
    with_args<SetStartupConfigCmdArgs, commands::set_startup_config_cmd>;
constinit const CommandRoute route::upsert_custom_agent_cmd =
    with_args<UpsertCustomAgentCmdArgs, commands::upsert_custom_agent_cmd>;

}  // namespace zorv::desktop::commands
