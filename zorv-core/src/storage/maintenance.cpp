/*
 * Keeps the SQLite stores trimmed and their caches in step with the RAM budget. Work on an open
 * store is queued on that store's writer and waited for, while chat de-duplication opens a direct
 * connection to one database file. The idle run joins the two: it measures the shared database,
 * merges duplicate projects through a hook, checkpoints the open stores, removes duplicate chat
 * chunks on another thread, then measures again. Merge and checkpoint failures do not stop that
 * run; a de-duplication failure does.
 */
#include "storage/maintenance.hpp"

#include <fmt/format.h>

#include <future>
#include <system_error>

#include "compute/runtime_budget.hpp"
#include "storage/direct_connection.hpp"
#include "storage/wal_checkpoints.hpp"

namespace zorv::storage {

namespace {

// Chat chunks kept: the newest row of each (doc_path, doc_hash).
constexpr std::string_view kDuplicateChats =
    "SELECT rowid FROM chunks WHERE doc_path LIKE 'chat://%' AND rowid NOT IN "
    "(SELECT MAX(rowid) FROM chunks WHERE doc_path LIKE 'chat://%' GROUP BY doc_path, doc_hash)";

std::uint64_t file_size_or_zero(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // On failure `file_size` returns the largest uintmax_t, which would wrap the sum in `db_bytes`;
  // a missing file, such as an absent log, therefore counts as 0.
  return ec ? 0 : size;
}

std::uint64_t db_bytes(const std::filesystem::path& db) {
  auto wal = db;
  // Swaps the last extension, so `x.db` gives `x.db-wal`, the name SQLite gives the log; this
  // relies on the database path ending in `.db`.
  wal.replace_extension("db-wal");
  return file_size_or_zero(db) + file_size_or_zero(wal);
}

// Gathers the handles of all open stores before the first `op` runs, so the router is not asked
// again while an operation blocks. After an error the remaining stores are left untouched.
template <class Op>
Status walk_stores(const DbRouter& router, Op op) {
  std::vector<StorePtr> stores;
  if (auto shared = router.shared_store_if_open()) stores.push_back(*shared);
  for (auto& s : router.agent_stores()) stores.push_back(std::move(s));
  for (auto& s : router.isolated_stores()) stores.push_back(std::move(s));
  for (const auto& store : stores) {
    if (auto done = op(*store); !done) return done;
  }
  return {};
}

// The vector tables go first because each statement evaluates the duplicate query afresh against
// `chunks`: once the chunk rows were gone it would select nothing, and their vectors would stay
// behind. With rowids 3, 7 and 9 sharing a path and hash, 9 stays and the result is 2. One
// transaction keeps the three tables in agreement if a step fails.
Result<std::uint64_t> delete_duplicate_chats(Connection& conn) {
  return run_in_transaction(conn, [&]() -> Result<std::uint64_t> {
    const std::string dups(kDuplicateChats);
    if (auto vec = conn.exec("DELETE FROM chunks_vec WHERE chunk_rowid IN (" + dups + ");"); !vec) {
      return fail(vec.error());
    }
    if (auto meta = conn.exec("DELETE FROM chunks_vec_meta WHERE chunk_rowid IN (" + dups + ");");
        !meta) {
      return fail(meta.error());
    }
    auto del = conn.prepare("DELETE FROM chunks WHERE rowid IN (" + dups + ")");
    if (!del) return fail(del.error());
    if (auto ran = del->run(); !ran) return fail(ran.error());
    // `changes` covers the latest statement alone, so vector rows are not counted.
    return static_cast<std::uint64_t>(conn.changes());
  });
}

// Empties the log, waiting for older readers no longer than the writer's own attempts do: the
// wait holds the file's write lock, and another process's writer must outwait it with its busy
// time-out. A reader that keeps its snapshot longer (a `sqlite3` shell in a transaction) leaves
// the log as it is. On a connection of its own; a store's writer gets the same wait as an option
// of the job.
Status truncate_log(Connection& conn) {
  if (auto wait = conn.exec(fmt::format("PRAGMA busy_timeout = {};", kWalRestartBusyMaxMs));
      !wait) {
    return wait;
  }
  auto done = conn.exec("PRAGMA wal_checkpoint(TRUNCATE);");
  // Runs even when the checkpoint failed, so the connection does not keep the checkpoint's wait;
  // the checkpoint's error is the one reported first.
  auto restored = conn.exec(fmt::format("PRAGMA busy_timeout = {};", kBusyTimeoutMs));
  if (!done) return done;
  return restored;
}

}  // namespace

Status checkpoint_wal(const SqliteStore& store) {
  // The writer's connection waits that long for this job alone (see `truncate_log`).
  return run_plain_job(
             store,
             [](Connection& conn) -> Status {
               return conn.exec("PRAGMA wal_checkpoint(TRUNCATE);");
             },
             JobOptions{.busy_timeout = std::chrono::milliseconds(kWalRestartBusyMaxMs)})
      .get();
}

Status retune_cache(const SqliteStore& store) {
  const auto [cache, mmap] = compute::sqlite_memory_budget();
  store.retune_readers();
  return run_plain_job(store,
                       [cache, mmap](Connection& conn) -> Status {
                         return conn.exec(fmt::format(
                             "PRAGMA cache_size = {}; PRAGMA mmap_size = {};", cache, mmap));
                       })
      .get();
}

Status checkpoint_all_dbs(const DbRouter& router) {
  return walk_stores(router, [](const SqliteStore& s) { return checkpoint_wal(s); });
}

Status retune_all_db_caches(const DbRouter& router) {
  return walk_stores(router, [](const SqliteStore& s) { return retune_cache(s); });
}

Result<std::uint64_t> dedupe_chat_chunks_and_optimize(const std::filesystem::path& db_path) {
  auto conn = open_direct_connection(db_path);
  if (!conn) return fail(conn.error());
  auto removed = delete_duplicate_chats(*conn);
  if (!removed) return removed;
  // Must follow the commit, as SQLite refuses a checkpoint inside a write transaction. An error
  // from here on replaces the count, but the deletion stays.
  if (auto tidy = truncate_log(*conn); !tidy) return fail(tidy.error());
  if (auto tidy = conn->exec("PRAGMA optimize;"); !tidy) return fail(tidy.error());
  return removed;
}

Result<IdleMaintenanceReport> run_idle_db_maintenance(const core::HomeLayout& home,
                                                      const DbRouter& router,
                                                      const IdleMaintenanceHooks& hooks) {
  IdleMaintenanceReport report;
  const auto db = home.shared_db_path();
  std::error_code ec;
  // Looks at a link itself rather than its target; a missing path or a failed look-up gives an
  // all-zero report.
  if (!std::filesystem::exists(std::filesystem::symlink_status(db, ec))) return report;

  report.db_bytes_before = db_bytes(db);
  if (hooks.deduplicate_projects) {
    auto merged = hooks.deduplicate_projects(home);
    report.duplicate_projects_merged = merged ? *merged : 0;
  }
  (void)checkpoint_all_dbs(router);

  // Blocking work: run off the caller's thread, as the blocking pool will.
  auto task = std::async(std::launch::async, [db] { return dedupe_chat_chunks_and_optimize(db); });
  // Placeholder only: `get` either overwrites it or throws.
  Result<std::uint64_t> removed = fail(CoreError::writer_closed());
  try {
    // Blocks until the task ends and rethrows here whatever it threw, which the handler turns into
    // an ordinary error.
    removed = task.get();
  } catch (const std::exception& e) {
    return fail(CoreError::config(std::string("Idle DB maintenance failed: ") + e.what()));
  }
  if (!removed) return fail(removed.error());
  report.duplicate_chunks_removed = *removed;
  report.db_bytes_after = db_bytes(db);

  // A run that changed nothing writes no log entry, and a failed log write does not fail the run.
  if ((report.duplicate_chunks_removed > 0 || report.duplicate_projects_merged > 0) &&
      hooks.append_mcp_log) {
    const nlohmann::ordered_json detail = {
        {"duplicate_chunks_removed", report.duplicate_chunks_removed},
        {"duplicate_projects_merged", report.duplicate_projects_merged},
        {"db_bytes_before", report.db_bytes_before},
        {"db_bytes_after", report.db_bytes_after},
    };
    (void)hooks.append_mcp_log(
        home, "info", "EVOLVE", "db_maintenance",
        fmt::format("Idle vacuum: removed {} duplicate chat chunk(s), merged {} duplicate repo(s)",
                    report.duplicate_chunks_removed, report.duplicate_projects_merged),
        detail);
  }
  return report;
}

}  // namespace zorv::storage
