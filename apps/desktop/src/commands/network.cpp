#include <fmt/format.h>

#include <string>

#include "auth_middleware/token_store.hpp"
#include "commands/bodies.hpp"
#include "desktop_state.hpp"
#include "https/https_server.hpp"
#include "https/network_config.hpp"
#include "util/unicode_space.hpp"

namespace zorv::desktop::commands {

// The arguments of the commands below, in the order they are checked.
struct ReloadNetworkArgs {
  std::string bind_ip;
  std::uint16_t port;
};

}  // namespace zorv::desktop::commands

namespace zorv::record_kit {

ZORV_COMMAND_ARGS(desktop::commands::ReloadNetworkArgs, required("bindIp", &R::bind_ip),
                  required("port", &R::port));

}  // namespace zorv::record_kit

namespace zorv::desktop::commands {
namespace {

// Start-up fails when it cannot build the server's control, so every command sees one; this
// only keeps a test state without it from crashing.
Result<https::HttpsServerControl*> server_control(DesktopState& state) {
  if (!state.core->https_server) {
    return fail(CoreError::internal("the HTTPS server is not set up"));
  }
  return state.core->https_server.get();
}

CommandResult status_json(const https::HttpsServerControl& control) {
  auto value = json::parse(control.status().to_json());
  if (!value) return fail(value.error());
  return std::move(*value);
}

}  // namespace

// Every check comes before the stop, so a refused address or port leaves the running server
// alone.
CommandResult reload_network(DesktopState& state, ReloadNetworkArgs args) {
  const std::string requested = args.bind_ip;
  const auto port = args.port;
  const auto ip = https::IpAddress::parse(util::trim_unicode_whitespace(requested));
  if (!ip)
    return refuse(fmt::format("Invalid IP address '{}': invalid IP address syntax", requested));
  if (auto ok = https::validate_bind_ip(*ip); !ok) return fail_with_text(ok.error());
  if (port == 0) return refuse(std::string("Port must be between 1 and 65535"));
  auto control = server_control(state);
  if (!control) return fail(control.error());
  // The TLS mode stays what is stored: this command moves the endpoint only.
  https::NetworkConfig config = (*control)->config();
  config.bind_ip = *ip;
  config.port = port;
  if (auto ok = (*control)->reload(config); !ok) return fail_with_text(ok.error());
  return status_json(**control);
}

CommandResult get_bearer_token(DesktopState& state) {
  auto control = server_control(state);
  if (!control) return fail(control.error());
  return json::Value(auth_middleware::current_auth_token((*control)->token_store()));
}

CommandResult rotate_bearer_token(DesktopState& state) {
  auto control = server_control(state);
  if (!control) return fail(control.error());
  auto token = auth_middleware::rotate_auth_token((*control)->token_store());
  if (!token) return fail(token.error());
  return json::Value(std::move(*token));
}

constinit const CommandRoute route::get_bearer_token = without_args<commands::get_bearer_token>;
constinit const CommandRoute route::reload_network =
    with_args<ReloadNetworkArgs, commands::reload_network>;
constinit const CommandRoute route::rotate_bearer_token =
    without_args<commands::rotate_bearer_token>;

}  // namespace zorv::desktop::commands
