#include "storage/connection_pragmas.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "compute/runtime_budget.hpp"
#include "storage/raw_connection.hpp"

namespace zorv::storage {

namespace {

bool is_busy(const CoreError& e) {
  const int primary = e.code() & 0xff;
  return e.kind() == CoreError::Kind::Sqlite &&
         (primary == SQLITE_BUSY || primary == SQLITE_LOCKED);
}

}  // namespace

Status retry_while_busy(const std::function<Status()>& step) {
  // SQLite waits out a busy file only where it can do so without risking a deadlock: a
  // connection that already reads and then needs to write (switching a new file to WAL, which
  // another opener may be doing at the same moment) is refused at once instead. Such a step is
  // repeated here, after a short randomised pause so that racing openers fall out of step,
  // until the busy time-out has passed.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  thread_local std::minstd_rand jitter(std::random_device{}());
  int pause_ms = 1;
  for (;;) {
    auto st = step();
    if (st || !is_busy(st.error())) return st;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return st;
    const auto pause = std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(1 + static_cast<int>(jitter() % static_cast<unsigned>(pause_ms))),
        deadline - now);
    std::this_thread::sleep_for(pause);
    pause_ms = std::min(pause_ms * 2, 64);
  }
}

Status apply_sqlite_memory_budget(Connection& conn) {
  const auto [cache, mmap] = compute::sqlite_memory_budget();
  // The busy time-out goes first as well: switching to WAL takes a lock, and without it a
  // connection opened while another one checkpoints or closes would fail at once.
  if (auto busy = conn.exec(fmt::format("PRAGMA busy_timeout = {};", kBusyTimeoutMs)); !busy) {
    return busy;
  }
  // The time-out alone does not cover the switch itself (see `retry_while_busy`); every
  // pragma of the batch may be run again.
  const std::string batch = fmt::format(
      "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA busy_timeout = {}; "
      "PRAGMA foreign_keys = ON; PRAGMA temp_store = MEMORY; PRAGMA cache_size = {}; "
      "PRAGMA mmap_size = {};",
      kBusyTimeoutMs, cache, mmap);
  return retry_while_busy([&] { return conn.exec(batch); });
}

void renew_file_map(Connection& conn) {
  sqlite3* db = RawConnection::handle(conn);
  // A negative value asks for the limit without changing it.
  sqlite3_int64 limit = -1;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_MMAP_SIZE, &limit) != SQLITE_OK || limit <= 0) {
    return;
  }
  // A limit of 0 unmaps the file (unless a page of it is still out); the limit put back maps
  // it again at the next read, from nothing.
  sqlite3_int64 none = 0;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_MMAP_SIZE, &none) != SQLITE_OK) return;
  (void)sqlite3_file_control(db, "main", SQLITE_FCNTL_MMAP_SIZE, &limit);
}

}  // namespace zorv::storage
