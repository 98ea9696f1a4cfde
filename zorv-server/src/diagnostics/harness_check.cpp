#include "diagnostics/harness_check.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace zorv::diagnostics {

namespace {

constexpr std::string_view kId = "harness_config_health";
constexpr std::string_view kComponent = "harnesses";
constexpr std::string_view kWireFix =
    "Run `zorv wire-harnesses --target vovoreroder --stdio` or use `tool_get_install_prompt`.";

DiagnosticCheck finding(std::string_view status, std::string symptom, std::string root_cause,
                        std::string fix, bool auto_fixable) {
  return DiagnosticCheck{std::string(kId),   std::string(kComponent), std::string(status),
                         std::move(symptom), std::move(root_cause),   std::move(fix),
                         auto_fixable};
}

}  // namespace

Result<harnesses::HarnessAuditReport> audit_agent_configs(
    const core::HomeLayout& home, const std::optional<std::filesystem::path>& user_home,
    const std::optional<std::filesystem::path>& project_root) {
  return harnesses::audit_harnesses(home, user_home, std::nullopt, project_root);
}

DiagnosticCheck harness_finding(const Result<harnesses::HarnessAuditReport>& audit) {
  if (!audit) {
    return finding(kWarn,
                   fmt::format("Could not audit harness configs: {}", audit.error().message()),
                   "Unable to resolve user home directory.",
                   "Pass explicit `user_home` or verify HOME env.", false);
  }
  if (audit->healthy && audit->wired_count > 0) {
    return finding(kPass,
                   fmt::format("All {} wired AI harness config(s) valid (zero syntax/schema/path "
                               "errors).",
                               audit->wired_count),
                   "Harness configs conform to strict JSON/TOML and absolute-path rules.",
                   "No action required.", false);
  }
  if (audit->healthy) {
    return finding(kWarn, "No AI agent harnesses currently have 'zorv' wired.",
                   "wire-harnesses has not been run for any local client yet.",
                   std::string(kWireFix), true);
  }
  std::vector<std::string> items;
  // The fix names the targets whose files are flagged, once each.
  std::vector<std::string> targets;
  bool workspace = false;
  for (const auto& f : audit->findings) {
    if (f.healthy) continue;
    items.push_back(fmt::format("{} ({}): {}", f.harness, f.status, fmt::join(f.issues, "; ")));
    std::string id = f.harness;
    if (id.ends_with("-workspace")) {
      id.resize(id.size() - std::string_view("-workspace").size());
      workspace = true;
    }
    id = fmt::format("--target {}", id);
    if (std::ranges::find(targets, id) == targets.end()) targets.push_back(std::move(id));
  }
  return finding(
      kFail,
      fmt::format("{} harness config issue(s): {}", audit->error_count, fmt::join(items, " | ")),
      "Malformed JSON/TOML, legacy Vovoreroder 'url'/'httpUrl' key, unsupported "
      "'timeout', or broken/tilde binary path.",
      fmt::format("Repair the flagged file, or wire it again: `zorv wire-harnesses {}{}`.",
                  fmt::join(targets, " "), workspace ? " --workspace" : ""),
      true);
}

DiagnosticCheck check_harness_configs(const HarnessAuditFn& audit, const core::HomeLayout& home,
                                      const std::optional<std::filesystem::path>& user_home,
                                      const std::optional<std::filesystem::path>& project_root) {
  const auto& run = audit ? audit : HarnessAuditFn(&audit_agent_configs);
  return harness_finding(run(home, user_home, project_root));
}

}  // namespace zorv::diagnostics
