/*
 * Tests the way from telemetry log lines and broadcast events to satellite snapshots. Replay fills
 * a bridge from the end of the log, tailing reads the lines added after an offset, and the emitter
 * joins the broadcast and the tail in one bridge and hands snapshots to a callback. The bridge and
 * the sink are shared with the emitter, so the tests read them under their mutexes once another
 * thread may be at work. Emitter tests either call tick() with invented times in milliseconds,
 * which makes hold times exact, or call start() and poll against the real clock.
 */
#include "telemetry/emitter.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "telemetry_test_support.hpp"
#include "util/files.hpp"

namespace zorv::telemetry {
namespace {

namespace fs = std::filesystem;
using test::find;
using test::TempDir;

// Gives the event a known id so that a test can tell which lines were applied and in what order.
// The encoder returns the object without a line feed, and a line without one is incomplete for the
// tail, so it is added here.
std::string line_for(const std::string& id, const std::string& agent = "codex") {
  TelemetryEvent e = new_telemetry_event("ctx_retrieve", agent, "ok");
  e.event_id = id;
  return *encode_telemetry_event(e) + "\n";
}

// Copies the ids in the order the bridge applied them. It locks the bridge's mutex itself, so call
// it before taking that lock in the test.
std::vector<std::string> seen_ids(SharedTelemetryBridge& shared) {
  std::lock_guard lock(shared.mutex);
  return {shared.bridge.seen_event_order.begin(), shared.bridge.seen_event_order.end()};
}

TEST(TelemetryReplay, RestartShowsTheLast60Lines) {
  TempDir tmp;
  const core::HomeLayout home(tmp.path());
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(util::append_file(home.home_telemetry_path(), line_for("id" + std::to_string(i))));
    // A blank line follows each event, so the file has 200 lines. Blank ones must count neither
    // towards the 60 nor as skipped.
    ASSERT_TRUE(util::append_file(home.home_telemetry_path(), "  \n"));
  }
  auto shared = new_shared_telemetry_bridge();
  const auto stats = replay_telemetry_log(home.root(), *shared);
  EXPECT_EQ(stats.applied, 60u);
  EXPECT_EQ(stats.skipped, 0u);
  const auto ids = seen_ids(*shared);
  ASSERT_EQ(ids.size(), 60u);
  // Of id0 to id99 the last 60 are kept, and 100 - 60 = 40 gives the first id. They are applied
  // oldest first.
  EXPECT_EQ(ids.front(), "id40");
  EXPECT_EQ(ids.back(), "id99");
  std::lock_guard lock(shared->mutex);
  const auto& codex = shared->bridge.satellites.at("codex").satellite;
  EXPECT_EQ(codex.state, SatelliteState::Calling);
  EXPECT_EQ(codex.call_count, 60u);
}

TEST(TelemetryReplay, RightAfterARotationTheLast60SpanBothFiles) {
  TempDir tmp;
  const core::HomeLayout home(tmp.path());
  const auto log = home.home_telemetry_path();
  for (int i = 0; i < 100; ++i) {
    // The rotated file is written under its own name, so no real rotation is needed to get two
    // files.
    ASSERT_TRUE(util::append_file(rotated_log_path(log), line_for("old" + std::to_string(i))));
  }
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(util::append_file(log, line_for("new" + std::to_string(i))));
  }
  auto shared = new_shared_telemetry_bridge();
  EXPECT_EQ(replay_telemetry_log(home.root(), *shared).applied, 60u);
  const auto ids = seen_ids(*shared);
  ASSERT_EQ(ids.size(), 60u);
  // The current file gives 10 lines and the rotated one the other 50: old50 to old99, then new0 to
  // new9. Index 49 is thus the last old line.
  EXPECT_EQ(ids.front(), "old50");
  EXPECT_EQ(ids[49], "old99");
  EXPECT_EQ(ids.back(), "new9");

  // A current file with enough lines is read alone.
  for (int i = 10; i < 70; ++i) {
    ASSERT_TRUE(util::append_file(log, line_for("new" + std::to_string(i))));
  }
  auto again = new_shared_telemetry_bridge();
  EXPECT_EQ(replay_telemetry_log(home.root(), *again).applied, 60u);
  // The file now holds new0 to new69, so its last 60 start at new10 and no old line is needed.
  EXPECT_EQ(seen_ids(*again).front(), "new10");
}

TEST(TelemetryReplay, UndecodableLinesAreSkippedAndCounted) {
  TempDir tmp;
  const core::HomeLayout home(tmp.path());
  // Five lines: three events, one that is not JSON and one that is valid JSON but lacks required
  // fields. Both bad kinds count as skipped, and the lines after them are still applied.
  std::string text = line_for("a") + "{not json\n" + line_for("b") +
                     R"({"event_id":"x","timestamp":"t"})"
                     "\n" +
                     line_for("c");
  text.pop_back();  // a last line without line feed still counts
  ASSERT_TRUE(util::write_file_in_place(home.home_telemetry_path(), text));
  auto shared = new_shared_telemetry_bridge();
  const auto stats = replay_telemetry_log(home.root(), *shared);
  EXPECT_EQ(stats.applied, 3u);
  EXPECT_EQ(stats.skipped, 2u);
  EXPECT_EQ(seen_ids(*shared), (std::vector<std::string>{"a", "b", "c"}));

  // A home that does not exist replays as an empty log.
  auto untouched = new_shared_telemetry_bridge();
  EXPECT_EQ(replay_telemetry_log(tmp.path() / "missing", *untouched).applied, 0u);
}

TEST(TelemetryTail, ReadsOnlyCompleteLinesAndSkipsBadOnes) {
  TempDir tmp;
  const fs::path log = tmp.path() / "telemetry.jsonl";
  // The caller owns the offset. It is passed back in on the next call and tells the tail where to
  // resume.
  std::uint64_t offset = 0;
  EXPECT_TRUE(tail_telemetry_log(log, offset).events.empty());

  const std::string first = line_for("one");
  const std::string second = line_for("two");
  // One bad line is plain text and the other has bytes that are not valid UTF-8. Both are
  // complete, so the offset moves past them and they are not read again.
  ASSERT_TRUE(util::append_file(log, first + "garbage\n\xff\xfe\n" + second));
  auto batch = tail_telemetry_log(log, offset);
  ASSERT_EQ(batch.events.size(), 2u);
  EXPECT_EQ(batch.skipped_lines, 2u);
  EXPECT_EQ(offset, fs::file_size(log));

  const std::string third = line_for("three");
  // The first 20 bytes have no line feed yet. The offset stays at the start of this unfinished
  // line, 20 bytes before the end, so that the next call reads the line whole.
  ASSERT_TRUE(util::append_file(log, third.substr(0, 20)));
  EXPECT_TRUE(tail_telemetry_log(log, offset).events.empty());
  EXPECT_EQ(offset, fs::file_size(log) - 20);
  ASSERT_TRUE(util::append_file(log, third.substr(20)));
  batch = tail_telemetry_log(log, offset);
  ASSERT_EQ(batch.events.size(), 1u);
  EXPECT_EQ(batch.events[0].event_id, "three");

  // The file is now shorter than the offset. Reading starts again at 0, or lines written later
  // would be missed until the file outgrew the old offset.
  ASSERT_TRUE(util::write_file_in_place(log, ""));
  EXPECT_TRUE(tail_telemetry_log(log, offset).events.empty());
  EXPECT_EQ(offset, 0u);
  fs::remove(log);
  // A missing file resets any offset as well, so a log created later is read from its first byte.
  offset = 7;
  EXPECT_TRUE(tail_telemetry_log(log, offset).events.empty());
  EXPECT_EQ(offset, 0u);
}

// Collects what the emitter sends. After start() the callback may run while the test reads, hence
// the mutex.
struct Sink {
  std::mutex mutex;
  std::vector<TelemetrySnapshot> snapshots;
};

// The callbacks hold their own shared pointers, so the sink and the pulse live as long as the
// config does. Without a pulse, the default preferences apply.
TelemetryEmitterConfig config_for(const fs::path& home, std::shared_ptr<SharedTelemetryBridge> b,
                                  std::shared_ptr<Sink> sink,
                                  std::shared_ptr<std::atomic<std::uint64_t>> pulse = nullptr) {
  TelemetryEmitterConfig c;
  c.home = home;
  c.bridge = std::move(b);
  c.read_prefs = [pulse] {
    EmitterPrefs p;
    if (pulse) p.active_pulse_ms = pulse->load();
    return p;
  };
  c.emit_snapshot = [sink](const TelemetrySnapshot& s) {
    std::lock_guard lock(sink->mutex);
    sink->snapshots.push_back(s);
  };
  return c;
}

TEST(TelemetryEmitter, SnapshotsOnlyWhenSomethingChanged) {
  TempDir tmp;
  const core::HomeLayout home(tmp.path());
  auto shared = new_shared_telemetry_bridge();
  auto sink = std::make_shared<Sink>();
  auto pulse = std::make_shared<std::atomic<std::uint64_t>>(2500);
  TelemetryEmitter emitter(config_for(home.root(), shared, sink, pulse));

  // With no event and no state change a tick returns false and sends nothing.
  EXPECT_FALSE(emitter.tick(1'000));
  auto e = new_telemetry_event("ctx_retrieve", "claude-code", "ok");
  ASSERT_TRUE(record_telemetry_event(home, std::nullopt, e));
  EXPECT_TRUE(emitter.tick(2'000));
  ASSERT_EQ(sink->snapshots.size(), 1u);
  EXPECT_EQ(find(sink->snapshots[0], "claude-code")->state, SatelliteState::Calling);

  // The same event from the broadcast and from the tail is applied once.
  for (int i = 0; i < 200 && emitter.tail_offset() == 0; ++i) {
    // The time stays at 2,100, inside the hold, while real time passes, up to 200 waits of 5 ms,
    // for the tail to notice the line on disk.
    emitter.tick(2'100);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GT(emitter.tail_offset(), 0u);
  {
    std::lock_guard lock(shared->mutex);
    // The tail has read the line by now, yet the count is still 1, because the event id was
    // already seen in the broadcast.
    EXPECT_EQ(shared->bridge.satellites.at("claude-code").satellite.call_count, 1u);
  }

  // The hold runs from the tick at 2,000 for 2,500 ms: at 4,499 nothing has changed, at 4,500 the
  // satellite is online again. The copy read by the tail at 2,100 did not extend it.
  EXPECT_FALSE(emitter.tick(4'499));
  EXPECT_TRUE(emitter.tick(4'500));
  EXPECT_EQ(find(sink->snapshots.back(), "claude-code")->state, SatelliteState::Online);
  EXPECT_FALSE(emitter.tick(60'000));

  // A preference change applies on the next tick.
  pulse->store(500);
  ASSERT_TRUE(record_telemetry_event(home, std::nullopt, new_telemetry_event("x", "codex", "ok")));
  EXPECT_TRUE(emitter.tick(70'000));
  // The hold is now 500 ms, so the call seen at 70,000 ends at 70,500 and not at 72,500.
  EXPECT_TRUE(emitter.tick(70'500));
  EXPECT_EQ(find(sink->snapshots.back(), "codex")->state, SatelliteState::Online);
}

TEST(TelemetryEmitter, PicksUpLinesOfAnotherProcess) {
  TempDir tmp;
  const core::HomeLayout home(tmp.path());
  auto shared = new_shared_telemetry_bridge();
  auto sink = std::make_shared<Sink>();
  TelemetryEmitter emitter(config_for(home.root(), shared, sink));
  ASSERT_TRUE(emitter.watching());
  EXPECT_EQ(emitter.tail_offset(), 0u);  // no log yet

  // The emitter's watcher thread is running, so the child may only make async-signal-safe
  // calls: another thread could hold the allocator's lock at the moment of the fork.
  const std::string text = line_for("other-1", "gemini-cli") + "{broken\n";
  // Both strings are built before the fork, since building them in the child could allocate.
  const std::string path = home.home_telemetry_path().string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child ends with _exit, which runs no destructors or exit handlers on its copy of the
  // test's state.
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const bool ok =
        fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);

  bool emitted = false;
  for (int i = 0; i < 200 && !emitted; ++i) {
    // The invented time moves 1 ms per try, while the real wait is up to 200 times 10 ms.
    emitted = emitter.tick(5'000 + i);
    if (!emitted) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(emitted);
  const auto* other = find(sink->snapshots.back(), "gemini-cli");
  ASSERT_NE(other, nullptr);
  // The display name comes from the agent id: the dash becomes a space and both words get a
  // capital.
  EXPECT_EQ(other->display_name, "Gemini Cli");
  EXPECT_EQ(emitter.skipped_lines(), 1u);
}

TEST(TelemetryEmitter, RunsOnItsOwnThreadUntilStopped) {
  TempDir tmp;
  const core::HomeLayout home(tmp.path());
  auto shared = new_shared_telemetry_bridge();
  auto sink = std::make_shared<Sink>();
  TelemetryEmitter emitter(config_for(home.root(), shared, sink));
  emitter.start();
  ASSERT_TRUE(record_telemetry_event(home, std::nullopt, new_telemetry_event("x", "codex", "ok")));
  bool seen = false;
  for (int i = 0; i < 300 && !seen; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The lock is taken after the sleep and released at the end of the round, so the emitter's
    // thread can add a snapshot meanwhile.
    std::lock_guard lock(sink->mutex);
    seen = !sink->snapshots.empty();
  }
  EXPECT_TRUE(seen);
  emitter.stop();
  std::size_t count = 0;
  {
    std::lock_guard lock(sink->mutex);
    // Counted after stop() has returned. The event recorded next must not add a snapshot within
    // 400 ms.
    count = sink->snapshots.size();
  }
  ASSERT_TRUE(record_telemetry_event(home, std::nullopt, new_telemetry_event("y", "grok", "ok")));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  std::lock_guard lock(sink->mutex);
  EXPECT_EQ(sink->snapshots.size(), count);
}

// The running emitter sleeps between ticks; each kind of news still wakes it: an event
// broadcast in this process, a line another writer appends to the log, and a satellite's state
// falling due. The deadline is generous but below kEmitterIdleWait, so a missed wake-up fails.
TEST(TelemetryEmitter, WakesForEventsLinesAndStateChanges) {
  TempDir tmp;
  const core::HomeLayout home(tmp.path());
  auto shared = new_shared_telemetry_bridge();
  auto sink = std::make_shared<Sink>();
  auto pulse = std::make_shared<std::atomic<std::uint64_t>>(300);
  TelemetryEmitter emitter(config_for(home.root(), shared, sink, pulse));
  ASSERT_TRUE(emitter.watching());
  emitter.start();
  const auto wait_for = [&](const std::string& agent, SatelliteState state) {
    const auto until = std::chrono::steady_clock::now() + kEmitterIdleWait * 3 / 5;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(sink->mutex);
        // Searches the whole history, not just the newest snapshot, so a state that has already
        // passed between two polls still counts.
        for (const auto& snap : sink->snapshots) {
          const auto* sat = find(snap, agent);
          if (sat && sat->state == state) return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  // Past the first tick, so the loop is asleep when the news comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  auto event = new_telemetry_event("ctx_retrieve", "codex", "ok");
  // Published without touching the log, so only the broadcast can wake the emitter. A result above
  // 0 shows that a subscriber was there to receive it.
  ASSERT_GT(telemetry_broadcast().publish(event), 0u);
  EXPECT_TRUE(wait_for("codex", SatelliteState::Calling));
  // Nothing else happens: the hold of 300 ms ends and the satellite goes back to online.
  EXPECT_TRUE(wait_for("codex", SatelliteState::Online));

  // Appended straight to the file, without a broadcast, so the news can come only from the log.
  ASSERT_TRUE(util::append_file(home.home_telemetry_path(), line_for("tail-1", "gemini-cli")));
  EXPECT_TRUE(wait_for("gemini-cli", SatelliteState::Calling));
  emitter.stop();
}

}  // namespace
}  // namespace zorv::telemetry
