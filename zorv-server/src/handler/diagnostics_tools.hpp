#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/self_diagnostics.hpp"
#include "handler/tool_router.hpp"

namespace zorv::handler {

// The configuration object of tool_get_config: mode, transport, home, default project root,
// HTTPS endpoint, model mode and UI-bridge session file.
Json server_config_report(const McpState& state);

// The HTTPS MCP address of the home's network settings (their defaults when unusable).
std::string mcp_endpoint_url(const core::HomeLayout& home);
// The same endpoint named by the bind address itself, which the certificate names too: an
// agent reaches it without any name lookup (127.0.0.1 for a loopback bind).
std::string mcp_address_endpoint_url(const core::HomeLayout& home);

// `settings_files`: the home's settings files that cannot be read, or were kept aside at a start.
diagnostics::DiagnosticCheck settings_files_check(const core::HomeLayout& home);

// What an HTTPS entry must name: the address the server listens on and the CA that signed its
// certificate.
struct HttpsWiringEndpoint {
  std::string url;
  std::filesystem::path ca_cert;
};
// Both as the desktop left them on its last start (network.json, which its server writes once
// it listens, and the certificate and CA in `certs/`); the reason instead when the desktop has
// not started on this home yet, or its files cannot be used.
std::expected<HttpsWiringEndpoint, std::string> https_wiring_endpoint(const core::HomeLayout& home);

// The UI bridge session file the state points at: its override, else the located one.
std::filesystem::path bridge_session_file(const McpState& state);

// The self-diagnosis run on the state (its project root already replaced by the call's).
diagnostics::SelfDiagnoseResult run_self_diagnostics(
    const McpState& state, const std::vector<diagnostics::ToolInfo>& tools, bool deep,
    const std::optional<std::filesystem::path>& user_home);

}  // namespace zorv::handler
