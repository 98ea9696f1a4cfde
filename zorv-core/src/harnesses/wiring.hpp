#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "harnesses/targets.hpp"
#include "record_kit/record.hpp"
#include "util/json.hpp"

// Writing the service's MCP entry into the agents' files, removing it, and the wire status.
namespace zorv::harnesses {

enum class WireTransport : std::uint8_t { stdio, https };

// What an entry uses unless HTTPS is asked for: every agent can launch the command-line
// program, while an HTTPS entry needs the agent to trust the home's own CA.
inline constexpr WireTransport kDefaultWireTransport = WireTransport::stdio;
// The home's CA certificate, which HTTPS entries tell the agent to trust.
inline constexpr std::string_view kLocalCaCertFileName = "zorv-local-ca.pem";

struct WireHarnessOptions {
  std::vector<HarnessTarget> targets;
  WireTransport transport = WireTransport::stdio;
  std::string url;
  std::string bearer_token;
  std::string binary_path;
  std::optional<std::filesystem::path> user_home;
  std::optional<std::filesystem::path> appdata_dir;
  std::optional<std::filesystem::path> workspace;
  bool workspace_scope = false;
  std::optional<std::filesystem::path> generic_output;
  bool dry_run = false;
  // The CA that signed the server's certificate; `<home>/certs/zorv-local-ca.pem` when absent.
  std::optional<std::filesystem::path> ca_cert_path;
};

struct HarnessWireReport {
  std::string target;
  std::string config_path;
  std::string transport;
  std::optional<std::string> companion_path;
  std::optional<std::string> backup_path;
  bool written = false;
  // HTTPS entries: the environment setting (`NAME=<CA path>`) that makes the agent trust the
  // home's CA; absent for stdio entries.
  std::optional<std::string> ca_trust{};
};

struct HarnessWireStatus {
  std::string target;
  std::string display_name;
  std::string config_path;
  bool wired = false;
};

// Why Claude Desktop gets no HTTPS entry.
inline constexpr std::string_view kClaudeDesktopStdioOnly =
    "Claude Desktop does not connect to remote servers listed in its configuration file; wire "
    "it with the stdio entry";

// Wires every target, or none: the first target that cannot be wired ends the run with its
// error (and an HTTPS run that names Claude Desktop is refused before any file is touched).
Result<std::vector<HarnessWireReport>> wire_harnesses(const core::HomeLayout& home,
                                                      const WireHarnessOptions& options);

// One target's part of a run that goes on past the targets it cannot wire.
struct HarnessWireOutcome {
  HarnessTarget target;
  Result<HarnessWireReport> report;
};
// Wires each target on its own, in order: a file that cannot be read, parsed or written stops
// only its own target, whose outcome is then the error. Fails as a whole only when the user's
// home cannot be resolved.
Result<std::vector<HarnessWireOutcome>> wire_each_harness(const core::HomeLayout& home,
                                                          const WireHarnessOptions& options);
Result<bool> unwire_harness(HarnessTarget target, const core::HomeLayout& home,
                            const std::optional<std::filesystem::path>& user_home,
                            const std::optional<std::filesystem::path>& appdata_dir);
Result<std::vector<HarnessWireStatus>> list_harness_wire_status(
    const core::HomeLayout& home, const std::optional<std::filesystem::path>& user_home,
    const std::optional<std::filesystem::path>& appdata_dir);

// Merges `entry` as `mcpServers.zorv` into a strict-JSON file; the backup's path when the
// file existed. `secret`: the entry carries a bearer token.
Result<std::optional<std::string>> write_json_mcp_entry(const std::filesystem::path& path,
                                                        const Json& entry, bool vovoreroder_rules,
                                                        bool dry_run, bool secret = false);
// Edits the `mcp_servers.zorv` table in place, every other byte of the file kept; the backup's
// path when the layout forced a whole rewrite instead. `headers_key` names the table of HTTP
// headers, which the two TOML agents spell differently.
Result<std::optional<std::string>> write_toml_mcp_entry(
    const std::filesystem::path& path, const WireHarnessOptions& options,
    const std::filesystem::path& home, bool dry_run, std::string_view headers_key = "http_headers");

// The environment setting that makes the target trust the CA at `ca`, as `NAME=<path>`.
std::string ca_trust_setting(HarnessTarget target, const std::filesystem::path& ca);

// JSON lines of the two records, keys in field order.
OrderedJson wire_report_to_json(const HarnessWireReport& report);
OrderedJson wire_status_to_json(const HarnessWireStatus& status);

}  // namespace zorv::harnesses

namespace zorv::record_kit {

ZORV_RECORD(harnesses::HarnessWireReport, "HarnessWireReport", required("target", &R::target),
            required("config_path", &R::config_path), required("transport", &R::transport),
            nullable("companion_path", &R::companion_path),
            nullable("backup_path", &R::backup_path), required("written", &R::written),
            omitted_when_none(optional("ca_trust", &R::ca_trust)));

ZORV_RECORD(harnesses::HarnessWireStatus, "HarnessWireStatus", required("target", &R::target),
            required("display_name", &R::display_name), required("config_path", &R::config_path),
            required("wired", &R::wired));

}  // namespace zorv::record_kit
