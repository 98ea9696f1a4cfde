#include "telemetry/emitter.hpp"

#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "platform/file_status.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::telemetry {

namespace fs = std::filesystem;

namespace {

std::vector<std::string_view> non_blank_lines(std::string_view text) {
  std::vector<std::string_view> lines = util::split_lines(text);
  std::erase_if(lines, [](std::string_view line) { return util::is_blank(line); });
  return lines;
}

std::uint64_t file_length_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

}  // namespace

ReplayStats replay_telemetry_log(const fs::path& home, SharedTelemetryBridge& shared,
                                 std::size_t max_lines) {
  ReplayStats stats;
  const fs::path log = core::HomeLayout(home).home_telemetry_path();
  auto text = util::read_file(log);
  if (!text || !util::is_valid_utf8(*text)) return stats;
  auto lines = non_blank_lines(*text);
  // Right after a rotation the newest events are split over the previous file and this one.
  std::optional<std::string> previous;
  if (lines.size() < max_lines) {
    if (auto older = util::read_file(rotated_log_path(log)); older && util::is_valid_utf8(*older)) {
      previous = std::move(*older);
      auto earlier = non_blank_lines(*previous);
      lines.insert(lines.begin(), earlier.begin(), earlier.end());
    }
  }
  if (lines.size() > max_lines) {
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(max_lines));
  }
  const std::int64_t now_ms = util::unix_millis_now();
  std::lock_guard lock(shared.mutex);
  for (std::string_view line : lines) {
    auto event = parse_telemetry_event(line);
    if (!event) {
      ++stats.skipped;
      continue;
    }
    if (apply_telemetry_event(shared.bridge, std::move(*event), now_ms)) ++stats.applied;
  }
  return stats;
}

TailBatch tail_telemetry_log(const fs::path& log_path, std::uint64_t& offset) {
  TailBatch batch;
  const auto size = platform::file_size(log_path);
  if (!size) {
    offset = 0;
    return batch;
  }
  if (*size < offset) offset = 0;
  // Only whole lines count: the offset stays before a line not yet ended by a line feed.
  const std::string pending = platform::read_file_from(log_path, offset);
  std::size_t start = 0;
  for (std::size_t nl = pending.find('\n'); nl != std::string::npos;
       nl = pending.find('\n', start)) {
    const std::string_view line(pending.data() + start, nl - start);
    offset += line.size() + 1;
    start = nl + 1;
    const std::string_view text = util::trim_unicode_whitespace(line);
    if (text.empty()) continue;
    // Invalid UTF-8 is skipped like any undecodable line, so one bad line never stalls
    // the tail.
    auto event = util::is_valid_utf8(text)
                     ? parse_telemetry_event(text)
                     : Result<TelemetryEvent>(fail(CoreError::json("not UTF-8")));
    if (event) {
      batch.events.push_back(std::move(*event));
    } else {
      ++batch.skipped_lines;
    }
  }
  return batch;
}

TelemetryEmitter::TelemetryEmitter(TelemetryEmitterConfig config)
    : config_(std::move(config)),
      log_path_(core::HomeLayout(config_.home).home_telemetry_path()),
      receiver_(subscribe_telemetry()),
      wake_(std::make_shared<std::atomic<bool>>(false)),
      wakeup_(std::make_shared<Wakeup>()) {
  (void)util::create_dirs(config_.home);
  offset_ = file_length_or_zero(log_path_);
  receiver_.set_waker([wakeup = wakeup_] { wakeup->notify(); });
  auto watcher = platform::DirWatcher::watch(
      config_.home,
      [wake = wake_, wakeup = wakeup_,
       name = log_path_.filename().string()](const platform::DirChange& change) {
        if (change.kind != platform::DirChangeKind::Create &&
            change.kind != platform::DirChangeKind::Modify) {
          return;
        }
        if (!change.name || *change.name == name) {
          wake->store(true);
          wakeup->notify();
        }
      },
      // Ticks are kEmitterPeriod apart at the closest: the log's writes in between are read
      // as one change without delaying the tick that takes them.
      kEmitterPeriod);
  // Without a watcher the emitter still runs; a log created later is then only seen once
  // something has been tailed.
  if (watcher) watcher_ = std::move(*watcher);
}

TelemetryEmitter::~TelemetryEmitter() {
  stop();
}

void TelemetryEmitter::start() {
  std::lock_guard lock(run_mutex_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { run(); });
}

void TelemetryEmitter::stop() {
  {
    std::lock_guard lock(run_mutex_);
    stopping_ = true;
  }
  {
    std::lock_guard lock(wakeup_->mutex);
    wakeup_->stopping = true;
  }
  wakeup_->cv.notify_all();
  if (thread_.joinable()) thread_.join();
  receiver_.set_waker({});
  watcher_.reset();
}

void TelemetryEmitter::Wakeup::notify() {
  bool wake = false;
  {
    std::lock_guard lock(mutex);
    wake = listening && !pending;
    pending = true;
  }
  if (wake) cv.notify_one();
}

std::chrono::milliseconds TelemetryEmitter::next_wait(std::int64_t now_ms) const {
  // Something written while the tick ran was seen by the watcher or the waker; only a lagged
  // receiver has events queued that nothing will announce again.
  if (more_pending_) return std::chrono::milliseconds(0);
  // Without a watcher nothing announces the log's growth: it is looked at as often as before.
  if (!watcher_) return kEmitterPeriod;
  const EmitterPrefs& prefs = last_prefs_;
  std::optional<std::int64_t> due;
  {
    std::lock_guard lock(config_.bridge->mutex);
    due = next_satellite_change_ms(config_.bridge->bridge, prefs.active_pulse_ms,
                                   prefs.online_timeout_secs);
  }
  if (!due) return kEmitterIdleWait;
  // One millisecond past the due time, since the status pass checks "at least that long".
  const std::int64_t wait = *due <= now_ms ? 1 : std::min(*due - now_ms, kEmitterIdleWait.count());
  return std::chrono::milliseconds(std::max<std::int64_t>(wait, 1));
}

void TelemetryEmitter::run() {
  using Clock = std::chrono::steady_clock;
  auto earliest = Clock::now();  // the first tick is immediate
  auto next = earliest;
  for (;;) {
    {
      std::unique_lock lock(wakeup_->mutex);
      // Ticks stay kEmitterPeriod apart, as when they were timed: a burst of events is taken
      // in one tick rather than one tick each.
      if (wakeup_->cv.wait_until(lock, earliest, [this] { return wakeup_->stopping; })) return;
      wakeup_->listening = true;
      wakeup_->cv.wait_until(lock, next, [this] { return wakeup_->stopping || wakeup_->pending; });
      wakeup_->listening = false;
      if (wakeup_->stopping) return;
      wakeup_->pending = false;
    }
    const auto started = Clock::now();
    const std::int64_t now_ms = util::unix_millis_now();
    std::chrono::milliseconds wait = kEmitterPeriod;
    try {
      tick(now_ms);
      wait = next_wait(now_ms);
    } catch (...) {
      // An escaped exception must never end the process; the next tick tries again.
    }
    earliest = started + kEmitterPeriod;
    next = started + wait;
  }
}

bool TelemetryEmitter::tick(std::int64_t now_ms) {
  last_prefs_ = config_.read_prefs ? config_.read_prefs() : EmitterPrefs{};
  const EmitterPrefs& prefs = last_prefs_;
  SharedTelemetryBridge& shared = *config_.bridge;
  bool changed = false;

  for (;;) {
    ReceiveResult r = receiver_.try_recv();
    if (auto* event = std::get_if<TelemetryEvent>(&r)) {
      std::lock_guard lock(shared.mutex);
      changed |= apply_telemetry_event(shared.bridge, std::move(*event), now_ms);
      continue;
    }
    // Nothing left, or lagged: go on with the oldest retained event next tick.
    more_pending_ = std::holds_alternative<Lagged>(r);
    break;
  }

  const bool woken = wake_->exchange(false);
  if (woken || offset_ != 0) {
    TailBatch batch = tail_telemetry_log(log_path_, offset_);
    skipped_lines_ += batch.skipped_lines;
    if (!batch.events.empty()) {
      std::lock_guard lock(shared.mutex);
      for (auto& event : batch.events) {
        changed |= apply_telemetry_event(shared.bridge, std::move(event), now_ms);
      }
    }
  }

  {
    std::lock_guard lock(shared.mutex);
    changed |= tick_satellite_states(shared.bridge, now_ms, prefs.active_pulse_ms,
                                     prefs.online_timeout_secs);
  }
  if (!changed) return false;

  TelemetrySnapshot snapshot;
  {
    std::lock_guard lock(shared.mutex);
    snapshot = build_telemetry_snapshot(shared.bridge, now_ms, prefs.active_pulse_ms);
  }
  add_project_satellites(config_.home, snapshot, config_.projects);
  if (config_.emit_snapshot) config_.emit_snapshot(snapshot);
  return true;
}

}  // namespace zorv::telemetry
