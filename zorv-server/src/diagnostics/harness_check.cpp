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
  // A file that holds no Zorv entry is no fault of the wiring: it is noted, and counts neither
  // way. A file that cannot be parsed counts when its text names `zorv`.
  std::vector<std::string> items;
  std::vector<std::string> notes;
  // The fix names the targets whose entries are flagged, once each, and the files that only a
  // hand can repair: wiring refuses a file it cannot parse, as it should.
  std::vector<std::string> targets;
  std::vector<std::string> flagged;
  std::vector<std::string> by_hand;
  bool workspace = false;
  for (const auto& f : audit->findings) {
    if (f.healthy) continue;
    const std::string issues = fmt::format("{}", fmt::join(f.issues, "; "));
    const bool malformed = f.status == "malformed";
    if (!f.zorv_configured && !(malformed && f.may_hold_zorv_entry)) {
      notes.push_back(fmt::format("{} ({}, {}): {}", f.harness, f.status, f.config_path, issues));
      continue;
    }
    items.push_back(fmt::format("{} ({}): {}", f.harness, f.status, issues));
    if (malformed) {
      by_hand.push_back(f.config_path);
      continue;
    }
    std::string id = f.harness;
    if (id.ends_with("-workspace")) {
      id.resize(id.size() - std::string_view("-workspace").size());
      workspace = true;
    }
    id = fmt::format("--target {}", id);
    if (std::ranges::find(targets, id) == targets.end()) targets.push_back(std::move(id));
    flagged.push_back(f.config_path);
  }
  const std::string noted =
      notes.empty()
          ? std::string()
          : fmt::format(" Not counted, as they hold no Zorv entry: {}", fmt::join(notes, " | "));
  if (items.empty() && audit->wired_count > 0) {
    return finding(kPass,
                   fmt::format("All {} wired AI harness config(s) valid (zero syntax/schema/path "
                               "errors).{}",
                               audit->wired_count, noted),
                   "Harness configs conform to strict JSON/TOML and absolute-path rules.",
                   "No action required.", false);
  }
  if (items.empty()) {
    return finding(
        kWarn, fmt::format("No AI agent harnesses currently have 'zorv' wired.{}", noted),
        "wire-harnesses has not been run for any local client yet.", std::string(kWireFix), true);
  }
  std::vector<std::string> fixes;
  if (!by_hand.empty()) {
    fixes.push_back(
        fmt::format("Repair {} by hand: it cannot be parsed, so wiring cannot rewrite "
                    "it either.",
                    fmt::join(by_hand, ", ")));
  }
  if (!targets.empty()) {
    fixes.push_back(fmt::format("Repair {}, or wire {} again: `zorv wire-harnesses {}{}`.",
                                fmt::join(flagged, ", "), flagged.size() == 1 ? "it" : "them",
                                fmt::join(targets, " "), workspace ? " --workspace" : ""));
  }
  return finding(
      kFail,
      fmt::format("{} harness config issue(s): {}{}", items.size(), fmt::join(items, " | "), noted),
      "Malformed JSON/TOML, legacy Vovoreroder 'url'/'httpUrl' key, unsupported "
      "'timeout', or broken/tilde binary path.",
      fmt::format("{}", fmt::join(fixes, " ")), targets.size() > 0);
}

DiagnosticCheck check_harness_configs(const HarnessAuditFn& audit, const core::HomeLayout& home,
                                      const std::optional<std::filesystem::path>& user_home,
                                      const std::optional<std::filesystem::path>& project_root) {
  const auto& run = audit ? audit : HarnessAuditFn(&audit_agent_configs);
  return harness_finding(run(home, user_home, project_root));
}

}  // namespace zorv::diagnostics
