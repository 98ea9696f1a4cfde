#pragma once

#include <chrono>
#include <cstdint>

#include "storage/sqlite.hpp"

// The write-ahead-log policy of a store's writer connection. SQLite's automatic checkpoint only
// copies pages back (PASSIVE): it never waits, so while some reader always holds an older
// snapshot the log is never fully copied back, never starts again from its beginning and grows
// with every commit for as long as the load lasts. Here the writer still copies back passively
// every `kWalPassiveFrames` frames, and once the log passes `kWalRestartBytes` it also asks for
// a TRUNCATE checkpoint, which waits a while for the readers of older snapshots to finish
// (readers that start meanwhile read the database itself and never wait), then empties the file.
// A reader never fails for it: only the writer waits. Under heavy load a retrieval's snapshot
// outlasts a short wait every time, so each refusal in a row doubles the next attempt's wait,
// from `kWalRestartBusyMs` up to `kWalRestartBusyMaxMs`. A reader that holds one snapshot
// open (a `sqlite3` shell inside a transaction) outlasts any wait: while the copy-back still
// stops at the very frame that stopped the last attempt, attempts do not wait at all, and the
// log is emptied at the first attempt after that reader has moved on.
namespace zorv::storage {

// SQLite's own automatic-checkpoint size, in frames (pages).
inline constexpr int kWalPassiveFrames = 1000;
// Past this the writer asks for the log to be emptied; it is also the size the file is cut back
// to when SQLite starts it again on its own (`journal_size_limit`).
inline constexpr std::int64_t kWalRestartBytes = std::int64_t{32} << 20;
// How long the first attempt waits for older readers: a write queued meanwhile waits as long.
inline constexpr int kWalRestartBusyMs = 100;
// The longest wait of one attempt. Another process's writer waits for this one with its own
// busy time-out, which must cover two such waits (`kBusyTimeoutMs`).
inline constexpr int kWalRestartBusyMaxMs = 1600;
// A refused attempt is repeated after this long (or after its own wait, if longer, so that the
// writer spends at most half its time waiting), or sooner once the log has grown by another
// half of `kWalRestartBytes`, so a fast writer cannot outrun the attempts.
inline constexpr std::chrono::milliseconds kWalRestartRetry{250};
inline constexpr std::chrono::milliseconds kWalIdleRetryMax{30000};

class WalCheckpoints {
 public:
  // Takes over the connection's commit hook (and with it SQLite's automatic checkpoint).
  explicit WalCheckpoints(Connection& conn);
  ~WalCheckpoints();
  WalCheckpoints(const WalCheckpoints&) = delete;
  WalCheckpoints& operator=(const WalCheckpoints&) = delete;

  // After each job, outside any transaction: the checkpoint the log's size asks for, if any.
  void after_job();
  // True while the log is over the bound after a refused attempt: the writer calls
  // `after_idle` once it has had no job for `idle_wait()`, so an idle store does not keep a
  // large log. Refusals in a row double the wait, up to `kWalIdleRetryMax`.
  [[nodiscard]] bool retry_pending() const { return over_bound(); }
  [[nodiscard]] std::chrono::milliseconds idle_wait() const;
  void after_idle();

 private:
  static int on_commit(void* self, sqlite3* db, const char* name, int frames);
  [[nodiscard]] bool over_bound() const;
  void try_truncate();
  [[nodiscard]] int restart_wait_ms() const;
  // True while a passive copy-back still stops at `pinned_frame_`.
  bool still_pinned();

  Connection& conn_;
  std::int64_t page_bytes_ = 4096;
  int frames_ = 0;             // frames in the log after the last commit
  int frames_at_attempt_ = 0;  // frames when the last truncate attempt was refused
  int refusals_ = 0;           // truncate attempts refused in a row
  int last_wait_ms_ = 0;       // the wait of the last refused attempt
  int pinned_frame_ = -1;      // where the last refused attempt's copy-back stopped, if short
  int skips_ = 0;              // attempts in a row skipped for that reader
  std::chrono::steady_clock::time_point last_attempt_{};
};

}  // namespace zorv::storage
