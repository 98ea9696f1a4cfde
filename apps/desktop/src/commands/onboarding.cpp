#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "commands/bodies.hpp"
#include "commands/follow_ups.hpp"
#include "desktop_state.hpp"
#include "error/core_error.hpp"
#include "importers/import_sources.hpp"
#include "importers/noise_filter.hpp"
#include "importers/onboarding.hpp"
#include "util/unicode_space.hpp"

namespace zorv::desktop::commands {

namespace fs = std::filesystem;

namespace {

// An export or agent folder the user picked. A relative path would be read against the
// program's working folder, which the user never chose: it counts as missing, with the error
// a missing file gives. An existing path is used in its canonical form.
Result<fs::path> picked_import_path(const std::string& text) {
  const fs::path given(text);
  if (!given.is_absolute()) {
    return fail(CoreError::io(std::error_code(ENOENT, std::generic_category()), given));
  }
  std::error_code ec;
  auto canonical = fs::canonical(given, ec);
  return ec ? given : canonical;
}

// Pairs each source with the path at its position; paths beyond the sources take the kind
// their file name suggests, and sources beyond the paths are dropped.
Result<std::vector<importers::ImportJob>> import_items(const json::Value& sources,
                                                       const json::Value& paths) {
  std::vector<importers::ImportJob> jobs;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto text = paths[i].get<std::string>();
    importers::ImporterSource kind{};
    if (i < sources.size()) {
      auto named = importers::importer_source_from_json(sources[i]);
      if (!named) return fail(named.error());
      kind = *named;
    } else {
      kind = importers::detect_export_kind(fs::path(text));
    }
    auto path = picked_import_path(text);
    if (!path) return fail(path.error());
    jobs.push_back({kind, std::move(*path)});
  }
  return jobs;
}

}  // namespace

CommandResult run_onboarding(DesktopState& state, const json::Value& args) {
  if (args["fresh"].get<bool>()) {
    auto report =
        importers::run_onboarding_import(state.home, importers::ImporterSource::Fresh, {});
    if (!report) return std::unexpected(report.error().message());
    return importers::import_run_report_to_json(*report);
  }
  auto jobs = import_items(args["sources"], args["paths"]);
  if (!jobs) return std::unexpected(jobs.error().message());
  // Called from the compute pool's threads as well: the sink is safe from any thread.
  const auto progress = [&state](const importers::ImportProgress& p) {
    state.send_event(importers::kImportProgressEvent, importers::import_progress_to_json(p));
  };
  auto report = importers::run_import_jobs(state.home, *jobs, progress);
  if (!report) return std::unexpected(report.error().message());
  return importers::import_run_report_to_json(*report);
}

CommandResult list_memory_inbox(DesktopState& state, const json::Value&) {
  auto items = importers::list_memory_inbox_items(state.home);
  if (!items) return std::unexpected(items.error().message());
  json::Value out = json::Value::array();
  for (const auto& item : *items) out.push_back(importers::memory_inbox_item_to_json(item));
  return out;
}

CommandResult approve_all_memory(DesktopState& state, const json::Value&) {
  auto report = importers::approve_all_staged(state.home, /*approve_all=*/true, {});
  if (!report) return std::unexpected(report.error().message());
  // The follow-ups refresh what the promoted items feed; none of them fails the approval.
  sync_skill_catalog(state);
  reindex_changed_memory(state);
  refresh_agent_registry(state);
  return importers::staging_approval_report_to_json(*report);
}

CommandResult resolve_memory_card(DesktopState& state, const json::Value& args) {
  std::optional<fs::path> project;
  if (args.contains("projectRoot")) {
    const auto given = args["projectRoot"].get<std::string>();
    if (!util::trim_unicode_whitespace(given).empty()) {
      auto picked = picked_folder(given);
      if (!picked || !*picked) {
        return std::unexpected(fmt::format("Project folder '{}' does not exist", given));
      }
      project = std::move(**picked);
    }
  }
  auto decision = importers::staging_decision_from_json(args["decision"]);
  if (!decision) return std::unexpected(decision.error().message());
  auto report = importers::resolve_staging_item(state.home, args["index"].get<std::uint64_t>(),
                                                *decision, project);
  if (!report) return std::unexpected(report.error().message());
  reindex_changed_memory(state, project);
  return importers::staging_approval_report_to_json(*report);
}

CommandResult clean_noisy_imports_cmd(DesktopState& state, const json::Value&) {
  auto report = importers::clean_noisy_imports(state.home);
  if (!report) return std::unexpected(report.error().message());
  reindex_changed_memory(state, std::nullopt);
  return importers::noise_clean_report_to_json(*report);
}

}  // namespace zorv::desktop::commands
