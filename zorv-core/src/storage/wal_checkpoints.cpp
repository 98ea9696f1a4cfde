#include "storage/wal_checkpoints.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <algorithm>

#include "storage/connection_pragmas.hpp"
#include "storage/raw_connection.hpp"

namespace zorv::storage {

namespace {

// A log file's header and each frame's header, as SQLite lays them out.
constexpr std::int64_t kWalHeaderBytes = 32;
constexpr std::int64_t kFrameHeaderBytes = 24;
static_assert(2 * kWalRestartBusyMaxMs < kBusyTimeoutMs,
              "another process's writer must outwait two restart attempts");

// `base` doubled once per refusal in a row, never past `cap`.
template <class T>
T backed_off(T base, int refusals, T cap) {
  for (int i = 0; i < refusals && base < cap; ++i) base *= 2;
  return std::min(base, cap);
}

}  // namespace

WalCheckpoints::WalCheckpoints(Connection& conn) : conn_(conn) {
  sqlite3* db = RawConnection::handle(conn_);
  if (auto st = conn_.exec(fmt::format("PRAGMA journal_size_limit = {};", kWalRestartBytes)); !st) {
    spdlog::debug("journal_size_limit not set: {}", st.error().text());
  }
  if (auto page = conn_.prepare("PRAGMA page_size")) {
    if (auto row = page->step(); row && *row) {
      if (auto bytes = page->column_int64(0); bytes && *bytes > 0) page_bytes_ = *bytes;
    }
  }
  sqlite3_wal_hook(db, &WalCheckpoints::on_commit, this);
}

WalCheckpoints::~WalCheckpoints() {
  sqlite3_wal_hook(RawConnection::handle(conn_), nullptr, nullptr);
}

int WalCheckpoints::on_commit(void* self, sqlite3* /*db*/, const char* /*name*/, int frames) {
  static_cast<WalCheckpoints*>(self)->frames_ = frames;
  return SQLITE_OK;
}

bool WalCheckpoints::over_bound() const {
  return kWalHeaderBytes + static_cast<std::int64_t>(frames_) * (page_bytes_ + kFrameHeaderBytes) >
         kWalRestartBytes;
}

void WalCheckpoints::after_job() {
  if (frames_ < kWalPassiveFrames || !conn_.autocommit()) return;
  sqlite3* db = RawConnection::handle(conn_);
  if (!over_bound()) {
    // What SQLite's automatic checkpoint would have done inside the commit.
    (void)sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  const int grown = frames_ - frames_at_attempt_;
  const auto half_bound_frames =
      static_cast<int>(kWalRestartBytes / 2 / (page_bytes_ + kFrameHeaderBytes));
  const auto retry = std::max<std::chrono::milliseconds>(kWalRestartRetry,
                                                         std::chrono::milliseconds(last_wait_ms_));
  if (now - last_attempt_ < retry && grown < half_bound_frames) {
    (void)sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return;
  }
  try_truncate();
}

bool WalCheckpoints::still_pinned() {
  if (pinned_frame_ < 0) return false;
  int log = -1;
  int copied = -1;
  const int rc = sqlite3_wal_checkpoint_v2(RawConnection::handle(conn_), nullptr,
                                           SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
  if (rc == SQLITE_OK && copied == pinned_frame_ && copied < log) return true;
  pinned_frame_ = -1;
  return false;
}

void WalCheckpoints::try_truncate() {
  sqlite3* db = RawConnection::handle(conn_);
  last_attempt_ = std::chrono::steady_clock::now();
  if (still_pinned()) {
    // The snapshot that stopped the last attempt is still read: a reader is holding one open
    // (a shell left inside a transaction), and waiting for it would only stall the writes queued
    // behind this one. The copy-back stays where that reader allows, and the next attempt comes
    // after the retry spell.
    frames_at_attempt_ = frames_;
    ++skips_;
    return;
  }
  skips_ = 0;
  // Only this call waits so long; every other lock of the writer keeps the store's time-out.
  const int wait_ms = restart_wait_ms();
  sqlite3_busy_timeout(db, wait_ms);
  int log = 0;
  int copied = 0;
  const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, &copied);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // The retry spell counts from the end of the wait, so that a refused attempt is followed by
  // at least as long without one: the writer waits at most half its time.
  last_attempt_ = std::chrono::steady_clock::now();
  if (rc == SQLITE_OK) {
    frames_ = 0;
    frames_at_attempt_ = 0;
    refusals_ = 0;
    last_wait_ms_ = 0;
    pinned_frame_ = -1;
    return;
  }
  ++refusals_;
  last_wait_ms_ = wait_ms;
  // Where the copy-back stopped: the oldest snapshot still read. Short reads move it on by the
  // next attempt; a reader that holds its snapshot keeps it there.
  pinned_frame_ = rc == SQLITE_BUSY && copied >= 0 && copied < log ? copied : -1;
  // Busy: a reader of an older snapshot or another process's writer outlasted the wait. The
  // frames copied so far stay copied; the next attempt comes after the retry spell.
  frames_at_attempt_ = frames_;
  if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) {
    spdlog::debug("write-ahead log checkpoint failed: {}", sqlite3_errstr(rc));
  }
}

int WalCheckpoints::restart_wait_ms() const {
  return backed_off(kWalRestartBusyMs, refusals_, kWalRestartBusyMaxMs);
}

std::chrono::milliseconds WalCheckpoints::idle_wait() const {
  return backed_off<std::chrono::milliseconds>(kWalRestartRetry, refusals_ + skips_,
                                               kWalIdleRetryMax);
}

void WalCheckpoints::after_idle() {
  if (over_bound() && conn_.autocommit()) try_truncate();
}

}  // namespace zorv::storage
