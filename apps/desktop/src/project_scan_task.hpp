#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_state.hpp"
#include "error/core_error.hpp"
#include "projects/indexing_progress.hpp"
#include "util/json.hpp"

namespace zorv::desktop {

class AsyncRuntime;

inline constexpr std::string_view kIndexingProgressEvent = "zorv://indexing-progress";
inline constexpr std::string_view kIndexingErrorEvent = "zorv://indexing-error";

using ScanEventSink = std::function<void(std::string_view event, const json::Value& payload)>;

// One project scan over `roots` (the configured roots when none), obeying `control`; its
// progress goes to the process-wide record as it runs.
using ProjectScanRun = std::function<Result<projects::IndexingProgress>(
    const std::optional<std::vector<std::string>>& roots, projects::ScanControl* control)>;

// The desktop scan task: runs the scan (`run`, the core's scan when empty) with `control`'s
// flags (the state's current ones when null), sets `done`, releases the state's `scan_running`
// claim, then sends the final record as "zorv://indexing-progress" or the error's text as
// "zorv://indexing-error".
void run_desktop_scan_task(DesktopState& state,
                           const std::optional<std::vector<std::string>>& roots,
                           const std::shared_ptr<std::atomic<bool>>& done,
                           const ScanEventSink& emit, const ProjectScanRun& run = {},
                           std::shared_ptr<projects::ScanControl> control = nullptr);

// What the window's start command does: while a scan is claimed (`scan_running`) or active,
// the published record and nothing else. Otherwise claims it, gives the scan new flags and
// publishes its starting record (publish_scan_starting), starts the
// 250 ms progress emitter and the scan task on the blocking pool, and after 40 ms sends and
// returns the published record. An empty list of roots counts as none. `run` is the scan
// (the core's when empty).
projects::IndexingProgress start_project_scan(DesktopState& state, AsyncRuntime& runtime,
                                              std::optional<std::vector<std::string>> roots,
                                              ScanEventSink emit, ProjectScanRun run = {});

}  // namespace zorv::desktop
