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

// The arguments of the commands below, in the order they are checked.
struct ResolveMemoryCardArgs {
  std::uint64_t index;
  importers::StagingDecision decision;
  std::optional<std::string> project_root;
};

struct RunOnboardingArgs {
  bool fresh;
  std::vector<importers::ImporterSource> sources;
  std::vector<std::string> paths;
};

}  // namespace zorv::desktop::commands

namespace zorv::record_kit {

ZORV_COMMAND_ARGS(desktop::commands::ResolveMemoryCardArgs, u64_field(required("index", &R::index)),
                  required("decision", &R::decision), optional("projectRoot", &R::project_root));

ZORV_COMMAND_ARGS(desktop::commands::RunOnboardingArgs, required("fresh", &R::fresh),
                  required("sources", &R::sources), required("paths", &R::paths));

}  // namespace zorv::record_kit

namespace zorv::desktop::commands {

namespace fs = std::filesystem;

namespace {

// An export or agent folder the user picked. A relative path would be read against the
// program's working folder, which the user never chose, so it is refused as such. An existing
// path is used in its canonical form.
Result<fs::path> picked_import_path(const std::string& text) {
  const fs::path given(text);
  if (!given.is_absolute()) {
    return fail(CoreError::config(
        fmt::format("Import path '{}' must be an absolute path", given.string())));
  }
  std::error_code ec;
  auto canonical = fs::canonical(given, ec);
  return ec ? given : canonical;
}

// Pairs each source with the path at its position; paths beyond the sources take the kind
// their file name suggests, and sources beyond the paths are dropped.
Result<std::vector<importers::ImportJob>> import_items(
    const std::vector<importers::ImporterSource>& sources, const std::vector<std::string>& paths) {
  std::vector<importers::ImportJob> jobs;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string& text = paths[i];
    importers::ImporterSource kind{};
    if (i < sources.size()) {
      kind = sources[i];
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

CommandResult run_onboarding(DesktopState& state, RunOnboardingArgs args) {
  if (args.fresh) {
    auto report =
        importers::run_onboarding_import(state.home, importers::ImporterSource::Fresh, {});
    if (!report) return fail(report.error());
    return importers::import_run_report_to_json(*report);
  }
  auto jobs = import_items(args.sources, args.paths);
  if (!jobs) return fail(jobs.error());
  // Called from the compute pool's threads as well: the sink is safe from any thread.
  const auto progress = [&state](const importers::ImportProgress& p) {
    state.send_event(importers::kImportProgressEvent, importers::import_progress_to_json(p));
  };
  auto report = importers::run_import_jobs(state.home, *jobs, progress);
  if (!report) return fail(report.error());
  return importers::import_run_report_to_json(*report);
}

CommandResult list_memory_inbox(DesktopState& state) {
  auto items = importers::list_memory_inbox_items(state.home);
  if (!items) return fail(items.error());
  json::Value out = json::Value::array();
  for (const auto& item : *items) out.push_back(importers::memory_inbox_item_to_json(item));
  return out;
}

CommandResult approve_all_memory(DesktopState& state) {
  auto report = importers::approve_all_staged(state.home, /*approve_all=*/true, {});
  if (!report) return fail(report.error());
  // The follow-ups refresh what the promoted items feed; none of them fails the approval.
  sync_skill_catalog(state);
  reindex_changed_memory(state);
  refresh_agent_registry(state);
  return importers::staging_approval_report_to_json(*report);
}

CommandResult resolve_memory_card(DesktopState& state, ResolveMemoryCardArgs args) {
  std::optional<fs::path> project;
  if (args.project_root.has_value()) {
    const auto given = *args.project_root;
    if (!util::trim_unicode_whitespace(given).empty()) {
      auto picked = picked_folder(given);
      if (!picked || !*picked) {
        return refuse(fmt::format("Project folder '{}' does not exist", given));
      }
      project = std::move(**picked);
    }
  }
  const importers::StagingDecision* decision = &args.decision;
  auto report = importers::resolve_staging_item(state.home, args.index, *decision, project);
  if (!report) return fail(report.error());
  reindex_changed_memory(state, project);
  return importers::staging_approval_report_to_json(*report);
}

CommandResult clean_noisy_imports_cmd(DesktopState& state) {
  auto report = importers::clean_noisy_imports(state.home);
  if (!report) return fail(report.error());
  reindex_changed_memory(state, std::nullopt);
  return importers::noise_clean_report_to_json(*report);
}

constinit const CommandRoute route::approve_all_memory = without_args<commands::approve_all_memory>;
constinit const CommandRoute route::clean_noisy_imports_cmd =
    without_args<commands::clean_noisy_imports_cmd>;
constinit const CommandRoute route::list_memory_inbox = without_args<commands::list_memory_inbox>;
constinit const CommandRoute route::resolve_memory_card =
    with_args<ResolveMemoryCardArgs, commands::resolve_memory_card>;
constinit const CommandRoute route::run_onboarding =
    with_args<RunOnboardingArgs, commands::run_onboarding>;

}  // namespace zorv::desktop::commands
