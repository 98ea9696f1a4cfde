#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "mcp_pool/mcp_records.hpp"
#include "mcp_servers/manifest_pins.hpp"

namespace zorv::truth_engine {

// `truth_config.json` in the home directory, written by the user and read on every lookup.
struct TruthConfig {
  bool context7_enabled = true;
  std::optional<std::string> context7_url;
  std::optional<std::vector<std::string>> context7_command;
  bool tier1_docs_enabled = false;
  std::optional<std::string> tier1_docs_endpoint;
  std::optional<std::string> tier1_docs_api_key;  // a secret: never logged or written
  std::optional<std::string> tier1_docs_api_key_env;
  std::vector<std::string> tier1_allowed_domains;
};

// How the documentation MCP server is reached: a URL, or a command started over stdio.
struct DocsServerConfig {
  std::string name;
  std::optional<std::string> url;
  std::vector<std::string> command;  // program and arguments when not reached by URL
  std::string package_pin;
  bool pinned = true;
  // The entry of `mcp_servers.json` the server came from, used as configured.
  std::optional<mcp_pool::McpServerConfig> configured;
};

struct Tier1DocsEndpoint {
  std::string endpoint;
  std::optional<std::string> api_key;
};

inline constexpr std::string_view kContext7PackagePin = mcp_servers::kDocsServerPackagePin;

std::vector<std::string> default_tier1_allowed_domains();
// Defaults when the file does not exist; I/O and JSON errors otherwise.
Result<TruthConfig> load_truth_config(const core::HomeLayout& home);
// The environment, then the file, then the "context7" entry of `mcp_servers.json`; nothing
// when none names a server (or that file does not read).
std::optional<DocsServerConfig> resolve_context7_server(const core::HomeLayout& home,
                                                        const TruthConfig& config);
std::optional<Tier1DocsEndpoint> resolve_tier1_docs_endpoint(const TruthConfig& config);
// Empty when the lower-cased host is loopback or within an allowed domain; else the error.
Status check_tier1_host(std::string_view host, const TruthConfig& config);

}  // namespace zorv::truth_engine
