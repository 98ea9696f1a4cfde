#include "harnesses/audit.hpp"

#include <fmt/format.h>

#include <sstream>
#include <system_error>

#include <toml++/toml.h>

#include "harnesses/config_files.hpp"
#include "harnesses/targets.hpp"
#include "platform/home_dir.hpp"
#include "util/json.hpp"

namespace zorv::harnesses {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRegisterFix =
    "Run `zorv wire-harnesses --target vovoreroder --stdio` to register Zorv.";
constexpr std::string_view kRepairFix =
    "Re-run `zorv wire-harnesses` to repair the Zorv MCP entry cleanly.";

bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec && fs::exists(path, ec);
}

// The command-line target that writes a harness's file: its audit name without the
// workspace suffix, so every fix names a target the program accepts.
std::string fix_target(std::string_view harness) {
  constexpr std::string_view kSuffix = "-workspace";
  if (harness.ends_with(kSuffix)) harness.remove_suffix(kSuffix.size());
  return std::string(harness);
}

// A finding that ends at the file itself: it cannot be read or parsed.
void mark_malformed(HarnessAuditFinding& f, std::string issue, std::string_view fix) {
  f.status = "malformed";
  f.healthy = false;
  f.issues.push_back(std::move(issue));
  f.suggested_fix = std::string(fix);
}

// The start every audit shares: the finding's name and path, then the file's text. Nothing
// when the finding is already complete: the file is missing (status "missing") or cannot be
// read (`read_failure` followed by the reader's text, and `read_fix`).
std::optional<std::string> open_config(HarnessAuditFinding& f, const std::string& harness,
                                       const fs::path& path, std::string_view read_failure,
                                       std::string_view read_fix) {
  f.harness = harness;
  f.config_path = display_path(path);
  if (!metadata_readable(path)) {
    f.status = "missing";
    return std::nullopt;
  }
  f.exists = true;
  auto text = read_text_file(path);
  if (!text) {
    mark_malformed(f, fmt::format("{}{}", read_failure, text.error()), read_fix);
    return std::nullopt;
  }
  return std::move(*text);
}

struct Checker {
  HarnessAuditFinding& f;
  void issue(std::string text, std::string_view status) {
    f.issues.push_back(std::move(text));
    f.status = std::string(status);
  }
};

}  // namespace

Result<fs::path> resolve_user_home(const std::optional<fs::path>& user_home) {
  if (user_home) return *user_home;
  if (auto home = platform::user_home_dir()) return *home;
  return fail(CoreError::config("Could not determine user home directory"));
}

HarnessAuditFinding audit_json_harness_config(const std::string& harness, const fs::path& path,
                                              bool vovoreroder_rules) {
  HarnessAuditFinding f;
  auto text = open_config(f, harness, path,
                          "Failed to read config: ", "Check file permissions and UTF-8 encoding.");
  if (!text) {
    if (!f.exists) {
      f.suggested_fix = fmt::format("Run `zorv wire-harnesses --target {}` if you use {}.",
                                    fix_target(harness), harness);
    }
    return f;
  }
  auto parsed = json::parse_sorted(*text, json::DuplicateKeys::LastWins);
  if (!parsed) {
    mark_malformed(f, fmt::format("Invalid JSON syntax: {}", parsed.error().text()),
                   "Fix strict JSON syntax (remove comments or trailing commas) and re-run `zorv "
                   "wire-harnesses`.");
    if (text->find("//") != std::string::npos || text->find("/*") != std::string::npos) {
      f.issues.emplace_back("Inline comments (// or /*) are not allowed in strict JSON.");
    }
    f.may_hold_zorv_entry = text->find("\"zorv\"") != std::string::npos;
    return f;
  }
  const Json& doc = *parsed;
  f.status = "ok";
  Checker c{f};
  if (vovoreroder_rules && doc.is_object() && doc.contains("timeout")) {
    c.issue("Unsupported top-level 'timeout' key in Vovoreroder mcp_config.json.",
            "invalid_schema");
  }
  const auto servers_it = doc.is_object() ? doc.find("mcpServers") : doc.end();
  if (!doc.is_object() || servers_it == doc.end() || !servers_it->is_object()) {
    c.issue("Missing 'mcpServers' object.", "invalid_schema");
    f.healthy = false;
    f.suggested_fix = "Add an `\"mcpServers\": {}` object or run `zorv wire-harnesses`.";
    return f;
  }
  const Json& servers = *servers_it;
  if (vovoreroder_rules) {
    for (const auto& [name, server] : servers.items()) {
      if (!server.is_object()) continue;
      if (server.contains("url") || server.contains("httpUrl")) {
        c.issue(
            fmt::format(
                "Server '{}' uses legacy 'url'/'httpUrl' key; Vovoreroder requires 'serverUrl'.",
                name),
            "legacy_key");
      }
      if (auto cmd = server.find("command"); cmd != server.end() && cmd->is_string() &&
                                             cmd->get_ref<const std::string&>().starts_with("~")) {
        c.issue(
            fmt::format("Server '{}' uses '~' in command '{}'; Vovoreroder does not expand '~'.",
                        name, cmd->get<std::string>()),
            "broken_binary_path");
      }
    }
  }
  const auto entry = servers.find(std::string(kEntryName));
  if (entry == servers.end()) {
    if (f.issues.empty()) f.status = "unwired";
    f.healthy = f.issues.empty();
    f.suggested_fix = std::string(kRegisterFix);
    return f;
  }
  const auto cmd = entry->is_object() ? entry->find("command") : entry->end();
  if (cmd != entry->end() && cmd->is_string()) {
    const auto& command = cmd->get_ref<const std::string&>();
    if (auto problem = check_command_path(command)) {
      c.issue(std::move(*problem), "broken_binary_path");
    } else if (vovoreroder_rules && !fs::path(command).is_absolute()) {
      c.issue(
          fmt::format("Zorv command '{}' in Vovoreroder config must be an absolute path.", command),
          "broken_binary_path");
    }
  } else if (!entry->is_object() || (!entry->contains("serverUrl") && !entry->contains("url"))) {
    c.issue("Zorv entry has neither 'command' nor 'serverUrl'/'url'.", "invalid_schema");
  }
  f.zorv_configured = true;
  f.healthy = f.issues.empty();
  if (!f.issues.empty()) f.suggested_fix = std::string(kRepairFix);
  return f;
}

HarnessAuditFinding audit_toml_harness_config(const std::string& harness, const fs::path& path) {
  HarnessAuditFinding f;
  auto text =
      open_config(f, harness, path, "Failed to read TOML config: ", "Check file permissions.");
  if (!text) return f;
  auto doc = parse_toml(*text);
  if (!doc) {
    mark_malformed(f, fmt::format("Invalid TOML syntax: {}", doc.error()),
                   "Fix TOML syntax errors.");
    f.may_hold_zorv_entry = text->find("zorv") != std::string::npos;
    return f;
  }
  const auto* servers = doc->get_as<toml::table>("mcp_servers");
  const auto* entry = servers != nullptr ? servers->get_as<toml::table>(kEntryName) : nullptr;
  if (entry == nullptr) {
    f.status = "unwired";
    return f;
  }
  f.zorv_configured = true;
  f.status = "ok";
  if (const auto* command = entry->get_as<std::string>("command")) {
    if (auto problem = check_command_path(command->get())) {
      f.issues.push_back(std::move(*problem));
      f.status = "broken_binary_path";
      f.suggested_fix = "Re-run `zorv wire-harnesses` to update the binary path.";
    }
  }
  f.healthy = f.issues.empty();
  return f;
}

Result<HarnessAuditReport> audit_harnesses(const core::HomeLayout& home,
                                           const std::optional<fs::path>& user_home,
                                           const std::optional<fs::path>& config_dir,
                                           const std::optional<fs::path>& workspace) {
  auto uh = resolve_user_home(user_home);
  if (!uh) return fail(uh.error());
  const fs::path& u = *uh;
  HarnessAuditReport report;
  auto& out = report.findings;
  out.push_back(audit_json_harness_config(
      "vovoreroder", harness_config_path(HarnessTarget::vovoreroder, home.root(), u, config_dir),
      true));
  if (workspace) {
    const auto agents = *workspace / ".agents" / "mcp_config.json";
    if (metadata_readable(agents)) {
      out.push_back(audit_json_harness_config("vovoreroder-workspace", agents, true));
    }
    const auto cursor = *workspace / ".cursor" / "mcp.json";
    if (metadata_readable(cursor)) {
      out.push_back(audit_json_harness_config("cursor-workspace", cursor, false));
    }
  }
  for (auto t : {HarnessTarget::claude_code, HarnessTarget::claude_desktop, HarnessTarget::cursor,
                 HarnessTarget::roo_code}) {
    out.push_back(audit_json_harness_config(std::string(harness_target_id(t)),
                                            harness_config_path(t, home.root(), u, config_dir),
                                            false));
  }
  for (auto t : {HarnessTarget::codex, HarnessTarget::grok}) {
    out.push_back(audit_toml_harness_config(std::string(harness_target_id(t)),
                                            harness_config_path(t, home.root(), u, config_dir)));
  }
  for (const auto& f : out) {
    if (f.zorv_configured) ++report.wired_count;
    if (!f.healthy) ++report.error_count;
  }
  report.healthy = report.error_count == 0;
  return report;
}

}  // namespace zorv::harnesses
