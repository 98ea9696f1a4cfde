#include "project_scan_task.hpp"

#include <chrono>
#include <exception>
#include <mutex>
#include <thread>

#include "core_wiring.hpp"
#include "projects/scan/deep_indexer.hpp"
#include "runtime.hpp"

namespace zorv::desktop {

namespace {

constexpr auto kProgressInterval = std::chrono::milliseconds(250);
constexpr auto kStartSettle = std::chrono::milliseconds(40);

void send(const ScanEventSink& emit, std::string_view event, const json::Value& payload) {
  if (!emit) return;
  try {
    emit(event, payload);
  } catch (...) {
    // A window that cannot take the event misses one update; the scan goes on.
  }
}

// Orders the progress events of a scan: the ticker reads a record and sends it later, so
// without it a record read before the scan ended could reach the window after the final one
// and leave the HUD showing a running scan that no event corrects.
std::mutex& progress_events_mutex() {
  static std::mutex m;
  return m;
}

// The scan of the state's home through the core handle's database router.
Result<projects::IndexingProgress> core_project_scan(
    DesktopState& state, const std::optional<std::vector<std::string>>& roots,
    projects::ScanControl* control) {
  return projects::scan::run_project_scan(state.home, roots, *state.core->context->db, control);
}

}  // namespace

void run_desktop_scan_task(DesktopState& state,
                           const std::optional<std::vector<std::string>>& roots,
                           const std::shared_ptr<std::atomic<bool>>& done,
                           const ScanEventSink& emit, const ProjectScanRun& run,
                           std::shared_ptr<projects::ScanControl> control) {
  if (!control) control = state.scan_control.load();
  Result<projects::IndexingProgress> result = [&]() -> Result<projects::IndexingProgress> {
    // A scan that throws must still end its run: the ticker waits for `done` and the next
    // start for the claim.
    try {
      if (run) return run(roots, control.get());
      return core_project_scan(state, roots, control.get());
    } catch (const std::exception& e) {
      return fail(CoreError::internal(e.what()));
    } catch (...) {
      return fail(CoreError::internal("the project scan failed"));
    }
  }();
  // The record must leave the active state, or every later start would be refused.
  projects::end_scan_record(
      *control, result ? std::optional<projects::IndexingProgress>(*result) : std::nullopt,
      result ? std::string() : result.error().message());
  std::lock_guard events(progress_events_mutex());
  done->store(true);
  // Released before the last event, so that a page starting again on it is not refused.
  state.scan_running.store(false);
  if (result) {
    send(emit, kIndexingProgressEvent, projects::indexing_progress_to_json(*result));
  } else {
    send(emit, kIndexingErrorEvent, json::Value(result.error().message()));
  }
}

projects::IndexingProgress start_project_scan(DesktopState& state, AsyncRuntime& runtime,
                                              std::optional<std::vector<std::string>> roots,
                                              ScanEventSink emit, ProjectScanRun run) {
  // Claimed before anything is read or spawned: of two starts at once, one runs a scan.
  if (state.scan_running.exchange(true)) return projects::indexing_progress();
  const auto current = projects::indexing_progress();
  if (current.active) {
    // A scan of another caller (an agent's tool call) is running.
    state.scan_running.store(false);
    return current;
  }
  // A new scan starts clean: flags of its own, and its own record in place of the last scan's
  // (a stop or a pause), which the start's answer and a pause or stop sent now would otherwise
  // read while the task waits for a thread.
  auto control = std::make_shared<projects::ScanControl>();
  state.scan_control.store(control);
  projects::publish_scan_starting(*control);
  if (roots && roots->empty()) roots.reset();
  auto done = std::make_shared<std::atomic<bool>>(false);
  runtime.post_blocking([done, emit, &state] {
    while (!state.shutdown_token.is_cancelled()) {
      {
        std::lock_guard events(progress_events_mutex());
        if (done->load()) break;
        send(emit, kIndexingProgressEvent,
             projects::indexing_progress_to_json(projects::indexing_progress()));
      }
      std::this_thread::sleep_for(kProgressInterval);
    }
  });
  runtime.post_blocking(
      [done, emit, roots = std::move(roots), run = std::move(run), control, &state] {
        run_desktop_scan_task(state, roots, done, emit, run, control);
      });
  std::this_thread::sleep_for(kStartSettle);
  std::lock_guard events(progress_events_mutex());
  // Read under the lock: a scan that already ended has published its final record, so this
  // event repeats it instead of following it with an older one.
  auto published = projects::indexing_progress();
  send(emit, kIndexingProgressEvent, projects::indexing_progress_to_json(published));
  return published;
}

}  // namespace zorv::desktop
