/*
 * Builds the self-diagnosis report: the schema check runs here, while the bridge, web view,
 * storage and harness checks are called from other modules, each adding one finding to a shared
 * list. The bridge check comes before the web view check because it hands over the health record
 * the latter reads, and both use one client. The findings are then tallied into an overall status
 * and a summary line, and an overall failure also goes to the MCP log. An unset bridge client or
 * reranker service is replaced by a built-in one.
 */
#include "diagnostics/self_diagnostics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "diagnostics/debug_form.hpp"
#include "diagnostics/harness_check.hpp"
#include "diagnostics/storage_rag.hpp"
#include "diagnostics/window_checks.hpp"
#include "mcp_log/mcp_log.hpp"
#include "util/unicode_space.hpp"

namespace zorv::diagnostics {

namespace {

constexpr std::string_view kMcpLogComponent = "self_diagnose";
constexpr std::string_view kToolName = "tool_self_diagnose";

}  // namespace

// Collects every problem before deciding, so one failing finding names them all; a single entry in
// any of the four lists is enough to fail. The first pass over `tools` must finish before the
// lookup of missing tools, since `seen` has to hold all names by then.
DiagnosticCheck check_tool_schemas(records::McpMode mode, const std::vector<ToolInfo>& tools,
                                   const std::vector<records::KnownTool>& known) {
  using records::mode_offers;
  std::set<std::string, std::less<>> seen;
  std::vector<std::string> dupes;
  std::vector<std::string> bad;
  std::vector<std::string> missing;
  std::vector<std::string> unexpected;
  for (const auto& tool : tools) {
    // The first use of a name goes in; each later one is reported, so a name listed three times
    // appears twice in `dupes`.
    if (!seen.insert(tool.name).second) dupes.push_back(tool.name);
    // A description of white space alone counts as missing.
    if (!tool.description || util::trim_unicode_whitespace(*tool.description).empty()) {
      bad.push_back(fmt::format("{}: missing description", tool.name));
    }
    // The type only has to be present; its value is not looked at.
    if (!tool.input_schema.is_object() || !tool.input_schema.contains("type")) {
      bad.push_back(fmt::format("{}: missing input_schema.type", tool.name));
    }
  }
  // The tools the mode offers and the server lacks: those for agents first, then the UI tools.
  for (const bool ui : {false, true}) {
    for (const auto& k : known) {
      if (k.ui == ui && mode_offers(mode, ui) && !seen.contains(k.name)) missing.push_back(k.name);
    }
  }
  for (const auto& tool : tools) {
    // A name that `known` lacks is judged as a non-UI tool.
    const auto k = std::ranges::find(known, tool.name, &records::KnownTool::name);
    if (!mode_offers(mode, k != known.end() && k->ui)) unexpected.push_back(tool.name);
  }
  DiagnosticCheck check{std::string(kSchemaCheckId), "mcp_protocol", {}, {}, {}, {}, false};
  if (!dupes.empty() || !bad.empty() || !missing.empty() || !unexpected.empty()) {
    check.status = kFail;
    check.symptom = fmt::format(
        "Schema issues: dupes={}, bad_schemas={}, missing={}, unexpected={}", debug_list(dupes),
        debug_list(bad), debug_list(missing), debug_list(unexpected));
    check.root_cause = "ToolRouter schema mismatch or duplicate tool name detected.";
    check.suggested_fix = "Rebuild zorv-server and verify handler tool_router + mode filters.";
    return check;
  }
  check.status = kPass;
  check.symptom = fmt::format(
      "All {} registered tools in '{}' mode have unique names, descriptions, and valid JSON "
      "schemas.",
      tools.size(), records::mcp_mode_name(mode));
  check.root_cause = "ToolRouter registration matches dual-mode contract.";
  check.suggested_fix = "No action required.";
  return check;
}

std::string diagnostics_summary(std::string_view overall, std::size_t pass, std::size_t warn,
                                std::size_t fail, bool deep) {
  return fmt::format("Zorv self-diagnostics ({}): {} pass, {} warn, {} fail (deep={}).", overall,
                     pass, warn, fail, deep);
}

SelfDiagnoseResult run_self_diagnostics(const SelfDiagnosticsTarget& target,
                                        const std::vector<ToolInfo>& tools, bool deep,
                                        const std::optional<std::filesystem::path>& user_home) {
  const auto& services = target.services;
  const auto& project_root = target.project_root;
  std::vector<DiagnosticCheck> checks;
  checks.push_back(check_tool_schemas(target.mcp_mode, tools, target.known_tools));

  const auto& session_file = target.bridge_session_file;
  // An empty std::function tests false, which picks the session-file client. The result is
  // dereferenced below, so a factory must return a non-null pointer.
  auto client = services.bridge_client ? services.bridge_client(session_file)
                                       : build_bridge_http_client(session_file);
  auto [bridge_check, health] = check_ui_bridge(*client, deep);
  checks.push_back(std::move(bridge_check));
  checks.push_back(check_desktop_webview(*client, health, project_root));

  const ModelConfigView model = model_config_view(target.model_config);
  checks.push_back(check_storage_rag(
      target.db, model, deep, services.rerank ? services.rerank : RerankFn(&lexical_rerank)));
  checks.push_back(
      check_harness_configs(services.audit_harnesses, target.home, user_home, project_root));

  std::size_t pass = 0;
  std::size_t warn = 0;
  std::size_t failed = 0;
  for (const auto& c : checks) {
    pass += c.status == kPass ? 1 : 0;
    warn += c.status == kWarn ? 1 : 0;
    failed += c.status == kFail ? 1 : 0;
  }
  // The worst status wins: 3 pass, 2 warn and 0 fail give a warning; 3 pass, 1 warn and 1 fail
  // give a failure.
  const std::string_view overall = failed > 0 ? kFail : warn > 0 ? kWarn : kPass;
  SelfDiagnoseResult result{std::string(overall), deep, std::move(checks), {}};
  result.summary = diagnostics_summary(overall, pass, warn, failed, deep);
  if (overall == kFail) {
    // `checks` was moved into the result above, so the log detail has to read the findings from
    // there.
    const Json detail{{"checks", record_kit::write_record(result.checks)}};
    // A log that cannot be written never changes the answer.
    (void)mcp_log::append_mcp_log(target.home, mcp_log::McpLogLevel::Warn,
                                  std::string(kMcpLogComponent), std::string(kToolName),
                                  result.summary, detail);
  }
  return result;
}

}  // namespace zorv::diagnostics
