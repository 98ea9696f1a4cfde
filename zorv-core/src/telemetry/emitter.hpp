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
// Without a folder watcher the emitter looks at the log this often.
inline constexpr std::chrono::milliseconds kEmitterPeriod{250};
// With one it sleeps until an event, a log change or a satellite's next change of state, and
// at most this long, so a changed preference is taken within it.
inline constexpr std::chrono::milliseconds kEmitterIdleWait{5000};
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

// Moves telemetry to the window: on each tick it applies new broadcast events and new lines
// of the home log, runs the status pass, and sends a snapshot whenever something changed.
// Ticks come when an event is broadcast, when the folder watcher sees the log change, and when
// a satellite's state is next due to change (every kEmitterPeriod without a watcher).
// Construction subscribes and sets the tail offset to the log's current length; `start` runs
// the loop on its own thread until `stop`.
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
  // What wakes the loop before its deadline: shared with the watcher's and the broadcast's
  // callbacks, which may run on their threads while the emitter stops.
  struct Wakeup {
    std::mutex mutex;
    std::condition_variable cv;
    bool pending = false;    // guarded by mutex
    bool stopping = false;   // guarded by mutex
    bool listening = false;  // guarded by mutex: the loop sleeps until `pending`
    // Marks an event pending and wakes the loop only when it sleeps waiting for one: during a
    // tick, or while ticks are held kEmitterPeriod apart, the loop looks at `pending` before it
    // next sleeps, so a burst of events costs one wake-up per tick rather than one each.
    void notify();
  };

  void run();
  // How long the loop may sleep after a tick at `now_ms`.
  std::chrono::milliseconds next_wait(std::int64_t now_ms) const;

  TelemetryEmitterConfig config_;
  std::filesystem::path log_path_;
  TelemetryReceiver receiver_;
  std::uint64_t offset_ = 0;
  std::atomic<std::uint64_t> skipped_lines_{0};
  std::shared_ptr<std::atomic<bool>> wake_;
  std::shared_ptr<Wakeup> wakeup_;
  // Set by a tick that left broadcast events behind (the receiver lagged): the next comes at once.
  bool more_pending_ = false;
  // The preferences the last tick read; the wait after it is timed by the same ones.
  EmitterPrefs last_prefs_;
  std::unique_ptr<platform::DirWatcher> watcher_;

  // Guards stopping_ and the start of thread_: start and stop may come from any thread; tick and
  // the tail state are the emitter thread's own.
  std::mutex run_mutex_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zorv::telemetry
