#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dir_watcher.hpp"
#include "telemetry/bridge.hpp"
#include "telemetry/broadcast.hpp"
#include "telemetry/telemetry_event.hpp"

namespace zorv::telemetry {

inline constexpr std::size_t kReplayLines = 60;
inline constexpr std::chrono::milliseconds kEmitterPeriod{250};
inline constexpr std::size_t kTailBufferSize = 8192;

struct ReplayStats {
  std::size_t applied = 0;
  // Lines among the replayed ones that did not decode.
  std::size_t skipped = 0;
};

// Applies the last `max_lines` non-blank lines of the home `telemetry.jsonl` (continued into
// its rotated predecessor `telemetry.jsonl.1` when it holds fewer) to the bridge,
// all at the same current time. A missing or unreadable log changes nothing.
ReplayStats replay_telemetry_log(const std::filesystem::path& home, SharedTelemetryBridge& bridge,
                                 std::size_t max_lines = kReplayLines);

struct TailBatch {
  std::vector<TelemetryEvent> events;
  std::uint64_t skipped_lines = 0;
};

// Decodes the complete lines appended after `offset` and moves `offset` past them; a line
// still being written (no line feed yet) is left for a later call. Never fails.
TailBatch tail_telemetry_log(const std::filesystem::path& log_path, std::uint64_t& offset);

// The two preferences the emitter reads on every tick.
struct EmitterPrefs {
  std::uint64_t active_pulse_ms = 2500;
  std::uint64_t online_timeout_secs = 120;
};

struct TelemetryEmitterConfig {
  std::filesystem::path home;
  std::shared_ptr<SharedTelemetryBridge> bridge;
  // Copies the current preferences (taking and releasing their read lock).
  std::function<EmitterPrefs()> read_prefs;
  // Delivers a snapshot to the window as `zorv://telemetry-snapshot`; failures are the
  // sink's own business.
  std::function<void(const TelemetrySnapshot&)> emit_snapshot;
  ProjectSource projects = catalog_project_source();
};

// Moves telemetry to the window: every 250 ms it applies new broadcast events and new lines
// of the home log (woken by a directory watcher), runs the status pass, and sends a
// snapshot whenever something changed. Construction subscribes and sets the tail offset to
// the log's current length; `start` runs the timer on its own thread until `stop`.
class TelemetryEmitter {
 public:
  explicit TelemetryEmitter(TelemetryEmitterConfig config);
  ~TelemetryEmitter();
  TelemetryEmitter(const TelemetryEmitter&) = delete;
  TelemetryEmitter& operator=(const TelemetryEmitter&) = delete;

  void start();
  // Ends the loop at its next wait; a tick under way completes first.
  void stop();
  // One tick at `now_ms`; gives true when a snapshot was emitted.
  bool tick(std::int64_t now_ms);

  [[nodiscard]] std::uint64_t tail_offset() const { return offset_; }
  [[nodiscard]] std::uint64_t skipped_lines() const { return skipped_lines_.load(); }
  [[nodiscard]] bool watching() const { return watcher_ != nullptr; }

 private:
  void run();

  TelemetryEmitterConfig config_;
  std::filesystem::path log_path_;
  TelemetryReceiver receiver_;
  std::uint64_t offset_ = 0;
  std::atomic<std::uint64_t> skipped_lines_{0};
  std::shared_ptr<std::atomic<bool>> wake_;
  std::unique_ptr<platform::DirWatcher> watcher_;

  // Guards stopping_ and the start of thread_: start and stop may come from any thread; tick and
  // the tail state are the emitter thread's own.
  std::mutex run_mutex_;
  std::condition_variable run_cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zorv::telemetry
