#include <string>
#include <vector>

#include "auth_middleware/token_store.hpp"
#include "commands/bodies.hpp"
#include "desktop_state.hpp"
#include "harnesses/install_prompt.hpp"
#include "harnesses/targets.hpp"
#include "harnesses/wiring.hpp"
#include "importers/import_sources.hpp"
#include "record_kit/record.hpp"

namespace zorv::desktop::commands {
namespace {

// A target is named by its id, as the harness wiring spells it.
record_kit::DecodeStatus decode_harness_target(const util::Json& v, harnesses::HarnessTarget& out) {
  std::string id;
  if (auto s = record_kit::ValueTraits<std::string>::decode(v, id); !s) return s;
  auto target = harnesses::parse_harness_target(id);
  if (!target) return std::unexpected(target.error().text());
  out = *target;
  return {};
}

}  // namespace

// The arguments of the commands below, in the order they are checked.
struct WireHarnessToggleArgs {
  harnesses::HarnessTarget target;
  bool enabled;
};

}  // namespace zorv::desktop::commands

namespace zorv::record_kit {

ZORV_COMMAND_ARGS(desktop::commands::WireHarnessToggleArgs,
                  decoded_by(required("target", &R::target),
                             &desktop::commands::decode_harness_target),
                  required("enabled", &R::enabled));

}  // namespace zorv::record_kit

namespace zorv::desktop::commands {
namespace {

std::string current_mcp_url(const DesktopState& state) {
  if (!state.core->https_server) return {};
  return state.core->https_server->status().mcp_url;
}

std::string current_token(const DesktopState& state) {
  if (!state.core->https_server) return {};
  return auth_middleware::current_auth_token(state.core->https_server->token_store());
}

}  // namespace

CommandResult get_agent_install_prompt(DesktopState& state) {
  // The window always offers the whole guide; the other modes are for the tool's callers.
  const auto prompt = harnesses::build_universal_install_prompt(
      state.home, harnesses::resolve_cli_binary(), current_mcp_url(state), "full");
  return record_kit::write_record_ordered(prompt);
}

CommandResult wire_harness_toggle(DesktopState& state, WireHarnessToggleArgs args) {
  const harnesses::HarnessTarget* target = &args.target;
  if (args.enabled) {
    harnesses::WireHarnessOptions options;
    options.targets = {*target};
    // Entries launch the command-line program beside this one: every agent can start it,
    // while an HTTPS entry would need the agent to trust the home's own CA.
    options.transport = harnesses::kDefaultWireTransport;
    options.url = current_mcp_url(state);
    options.bearer_token = current_token(state);
    options.binary_path = harnesses::resolve_cli_binary();
    auto wired = harnesses::wire_harnesses(state.home, options);
    if (!wired) return fail(wired.error());
  } else {
    auto removed = harnesses::unwire_harness(*target, state.home, std::nullopt, std::nullopt);
    if (!removed) return fail(removed.error());
  }
  auto status = harnesses::list_harness_wire_status(state.home, std::nullopt, std::nullopt);
  if (!status) return fail(status.error());
  return record_kit::write_value_ordered(*status);
}

CommandResult detect_local_agents(DesktopState&) {
  auto text = importers::discovered_import_sources_json(importers::discover_import_sources());
  if (!text) return fail(text.error());
  auto value = json::parse(*text);
  if (!value) return fail(value.error());
  return std::move(*value);
}

constinit const CommandRoute route::detect_local_agents =
    without_args<commands::detect_local_agents>;
constinit const CommandRoute route::get_agent_install_prompt =
    without_args<commands::get_agent_install_prompt>;
constinit const CommandRoute route::wire_harness_toggle =
    with_args<WireHarnessToggleArgs, commands::wire_harness_toggle>;

}  // namespace zorv::desktop::commands
