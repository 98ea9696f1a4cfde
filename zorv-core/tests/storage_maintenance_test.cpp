/*
 * Runs the storage upkeep against real database files: log checkpoints, cache retuning, chat
 * deduplication and the idle run that reports on its work. Writes go through a store's job queue
 * and are waited on by their replies, so a row counts as acknowledged once get() returns. The log
 * tests measure the size of the -wal file while readers, inside the process or outside it, hold
 * snapshots. The later tests walk the stores a router has open and compare exact row ids, counts
 * and log text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "compute/runtime_budget.hpp"
#include "outside_sqlite_reader.hpp"
#include "storage/maintenance.hpp"
#include "storage/schema.hpp"
#include "storage/wal_checkpoints.hpp"
#include "storage_test_support.hpp"

namespace zorv::storage {
namespace {

using testing::query_int;
using testing::read_int;
using testing::TempDir;
namespace fs = std::filesystem;

// Gives the SQL for one chunk and its vector metadata, with id "c" plus n. The second statement
// finds its chunk through last_insert_rowid(), so the pair must run on one connection with no
// other insert between. path and hash are pasted into the text as they are and must not contain a
// single quote.
std::string insert_chunk(int n, const std::string& path, const std::string& hash) {
  const std::string id = "c" + std::to_string(n);
  return "INSERT INTO chunks (id, doc_path, doc_hash, chunk_index, kind, content, agent_id, "
         "visibility, token_count, created_at, updated_at) VALUES ('" +
         id + "', '" + path + "', '" + hash +
         "', 0, 'memory', 'text', 'codex', 'shared', 1, 't', 't');"
         "INSERT INTO chunks_vec_meta VALUES (last_insert_rowid(), 'h', 'm', 384, 't');";
}

TEST(StorageMaintenance, CheckpointRunsAfterQueuedJobsAndEmptiesWal) {
  TempDir dir;
  auto store = open_store_full(dir.path() / "shared.db", 1);
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE(run_write_job(**store, [](Connection& c) -> Status {
                return c.exec("CREATE TABLE t (x INTEGER)");
              }).get());

  // The first job waits on this gate, so the ten inserts pile up behind it and are still queued
  // when the checkpoint is asked for.
  std::promise<void> gate;
  auto released = gate.get_future().share();
  auto blocker = run_plain_job(**store, [released](Connection&) -> Status {
    released.wait();
    return {};
  });
  std::vector<Reply<void>> writes;
  for (int i = 0; i < 10; ++i) {
    writes.push_back(run_write_job(**store, [i](Connection& c) -> Status {
      return c.exec("INSERT INTO t VALUES (" + std::to_string(i) + ")");
    }));
  }
  // The call blocks until the checkpoint is done, so it needs a thread of its own; made here
  // directly, it would wait on a gate that nobody opens. Whether it enters the queue before or
  // after the gate opens, the inserts are already ahead of it.
  auto checkpoint = std::async(std::launch::async, [&] { return checkpoint_wal(**store); });
  gate.set_value();
  ASSERT_TRUE(checkpoint.get().has_value());
  // ready() does not wait, so it shows that the inserts had finished by the time the checkpoint
  // returned. Calling get() here would hide a wrong order.
  for (auto& w : writes) EXPECT_TRUE(w.ready());
  EXPECT_TRUE(blocker.get().has_value());
  EXPECT_EQ(read_int(**store, "SELECT count(*) FROM t"), 10);
  // Zero bytes means the log was truncated; a checkpoint that merely copies the pages back leaves
  // the file at its old length.
  EXPECT_EQ(fs::file_size(dir.path() / "shared.db-wal"), 0u);
}

// With some reader always inside a read transaction, SQLite's own checkpoint never lets the log
// start again and it grows by everything written. The writer keeps it near its bound instead,
// while every read succeeds and every acknowledged row stays.
TEST(StorageMaintenance, WalStaysBoundedWhileReadersNeverStop) {
  TempDir dir;
  auto store = testing::open_shared(dir, 4);
  ASSERT_TRUE(store);
  ASSERT_TRUE(run_write_job(*store, [](Connection& c) -> Status {
                return c.exec("CREATE TABLE wal_load (n INTEGER, body BLOB)");
              }).get());
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::atomic<int> read_failures{0};
  std::vector<std::jthread> readers;
  for (int r = 0; r < 4; ++r) {
    // r is captured by value because the loop goes on changing it. The start delays of 0 to 3 ms
    // keep the readers out of step, so that their 5 ms transactions overlap and the log is rarely
    // without a reader.
    readers.emplace_back([&, r] {
      std::this_thread::sleep_for(std::chrono::milliseconds(r));
      while (!stop) {
        auto held = run_read_query(*store, [](Connection& c) -> Status {
          // The explicit transaction keeps the snapshot open during the sleep below; in autocommit
          // mode it would end with the statement.
          if (auto b = c.exec("BEGIN"); !b) return b;
          auto n = c.prepare("SELECT count(*) FROM wal_load");
          if (!n) return fail(n.error());
          if (auto row = n->step(); !row) return fail(row.error());
          // The snapshot is held for 5 ms after the count was read. The statement is then reset
          // before COMMIT, since a SELECT that is still active would keep the read transaction
          // open beyond it.
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          (void)n->reset();
          return c.exec("COMMIT");
        });
        if (!held) ++read_failures;
        ++reads;
      }
    });
  }
  constexpr int kRows = 800;
  const std::string body(128 * 1024, 'w');
  const fs::path wal = dir.path() / "shared.db-wal";
  std::uintmax_t largest = 0;
  for (int i = 0; i < kRows; ++i) {
    // Waiting for each reply makes the writes strictly sequential, so the log is measured after
    // every committed row.
    ASSERT_TRUE(run_write_job(*store, [&, i](Connection& c) -> Status {
                  auto st = c.prepare("INSERT INTO wal_load VALUES (?1, ?2)");
                  if (!st) return fail(st.error());
                  if (auto b = st->bind(1, std::int64_t{i}); !b) return b;
                  if (auto b = st->bind(2, body); !b) return b;
                  return st->run();
                }).get());
    // The error_code overload does not throw but returns the largest uintmax_t on failure, so a
    // log file that is missing would surface as a broken bound below.
    std::error_code ec;
    largest = std::max(largest, fs::file_size(wal, ec));
  }
  // The order matters: clear() joins the threads, and their loops watch this flag and no stop
  // token, so joining first would never end. After the join both counters are final.
  stop = true;
  readers.clear();
  EXPECT_EQ(read_failures.load(), 0);
  EXPECT_GT(reads.load(), 0);
  // 100 MiB went through the log; it never held more than twice the bound.
  EXPECT_LE(largest, static_cast<std::uintmax_t>(2 * kWalRestartBytes)) << largest;
  EXPECT_EQ(read_int(*store, "SELECT count(*) FROM wal_load"), kRows);
  // Together with the plain count this rules out a lost row made up for by a row written twice.
  EXPECT_EQ(read_int(*store, "SELECT count(DISTINCT n) FROM wal_load"), kRows);
}

// A `sqlite3` shell left inside a transaction pins the log: no checkpoint can empty it until
// the shell lets go, and waiting for that would stall every write. The writes go on, the shell
// keeps reading its snapshot, nothing is lost, and once it ends the log is emptied again.
TEST(StorageMaintenance, WritesGoOnWhileAnOutsideReaderHoldsTheLog) {
  TempDir dir;
  auto store = testing::open_shared(dir, 4);
  ASSERT_TRUE(store);
  // Returns once the row is committed or has failed, so the loops below can treat a true result as
  // an acknowledged write.
  const auto insert = [&](int n, const std::string& body) {
    return run_write_job(*store,
                         [n, body](Connection& c) -> Status {
                           auto st = c.prepare("INSERT INTO wal_load VALUES (?1, ?2)");
                           if (!st) return fail(st.error());
                           if (auto b = st->bind(1, std::int64_t{n}); !b) return b;
                           if (auto b = st->bind(2, body); !b) return b;
                           return st->run();
                         })
        .get();
  };
  ASSERT_TRUE(run_write_job(*store, [](Connection& c) -> Status {
                return c.exec("CREATE TABLE wal_load (n INTEGER, body BLOB)");
              }).get());
  ASSERT_TRUE(insert(0, "first"));

  auto shell = zorv::testing::OutsideSqliteReader::start(dir.path() / "shared.db");
  ASSERT_TRUE(shell) << "sqlite3 is needed on the PATH";
  // The answer "1" shows that the snapshot was taken after row 0 and before the large rows; the
  // same question must give the same answer later.
  ASSERT_EQ(shell->hold("SELECT count(*) FROM wal_load;"), "1");

  // Three times the log's bound goes through it while the shell holds its snapshot.
  const std::string body(128 * 1024, 'w');
  // At 128 KiB a row, every MiB of the bound asks for 24 rows: 3 * 1048576 / 131072.
  const int rows = static_cast<int>(3 * kWalRestartBytes / static_cast<std::int64_t>(body.size()));
  for (int i = 1; i <= rows; ++i) ASSERT_TRUE(insert(i, body)) << i;
  const fs::path wal = dir.path() / "shared.db-wal";
  // Exceeding the bound proves that the shell really pinned the log; without this the emptying
  // checked further down would show nothing.
  EXPECT_GT(fs::file_size(wal), static_cast<std::uintmax_t>(kWalRestartBytes));
  EXPECT_EQ(shell->ask("SELECT count(*) FROM wal_load;"), "1");
  ASSERT_TRUE(shell->end());

  // Once the shell is gone the next attempt empties the log; the writes that go on meanwhile
  // keep it in its bound.
  int next = rows + 1;
  // The deadline turns a log that never shrinks into a failed expectation instead of an endless
  // loop.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (fs::file_size(wal) > static_cast<std::uintmax_t>(kWalRestartBytes) &&
         std::chrono::steady_clock::now() < give_up) {
    ASSERT_TRUE(insert(next++, "small"));
  }
  EXPECT_LE(fs::file_size(wal), static_cast<std::uintmax_t>(kWalRestartBytes));
  // Ids run from 0 without gaps, so next is also the number of rows. With 24 large rows it starts
  // at 25, and each small insert adds one row and one to next.
  EXPECT_EQ(read_int(*store, "SELECT count(*) FROM wal_load"), next);
  EXPECT_EQ(read_int(*store, "SELECT count(DISTINCT n) FROM wal_load"), next);
}

TEST(StorageMaintenance, WalksEveryOpenStore) {
  TempDir home;
  DbRouter router{core::HomeLayout(home.path())};
  EXPECT_TRUE(checkpoint_all_dbs(router).has_value());  // nothing open yet
  EXPECT_TRUE(retune_all_db_caches(router).has_value());

  ASSERT_TRUE(router.open_builtin_agent_dbs().has_value());
  ASSERT_TRUE(router.isolated_project_db(home.path() / "proj").has_value());
  EXPECT_TRUE(checkpoint_all_dbs(router).has_value());
  ASSERT_TRUE(retune_all_db_caches(router).has_value());

  // Taken from the same budget the retuning should apply, so the test holds on machines with
  // different memory.
  const auto expected_cache = compute::sqlite_memory_budget().first;
  std::vector<StorePtr> stores = router.agent_stores();
  stores.push_back(*router.shared_store_if_open());
  for (auto& s : router.isolated_stores()) stores.push_back(s);
  // Five built-in agents, the shared store and one isolated project.
  ASSERT_EQ(stores.size(), 7u);
  for (const auto& s : stores) {
    auto cache = run_plain_job(*s, [](Connection& c) -> Result<std::int64_t> {
                   // cache_size belongs to a connection and not to the file, so it has to be asked
                   // on the store's own connection; a fresh one would report its own setting.
                   return query_int(c, "PRAGMA cache_size");
                 }).get();
    EXPECT_EQ(cache, Result<std::int64_t>(expected_cache)) << s->path();
  }
}

TEST(StorageMaintenance, ChatDedupKeepsNewestOfEachPathAndHash) {
  TempDir home;
  const auto db = home.path() / "shared.db";
  {
    // The store lives in this inner block so that it goes out of scope before the deduplication
    // opens the same file by its path.
    auto store = open_store_full(db, 1);
    ASSERT_TRUE(store.has_value());
    std::string sql;
    int n = 0;
    for (int i = 0; i < 3; ++i) sql += insert_chunk(n++, "chat://a", "h1");    // 2 duplicates
    sql += insert_chunk(n++, "chat://a", "h2");                                // other hash: kept
    for (int i = 0; i < 2; ++i) sql += insert_chunk(n++, "notes/a.md", "h1");  // not chat: kept
    ASSERT_TRUE(
        run_write_job(**store, [sql](Connection& c) -> Status { return c.exec(sql); }).get());
  }
  auto removed = dedupe_chat_chunks_and_optimize(db);
  // c0, c1 and c2 share path and hash, and c2 was inserted last, so c0 and c1 go.
  ASSERT_EQ(removed, Result<std::uint64_t>(2));

  auto conn = testing::open_plain(db);
  EXPECT_EQ(testing::query_text(
                conn, "SELECT group_concat(id, ',') FROM (SELECT id FROM chunks ORDER BY rowid)"),
            "c2,c3,c4,c5");
  // The metadata and the full-text index must shrink with the chunks: six rows less two leaves
  // four in both.
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM chunks_vec_meta"), 4);
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'text'"), 4);
}

TEST(StorageMaintenance, IdleRunReportsAndLogsOnlyWhenSomethingWasRemoved) {
  TempDir home;
  const core::HomeLayout layout(home.path());
  DbRouter router{layout};
  std::vector<std::string> logged;
  IdleMaintenanceHooks hooks;
  hooks.append_mcp_log = [&](const core::HomeLayout&, std::string_view level,
                             std::string_view component, std::string_view tool,
                             std::string_view message,
                             const nlohmann::ordered_json& detail) -> Status {
    // The fields are joined into one string so that a single prefix comparison covers level,
    // component, tool, message and the order of the JSON keys.
    logged.push_back(std::string(level) + "|" + std::string(component) + "|" + std::string(tool) +
                     "|" + std::string(message) + "|" + detail.dump());
    return {};
  };

  // No shared database: zeros, nothing created.
  auto empty = run_idle_db_maintenance(layout, router, hooks);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, IdleMaintenanceReport{});
  EXPECT_FALSE(fs::exists(layout.shared_db_path()));

  auto shared = router.get_shared_store();
  ASSERT_TRUE(shared.has_value());
  auto quiet = run_idle_db_maintenance(layout, router, hooks);
  ASSERT_TRUE(quiet.has_value());
  // The database exists now but holds nothing to remove: the sizes are filled in, yet the log
  // stays silent.
  EXPECT_EQ(quiet->duplicate_chunks_removed, 0u);
  EXPECT_GT(quiet->db_bytes_after, 0u);
  EXPECT_TRUE(logged.empty());

  ASSERT_TRUE(run_write_job(*(*shared)->store, [](Connection& c) -> Status {
                return c.exec(insert_chunk(1, "chat://x", "h") + insert_chunk(2, "chat://x", "h"));
              }).get());
  // The hook stands in for the project merge and returns a fixed 3, which must reach both the
  // report and the log unchanged.
  hooks.deduplicate_projects = [](const core::HomeLayout&) -> Result<std::uint64_t> { return 3; };
  auto busy = run_idle_db_maintenance(layout, router, hooks);
  ASSERT_TRUE(busy.has_value()) << busy.error().message();
  EXPECT_EQ(busy->duplicate_chunks_removed, 1u);
  EXPECT_EQ(busy->duplicate_projects_merged, 3u);
  ASSERT_EQ(logged.size(), 1u);
  // The comparison stops at db_bytes_before because the sizes that follow depend on the SQLite
  // file.
  const std::string prefix =
      "info|EVOLVE|db_maintenance|Idle vacuum: removed 1 duplicate chat chunk(s), merged 3 "
      "duplicate repo(s)|{\"duplicate_chunks_removed\":1,\"duplicate_projects_merged\":3,"
      "\"db_bytes_before\":";
  EXPECT_EQ(logged[0].substr(0, prefix.size()), prefix);
}

}  // namespace
}  // namespace zorv::storage
