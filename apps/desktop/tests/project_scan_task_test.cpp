/*
 * Starts a project scan on a real AsyncRuntime and checks the events its sink receives and the
 * state it leaves behind. One test passes a scan function of its own to fix the result; the other
 * lets the core's scan walk a temporary folder. The scan need not be finished when the start call
 * returns, so the tests poll for up to 300 waits of 10 ms, about three seconds, before they check.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "project_scan_task.hpp"
#include "runtime.hpp"
#include "wired_home.hpp"

namespace zorv::desktop {
namespace {

// Collects what the task reports. The mutex guards the list because the task may add to it while
// the test thread searches it.
struct Sent {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
  // The returned function holds a plain pointer to this object, so the object has to outlive any
  // task that may still report.
  ScanEventSink sink() {
    return [this](std::string_view event, const json::Value& payload) {
      std::lock_guard lock(mutex);
      events.emplace_back(event, json::write_compact(payload));
    };
  }
  // An empty payload part is found in every payload, so it asks whether the event came at all.
  bool holds(const std::string& event, const std::string& payload_part) {
    std::lock_guard lock(mutex);
    for (const auto& [e, p] : events) {
      if (e == event && p.find(payload_part) != std::string::npos) return true;
    }
    return false;
  }
};

// The task ends with the final record or the error's text; the start command passes an empty
// root list as none and clears the flags of an earlier stop.
TEST(DesktopScanTask, EndsWithTheFinalRecordOrTheError) {
  const struct {
    bool fails;
    std::string event;
    std::string payload;
  } cases[] = {
      {false, "zorv://indexing-progress", "\"phase\":\"Indexed 0 repo(s), 0 file(s), 0 chunk(s)\""},
      {true, "zorv://indexing-error", "\"Invalid configuration: broken\""},
  };
  for (const auto& c : cases) {
    // Both start at the opposite of what is expected, so a scan that never ran fails the checks
    // too.
    std::optional<std::vector<std::string>> seen_roots = std::vector<std::string>{"x"};
    bool cancel_seen = true;
    const ProjectScanRun scan =
        [&](const std::optional<std::vector<std::string>>& r,
            projects::ScanControl* control) -> Result<projects::IndexingProgress> {
      seen_roots = r;
      cancel_seen = control->cancel.load();
      if (c.fails) return fail(CoreError::config("broken"));
      projects::IndexingProgress p;
      p.phase = "Indexed 0 repo(s), 0 file(s), 0 chunk(s)";
      return p;
    };
    const SpareCore spare;
    DesktopState state(core::HomeLayout("/nonexistent-zorv-home"), Subsystems{},
                       ui_prefs::default_ui_prefs(), spare.handles);
    state.scan_control.load()->cancel = true;
    AsyncRuntime runtime;
    Sent sent;
    (void)start_project_scan(state, runtime, std::vector<std::string>{}, sent.sink(), scan);
    for (int i = 0; i < 300 && !sent.holds(c.event, c.payload); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(sent.holds(c.event, c.payload)) << c.event;
    EXPECT_FALSE(seen_roots.has_value());
    EXPECT_FALSE(cancel_seen);
    // sent is declared after the runtime and destroyed before it, so the runtime is stopped here,
    // while the sink's target still exists.
    runtime.stop();
  }
}

// Without a scan of its own the task runs the core's, through the state's core handle: a root
// without a repository indexes nothing and ends without an error.
TEST(DesktopScanTask, RunsTheCoresScanThroughTheCoreHandle) {
  const zorv::testing::TempDir dir;
  const core::HomeLayout home(dir.path());
  auto handles = build_test_core(home);
  ASSERT_NE(handles, nullptr);
  DesktopState state(home, Subsystems{}, ui_prefs::default_ui_prefs(), handles);
  AsyncRuntime runtime;
  Sent sent;
  std::filesystem::create_directories(dir.path() / "empty");
  (void)start_project_scan(state, runtime,
                           std::vector<std::string>{(dir.path() / "empty").string()}, sent.sink());
  const std::string done = "\"phase\":\"Indexed 0 repo(s), 0 file(s), 0 chunk(s)\"";
  for (int i = 0; i < 300 && !sent.holds("zorv://indexing-progress", done); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(sent.holds("zorv://indexing-progress", done));
  EXPECT_FALSE(sent.holds("zorv://indexing-error", ""));
  // The final event can be seen before the running flag is cleared, so the flag gets a wait of its
  // own.
  for (int i = 0; i < 300 && state.scan_running.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(state.scan_running.load());
  runtime.stop();
}

}  // namespace
}  // namespace zorv::desktop
