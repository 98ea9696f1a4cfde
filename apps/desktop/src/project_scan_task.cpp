#include "project_scan_task.hpp"

#include <chrono>
#include <thread>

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

}  // namespace

void run_desktop_scan_task(DesktopState& state,
                           const std::optional<std::vector<std::string>>& roots,
                           const std::shared_ptr<std::atomic<bool>>& done,
                           const ScanEventSink& emit) {
  Result<projects::IndexingProgress> result =
      state.subsystems.projects.run_scan
          ? state.subsystems.projects.run_scan(state.home, roots, state.scan_control.get())
          : Result<projects::IndexingProgress>(
                fail(CoreError::config("project scanning is not available")));
  done->store(true);
  if (result) {
    send(emit, kIndexingProgressEvent, projects::indexing_progress_to_json(*result));
  } else {
    send(emit, kIndexingErrorEvent, json::Value(result.error().message()));
  }
}

projects::IndexingProgress start_project_scan(DesktopState& state, AsyncRuntime& runtime,
                                              std::optional<std::vector<std::string>> roots,
                                              ScanEventSink emit) {
  const auto current = projects::indexing_progress();
  if (current.active) return current;
  state.scan_control->pause.store(false);
  state.scan_control->cancel.store(false);
  if (roots && roots->empty()) roots.reset();
  auto done = std::make_shared<std::atomic<bool>>(false);
  runtime.post_blocking([done, emit, &state] {
    while (!done->load() && !state.shutdown_token.is_cancelled()) {
      send(emit, kIndexingProgressEvent,
           projects::indexing_progress_to_json(projects::indexing_progress()));
      std::this_thread::sleep_for(kProgressInterval);
    }
  });
  runtime.post_blocking([done, emit, roots = std::move(roots), &state] {
    run_desktop_scan_task(state, roots, done, emit);
  });
  std::this_thread::sleep_for(kStartSettle);
  auto published = projects::indexing_progress();
  send(emit, kIndexingProgressEvent, projects::indexing_progress_to_json(published));
  return published;
}

}  // namespace zorv::desktop
