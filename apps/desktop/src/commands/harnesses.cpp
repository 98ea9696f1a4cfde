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

std::string current_mcp_url(const DesktopState& state) {
  if (!state.core || !state.core->https_server) return {};
  return state.core->https_server->status().mcp_url;
}

std::string current_token(const DesktopState& state) {
  if (!state.core || !state.core->https_server) return {};
  return auth_middleware::current_auth_token(state.core->https_server->token_store());
}

}  // namespace

CommandResult get_agent_install_prompt(DesktopState& state, const json::Value&) {
  // The window always offers the whole guide; the other modes are for the tool's callers.
  const auto prompt = harnesses::build_universal_install_prompt(
      state.home, harnesses::resolve_cli_binary(), current_mcp_url(state), "full");
  return record_kit::write_record_ordered(prompt);
}

CommandResult wire_harness_toggle(DesktopState& state, const json::Value& args) {
  auto target = harnesses::parse_harness_target(args["target"].get<std::string>());
  if (!target) return std::unexpected(target.error().message());
  if (args["enabled"].get<bool>()) {
    harnesses::WireHarnessOptions options;
    options.targets = {*target};
    // Entries launch the command-line program beside this one: every agent can start it,
    // while an HTTPS entry would need the agent to trust the home's own CA.
    options.transport = harnesses::kDefaultWireTransport;
    options.url = current_mcp_url(state);
    options.bearer_token = current_token(state);
    options.binary_path = harnesses::resolve_cli_binary();
    auto wired = harnesses::wire_harnesses(state.home, options);
    if (!wired) return std::unexpected(wired.error().message());
  } else {
    auto removed = harnesses::unwire_harness(*target, state.home, std::nullopt, std::nullopt);
    if (!removed) return std::unexpected(removed.error().message());
  }
  auto status = harnesses::list_harness_wire_status(state.home, std::nullopt, std::nullopt);
  if (!status) return std::unexpected(status.error().message());
  return record_kit::write_value_ordered(*status);
}

CommandResult detect_local_agents(DesktopState&, const json::Value&) {
  auto text = importers::discovered_import_sources_json(importers::discover_import_sources());
  if (!text) return std::unexpected(text.error().message());
  auto value = json::parse(*text);
  if (!value) return std::unexpected(value.error().message());
  return std::move(*value);
}

}  // namespace zorv::desktop::commands
