#include <fmt/format.h>

#include <string>

#include "auth_middleware/token_store.hpp"
#include "commands/bodies.hpp"
#include "desktop_state.hpp"
#include "https/https_server.hpp"
#include "https/network_config.hpp"
#include "util/unicode_space.hpp"

namespace zorv::desktop::commands {
namespace {

// Start-up fails when it cannot build the server's control, so every command sees one; this
// only keeps a test state without it from crashing.
std::expected<https::HttpsServerControl*, std::string> server_control(DesktopState& state) {
  if (!state.core || !state.core->https_server) {
    return std::unexpected(CoreError::internal("the HTTPS server is not set up").message());
  }
  return state.core->https_server.get();
}

CommandResult status_json(const https::HttpsServerControl& control) {
  auto value = json::parse(control.status().to_json());
  if (!value) return std::unexpected(value.error().message());
  return std::move(*value);
}

}  // namespace

// Every check comes before the stop, so a refused address or port leaves the running server
// alone.
CommandResult reload_network(DesktopState& state, const json::Value& args) {
  const std::string requested = args["bindIp"].get<std::string>();
  const auto port = args["port"].get<std::uint16_t>();
  const auto ip = https::IpAddress::parse(util::trim_unicode_whitespace(requested));
  if (!ip)
    return std::unexpected(
        fmt::format("Invalid IP address '{}': invalid IP address syntax", requested));
  if (auto ok = https::validate_bind_ip(*ip); !ok) return std::unexpected(ok.error().text());
  if (port == 0) return std::unexpected(std::string("Port must be between 1 and 65535"));
  auto control = server_control(state);
  if (!control) return std::unexpected(control.error());
  // The TLS mode stays what is stored: this command moves the endpoint only.
  https::NetworkConfig config = (*control)->config();
  config.bind_ip = *ip;
  config.port = port;
  if (auto ok = (*control)->reload(config); !ok) return std::unexpected(ok.error().text());
  return status_json(**control);
}

CommandResult get_bearer_token(DesktopState& state, const json::Value&) {
  auto control = server_control(state);
  if (!control) return std::unexpected(control.error());
  return json::Value(auth_middleware::current_auth_token((*control)->token_store()));
}

CommandResult rotate_bearer_token(DesktopState& state, const json::Value&) {
  auto control = server_control(state);
  if (!control) return std::unexpected(control.error());
  auto token = auth_middleware::rotate_auth_token((*control)->token_store());
  if (!token) return std::unexpected(token.error().message());
  return json::Value(std::move(*token));
}

}  // namespace zorv::desktop::commands
