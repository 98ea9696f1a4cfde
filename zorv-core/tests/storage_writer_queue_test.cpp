#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "compute/runtime_budget.hpp"
#include "storage/connection_pragmas.hpp"
#include "storage/maintenance.hpp"
#include "storage/raw_connection.hpp"
#include "storage/schema.hpp"
#include "storage/writer_queue.hpp"
#include "storage_test_support.hpp"

extern char** environ;

namespace zorv::storage {
namespace {

using namespace std::chrono_literals;
using testing::open_shared;
using testing::query_int;
using testing::read_int;
using testing::TempDir;

Status create_log_table(const SqliteStore& store) {
  return run_write_job(store,
                       [](Connection& c) -> Status {
                         return c.exec("CREATE TABLE IF NOT EXISTS log (seq INTEGER, who INTEGER)");
                       })
      .get();
}

Reply<void> insert_seq(const SqliteStore& store, std::int64_t seq, std::int64_t who = 0) {
  return run_write_job(store, [seq, who](Connection& c) -> Status {
    auto stmt = c.prepare("INSERT INTO log (seq, who) VALUES (?1, ?2)");
    if (!stmt) return fail(stmt.error());
    if (auto b = stmt->bind(1, seq); !b) return b;
    if (auto b = stmt->bind(2, who); !b) return b;
    return stmt->run();
  });
}

// Holds the writer thread inside a job until release() is called.
class WriterGate {
 public:
  explicit WriterGate(const SqliteStore& store) {
    auto released = release_.get_future().share();
    auto entered = std::make_shared<std::promise<void>>();
    auto entered_future = entered->get_future();
    reply_.emplace(run_plain_job(store, [released, entered](Connection&) -> Status {
      entered->set_value();
      released.wait();
      return {};
    }));
    entered_future.wait();
  }
  void release() { release_.set_value(); }
  Status wait() { return reply_->get(); }

 private:
  std::promise<void> release_;
  std::optional<Reply<void>> reply_;
};

TEST(StorageStore, ReportsVersionsWalAndPragmas) {
  TempDir dir;
  auto store = open_shared(dir);
  ASSERT_TRUE(store);
  auto health = run_read_query(*store, [](Connection& c) { return db_health(c); });
  ASSERT_TRUE(health.has_value()) << health.error().message();
  EXPECT_EQ(health->sqlite_version, "3.54.1");
  EXPECT_EQ(health->vec_version, "v0.1.9");
  EXPECT_EQ(health->journal_mode, "wal");
  EXPECT_EQ(health->busy_timeout, 5000);
  EXPECT_EQ(health->foreign_keys, 1);

  auto writer = run_write_job(*store, [](Connection& c) -> Result<std::string> {
                  return testing::query_text(c, "PRAGMA journal_mode");
                }).get();
  ASSERT_TRUE(writer.has_value());
  EXPECT_EQ(*writer, "wal");
}

TEST(StorageStore, OpeningDetails) {
  TempDir dir;
  // Zero readers still gives one; missing folders are created.
  auto nested = open_store_core(dir.path() / "a" / "b" / "c" / "x.db", 0);
  ASSERT_TRUE(nested.has_value()) << nested.error().message();
  EXPECT_EQ((*nested)->reader_count(), 1u);
  EXPECT_EQ((*nested)->writer_thread_name(), "zorv-db-writer-x");
  EXPECT_EQ(read_int(**nested, "SELECT 7"), 7);

  // A stem that is not valid UTF-8 is named "sqlite".
  auto odd = open_store_core(dir.path() / "bad\xff.db", 1);
  ASSERT_TRUE(odd.has_value()) << odd.error().message();
  EXPECT_EQ((*odd)->writer_thread_name(), "zorv-db-writer-sqlite");

  // The OS name is a shortened form that still carries the stem.
  auto shared = open_shared(dir, 1);
  bool found = false;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    found = found || name == "zdb-w-shared";
  }
  EXPECT_TRUE(found);
}

TEST(StorageStore, SchemaFailureLeavesNothingBehind) {
  TempDir dir;
  const auto path = dir.path() / "broken.db";
  {
    auto conn = testing::open_plain(path);
    // The last statement of the core batch indexes this name, which a view cannot take.
    ASSERT_TRUE(conn.exec("CREATE VIEW memory_suggestions AS SELECT 1 AS x").has_value());
  }
  auto store = open_store_core(path, 1);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().kind(), CoreError::Kind::Sqlite);

  auto conn = testing::open_plain(path);
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM sqlite_master"), 1);
  EXPECT_EQ(testing::query_text(conn, "PRAGMA journal_mode"), "wal");
}

// A rebind never makes SQLite compile a statement again, whatever the plan could have made of
// the new value: a bound LIMIT, a LIKE pattern and an equality on a small integer all used to.
TEST(StorageStatementCache, RebindingNeverRecompiles) {
  TempDir dir;
  auto conn = Connection::open(dir.path() / "c.db", OpenMode::ReadWriteCreate);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(
      conn->exec("CREATE TABLE t (k INTEGER, v TEXT, PRIMARY KEY (k, v)) WITHOUT ROWID;"
                 "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'ab');"));
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(RawConnection::handle(*conn),
                               "SELECT count(*) FROM (SELECT v FROM t WHERE k = ?1 AND v LIKE ?2 "
                               "AND v <= ?3 LIMIT ?4)",
                               -1, &stmt, nullptr),
            SQLITE_OK);
  for (int round = 0; round < 6; ++round) {
    sqlite3_bind_int(stmt, 1, round % 3 + (round % 2 == 0 ? 0 : 1));
    sqlite3_bind_text(stmt, 2, round % 2 == 0 ? "a%" : "b%", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 3, round % 2 == 0 ? "z" : "b", -1, SQLITE_STATIC);
    sqlite3_bind_int(stmt, 4, round + 1);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    sqlite3_reset(stmt);
  }
  EXPECT_EQ(sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0), 0);
  sqlite3_finalize(stmt);
}

// A cached statement lent out is never lent again until it comes back: a nested use of the
// same text gets one of its own, and each reads its own rows. Past the capacity the least
// recently used statement gives way, and every text still runs.
TEST(StorageStatementCache, NestedUseAndEviction) {
  TempDir dir;
  auto conn = Connection::open(dir.path() / "c.db", OpenMode::ReadWriteCreate);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2), (3);"));
  constexpr std::string_view kRead = "SELECT v FROM t WHERE v >= ?1 ORDER BY v";
  std::vector<std::int64_t> pairs;
  {
    auto outer = conn->prepare_cached(kRead);
    ASSERT_TRUE(outer);
    ASSERT_TRUE((*outer)->bind(1, std::int64_t{2}));
    while (*(*outer)->step()) {
      auto inner = conn->prepare_cached(kRead);
      ASSERT_TRUE(inner);
      ASSERT_TRUE((*inner)->bind(1, std::int64_t{1}));
      while (*(*inner)->step()) {
        pairs.push_back(*(*outer)->column_int64(0) * 10 + *(*inner)->column_int64(0));
      }
    }
  }
  EXPECT_EQ(pairs, (std::vector<std::int64_t>{21, 22, 23, 31, 32, 33}));
  for (std::size_t round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < kStatementCacheCapacity + 8; ++i) {
      auto stmt = conn->prepare_cached("SELECT count(*) + " + std::to_string(i) + " FROM t");
      ASSERT_TRUE(stmt);
      ASSERT_TRUE(*(*stmt)->step());
      EXPECT_EQ(*(*stmt)->column_int64(0), static_cast<std::int64_t>(3 + i));
    }
  }
  // A statement given back was reset with its bindings cleared: `v >= NULL` holds for no row.
  auto again = conn->prepare_cached(kRead);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*(*again)->step());
}

TEST(StorageStore, JobsRunInFifoOrderPerCaller) {
  TempDir dir;
  auto store = open_shared(dir);
  ASSERT_TRUE(create_log_table(*store).has_value());

  constexpr int kThreads = 4;
  constexpr int kPerThread = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<Reply<void>> replies;
      for (int i = 0; i < kPerThread; ++i) replies.push_back(insert_seq(*store, i, t));
      for (auto& r : replies) EXPECT_TRUE(r.get().has_value());
    });
  }
  for (auto& th : threads) th.join();

  auto ok = run_read_query(*store, [&](Connection& c) -> Status {
    auto stmt = c.prepare("SELECT seq, who FROM log ORDER BY rowid");
    if (!stmt) return fail(stmt.error());
    std::vector<std::int64_t> last(kThreads, -1);
    int rows = 0;
    while (*stmt->step()) {
      const auto seq = *stmt->column_int64(0);
      const auto who = *stmt->column_int64(1);
      EXPECT_EQ(seq, last[who] + 1) << "caller " << who;
      last[who] = seq;
      ++rows;
    }
    EXPECT_EQ(rows, kThreads * kPerThread);
    return {};
  });
  EXPECT_TRUE(ok.has_value());
}

TEST(StorageStore, FullQueueMakesSenderWait) {
  TempDir dir;
  auto store = open_shared(dir);
  ASSERT_TRUE(create_log_table(*store).has_value());

  WriterGate gate(*store);
  std::vector<Reply<void>> replies;
  for (std::size_t i = 0; i < kWriterQueueCapacity; ++i) replies.push_back(insert_seq(*store, i));
  EXPECT_EQ(store->queued_jobs(), kWriterQueueCapacity);

  auto extra = std::async(std::launch::async, [&] { return insert_seq(*store, 9999).get(); });
  EXPECT_EQ(extra.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(store->queued_jobs(), kWriterQueueCapacity);

  gate.release();
  EXPECT_TRUE(gate.wait().has_value());
  EXPECT_TRUE(extra.get().has_value());
  for (auto& r : replies) EXPECT_TRUE(r.get().has_value());
  EXPECT_EQ(read_int(*store, "SELECT count(*) FROM log"), 257);
  EXPECT_EQ(read_int(*store, "SELECT seq FROM log ORDER BY rowid DESC LIMIT 1"), 9999);
}

// Every wait on a store ends at its deadline with an error that says what timed out: a job the
// writer had not started is then never run, a running one is left to finish, a full queue and a
// pool with every reader lent refuse rather than wait on.
TEST(StorageStore, EveryWaitEndsAtItsDeadlineAndSaysWhat) {
  TempDir dir;
  auto store = open_shared(dir, 1);
  ASSERT_TRUE(create_log_table(*store).has_value());

  {
    WriterGate gate(*store);
    auto queued = insert_seq(*store, 1);
    auto late = queued.get(50ms, 50ms);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().code(), ETIMEDOUT);
    EXPECT_NE(late.error().message().find("did not start this job within 50 ms"), std::string::npos)
        << late.error().message();
    auto kept = insert_seq(*store, 2);  // queued behind the abandoned one, still wanted
    gate.release();
    EXPECT_TRUE(gate.wait().has_value());
    EXPECT_TRUE(kept.get().has_value());
  }
  EXPECT_EQ(read_int(*store, "SELECT count(*) FROM log WHERE seq = 1"), 0);
  EXPECT_EQ(read_int(*store, "SELECT count(*) FROM log WHERE seq = 2"), 1);

  {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> entered;
    auto running = run_write_job(*store, [&entered, released](Connection& c) -> Status {
      entered.set_value();
      released.wait();
      return c.exec("INSERT INTO log (seq) VALUES (3)");
    });
    entered.get_future().wait();
    auto slow = running.get(20ms, 50ms);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().code(), ETIMEDOUT);
    EXPECT_NE(slow.error().message().find("still running after 50 ms"), std::string::npos)
        << slow.error().message();
    release.set_value();
  }
  // The job the caller stopped waiting for had started, so it finished and its row is there.
  EXPECT_TRUE(insert_seq(*store, 4).get().has_value());
  EXPECT_EQ(read_int(*store, "SELECT count(*) FROM log WHERE seq = 3"), 1);

  WriterQueue queue(1);
  ASSERT_TRUE(queue.send([](Connection&) {}).has_value());
  auto full = queue.send([](Connection&) {}, 30ms);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code(), ETIMEDOUT);
  EXPECT_NE(full.error().message().find("queue stayed full (1 jobs) for 30 ms"), std::string::npos)
      << full.error().message();
  EXPECT_EQ(queue.size(), 1u);

  std::vector<Connection> one;
  one.push_back(*Connection::open(store->path(), OpenMode::ReadOnly));
  ReaderPool pool(std::move(one));
  auto held = pool.acquire();
  ASSERT_TRUE(held);
  auto none = pool.acquire(30ms);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), ETIMEDOUT);
  EXPECT_NE(none.error().message().find("no reader connection of the database came free in 30 ms"),
            std::string::npos)
      << none.error().message();
  pool.release(std::move(*held));
  EXPECT_TRUE(pool.acquire(30ms).has_value());
}

// Giving the writer's cache back is not work that keeps a store open: while the writer is busy
// the release waits uncounted (a store whose only pending job it is may close), and it runs
// after the jobs queued before it.
TEST(StorageStore, ACacheReleaseWaitsUncountedBehindTheQueuedJobs) {
  TempDir dir;
  auto store = open_shared(dir);
  ASSERT_TRUE(create_log_table(*store).has_value());

  WriterGate gate(*store);
  store->release_cache_memory();
  store->release_cache_memory();
  EXPECT_EQ(store->queued_jobs(), 0u);
  auto inserted = insert_seq(*store, 1);
  EXPECT_EQ(store->queued_jobs(), 1u);
  gate.release();
  EXPECT_TRUE(gate.wait().has_value());
  EXPECT_TRUE(inserted.get().has_value());
  EXPECT_TRUE(insert_seq(*store, 2).get().has_value());
  EXPECT_EQ(read_int(*store, "SELECT count(*) FROM log"), 2);
}

TEST(StorageStore, FailingOrThrowingJobRollsBack) {
  TempDir dir;
  auto store = open_shared(dir);
  ASSERT_TRUE(create_log_table(*store).has_value());

  auto failed = run_write_job(*store, [](Connection& c) -> Status {
                  if (auto e = c.exec("INSERT INTO log VALUES (1, 0)"); !e) return e;
                  return fail(CoreError::config("nope"));
                }).get();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), CoreError::config("nope"));

  auto thrown = run_write_job(*store, [](Connection& c) -> Result<int> {
                  (void)c.exec("INSERT INTO log VALUES (2, 0)");
                  throw std::runtime_error("boom");
                }).get();
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().kind(), CoreError::Kind::Internal);
  EXPECT_NE(thrown.error().text().find("boom"), std::string::npos);

  auto sql_error = run_write_job(*store, [](Connection& c) -> Status {
                     if (auto e = c.exec("INSERT INTO log VALUES (3, 0)"); !e) return e;
                     return c.exec("INSERT INTO no_such_table VALUES (1)");
                   }).get();
  ASSERT_FALSE(sql_error.has_value());
  EXPECT_EQ(sql_error.error().kind(), CoreError::Kind::Sqlite);

  EXPECT_EQ(read_int(*store, "SELECT count(*) FROM log"), 0);
  ASSERT_TRUE(insert_seq(*store, 4).get().has_value());
  EXPECT_EQ(read_int(*store, "SELECT count(*) FROM log"), 1);
}

TEST(StorageStore, ReadersSeeCommittedStateWhileWriterRuns) {
  TempDir dir;
  auto store = open_shared(dir);
  ASSERT_TRUE(create_log_table(*store).has_value());

  constexpr int kRows = 200;
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int> reads{0};
  for (int r = 0; r < 6; ++r) {  // more readers than connections: some wait for a permit
    readers.emplace_back([&] {
      std::int64_t last = 0;
      while (!done.load()) {
        const auto n = read_int(*store, "SELECT count(*) FROM log");
        EXPECT_GE(n, last);
        last = n;
        ++reads;
      }
    });
  }
  for (int i = 0; i < kRows; ++i) ASSERT_TRUE(insert_seq(*store, i).get().has_value());
  done = true;
  for (auto& th : readers) th.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(read_int(*store, "SELECT count(*) FROM log"), kRows);
}

TEST(StorageStore, ReadQueryThatThrowsIsReported) {
  TempDir dir;
  auto store = open_shared(dir, 1);
  auto r =
      run_read_query(*store, [](Connection&) -> Result<int> { throw std::logic_error("bad"); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError::config("Reader task join error: bad"));
  EXPECT_EQ(read_int(*store, "SELECT 1"), 1);  // the connection went back to the pool
}

TEST(StorageStore, QueuedJobsRunAfterLastReferenceIsDropped) {
  TempDir dir;
  std::vector<Reply<void>> replies;
  {
    auto store = open_shared(dir);
    ASSERT_TRUE(create_log_table(*store).has_value());
    for (int i = 0; i < 20; ++i) replies.push_back(insert_seq(*store, i));
  }
  for (auto& r : replies) EXPECT_TRUE(r.get().has_value());
  auto reopened = open_shared(dir, 1);
  EXPECT_EQ(read_int(*reopened, "SELECT count(*) FROM log"), 20);
}

TEST(StorageStore, DroppingTheLastReferenceLetsGoOfTheFiles) {
  TempDir dir;
  {
    auto store = open_shared(dir);
    ASSERT_TRUE(create_log_table(*store).has_value());
    ASSERT_TRUE(insert_seq(*store, 1).get().has_value());
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "shared.db-wal"));
  }
  // The writer has ended and every connection is closed: the last one removed the log.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "shared.db-wal"));
  std::filesystem::remove_all(dir.path() / "shared.db");
}

// Never ends on its own: counts without bound.
constexpr const char* kEndlessRead =
    "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT count(*) FROM n";

Result<std::int64_t> endless_read(const SqliteStore& store) {
  return run_read_query(store, [](Connection& c) -> Result<std::int64_t> {
    auto stmt = c.prepare(kEndlessRead);
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    return stmt->column_int64(0);
  });
}

TEST(StorageStore, CancelFlagInterruptsRunningAndLaterReads) {
  TempDir dir;
  auto store = open_shared(dir, 2);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto running = std::async(std::launch::async, [&] {
    ReadCancelScope scope(flag);
    auto first = endless_read(*store);
    // Set before the read starts: it fails without taking a connection.
    auto later = run_read_query(*store, [](Connection&) -> Result<int> { return 1; });
    return std::pair(first, later);
  });
  std::this_thread::sleep_for(50ms);  // usually lets the statement start; either order passes
  *flag = true;
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready) << "the read was not interrupted";
  auto [first, later] = running.get();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), read_cancelled_error());
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error(), read_cancelled_error());
  // The flag belongs to that thread's scope: this thread and the pool's connections read on.
  EXPECT_EQ(read_int(*store, "SELECT 1"), 1);
  EXPECT_EQ(read_int(*store, "SELECT 2"), 2);
}

// Child half of the two-process test: runs only when the parent sets the variable.
constexpr const char* kChildDbEnv = "ZORV_STORAGE_TEST_CHILD_DB";
constexpr int kRowsPerProcess = 150;

void write_rows_through_store(const std::filesystem::path& db, std::int64_t who) {
  auto store = open_store_full(db, 1);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  ASSERT_TRUE(create_log_table(**store).has_value());
  for (int i = 0; i < kRowsPerProcess; ++i) {
    auto r = insert_seq(**store, i, who).get();
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
}

// Restores the RAM cache setting a test publishes.
class StorageReaders : public ::testing::Test {
 protected:
  void TearDown() override { compute::publish_ram_cache_mb(0); }
};

std::pair<std::int64_t, std::int64_t> reader_cache_and_map(const SqliteStore& store) {
  auto read =
      run_read_query(store, [](Connection& c) -> Result<std::pair<std::int64_t, std::int64_t>> {
        return std::pair{query_int(c, "PRAGMA cache_size"), query_int(c, "PRAGMA mmap_size")};
      });
  EXPECT_TRUE(read.has_value());
  return read ? *read : std::pair<std::int64_t, std::int64_t>{0, 0};
}

TEST_F(StorageReaders, GetTheMemoryBudgetAndARetuneReachesThem) {
  TempDir dir;
  auto store = open_shared(dir, 1);
  ASSERT_TRUE(store);
  const auto most = max_reader_connections();
  const auto expect = [&] {
    const auto [cache, mmap] = compute::sqlite_memory_budget();
    const std::int64_t share =
        std::max<std::int64_t>(-cache / static_cast<std::int64_t>(most), 2000);
    return std::pair{-share, mmap};
  };
  EXPECT_EQ(reader_cache_and_map(*store), expect());

  compute::publish_ram_cache_mb(compute::ram_cache_mb_setting() == 64 ? 96 : 64);
  const auto before = expect();
  ASSERT_TRUE(retune_cache(*store).has_value());
  EXPECT_EQ(reader_cache_and_map(*store), before);
  // The writer got the same budget, whole.
  auto writer = run_plain_job(*store, [](Connection& c) -> Result<std::int64_t> {
                  return query_int(c, "PRAGMA mmap_size");
                }).get();
  EXPECT_EQ(writer, Result<std::int64_t>(before.second));
}

// KiB of `path` resident in this process through its maps.
std::int64_t mapped_kib(const std::filesystem::path& path) {
  const std::string name = std::filesystem::canonical(path).string();
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool ours = false;
  std::int64_t kib = 0;
  while (std::getline(smaps, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find(' ') != std::string::npos && line.find(':') > line.find(' ')) {
      ours = line.size() >= name.size() && line.ends_with(name);
    } else if (ours && line.starts_with("Rss:")) {
      kib += std::stoll(line.substr(4));
    }
  }
  return kib;
}

// A connection that read a file through its map holds every page it read until the map goes:
// renewing the map lets them go, keeps the limit, and the next read maps what it reads again.
// A statement halfway through its rows keeps the map it reads from.
TEST(StorageFileMap, RenewingLetsTheReadPagesGoAndNeverAStatementsOwn) {
  TempDir dir;
  const auto path = dir.path() / "mapped.db";
  {
    Connection w = testing::open_plain(path);
    ASSERT_TRUE(w.exec("PRAGMA journal_mode = DELETE; CREATE TABLE t (id INTEGER PRIMARY KEY, "
                       "body BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM "
                       "n WHERE i < 2000) INSERT INTO t SELECT i, randomblob(3000) FROM n;")
                    .has_value());
  }
  auto r = Connection::open(path, OpenMode::ReadOnly);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->exec("PRAGMA mmap_size = 67108864;").has_value());
  const std::string every = "SELECT sum(length(body)) + sum(id) FROM t;";
  const std::int64_t sum = query_int(*r, every);
  EXPECT_EQ(sum, 2000 * 3000 + 2000 * 2001 / 2);
  EXPECT_GT(mapped_kib(path), 4096);

  renew_file_map(*r);
  EXPECT_EQ(mapped_kib(path), 0);
  EXPECT_EQ(query_int(*r, "PRAGMA mmap_size;"), 67108864);
  EXPECT_EQ(query_int(*r, every), sum);
  EXPECT_GT(mapped_kib(path), 4096);

  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(RawConnection::handle(*r), "SELECT body FROM t ORDER BY id", -1,
                               &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  renew_file_map(*r);
  std::int64_t rows = 1;
  std::int64_t bytes = sqlite3_column_bytes(stmt, 0);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    ++rows;
    bytes += sqlite3_column_bytes(stmt, 0);
  }
  sqlite3_finalize(stmt);
  EXPECT_EQ(rows, 2000);
  EXPECT_EQ(bytes, 2000 * 3000);
}

// The idle release lets go of what the store's maps hold, the writer's among them.
TEST(StorageFileMap, TheIdleReleaseEmptiesTheStoresMaps) {
  TempDir dir;
  auto store = open_shared(dir, 2);
  ASSERT_TRUE(store);
  ASSERT_TRUE(
      run_write_job(
          *store,
          [](Connection& c) -> Status {
            return c.exec(
                "CREATE TABLE t (id INTEGER PRIMARY KEY, body BLOB); WITH RECURSIVE n(i) AS "
                "(SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) INSERT INTO t "
                "SELECT i, randomblob(3000) FROM n;");
          })
          .get()
          .has_value());
  ASSERT_TRUE(checkpoint_wal(*store).has_value());
  const auto read_all = [](Connection& c) -> Result<std::int64_t> {
    return query_int(c, "SELECT sum(length(body)) FROM t;");
  };
  EXPECT_EQ(run_read_query(*store, read_all), Result<std::int64_t>(2000 * 3000));
  EXPECT_EQ(run_plain_job(*store, read_all).get(), Result<std::int64_t>(2000 * 3000));
  EXPECT_GT(mapped_kib(store->path()), 4096);

  store->release_cache_memory();
  // The writer's part runs on its thread once its queue is empty.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (mapped_kib(store->path()) > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(mapped_kib(store->path()), 0);
  EXPECT_EQ(run_read_query(*store, read_all), Result<std::int64_t>(2000 * 3000));
}

TEST(StorageReaderPool, GrowsWhileAllAreLentAndWaitsAtItsLimit) {
  TempDir dir;
  auto store = open_shared(dir, 1);
  ASSERT_TRUE(store);
  int opened = 0;
  bool refuse = false;
  const auto opener = [&]() -> Result<Connection> {
    if (refuse) return fail(CoreError::internal("no more descriptors"));
    ++opened;
    return Connection::open(store->path(), OpenMode::ReadOnly);
  };
  std::vector<Connection> first;
  first.push_back(*opener());
  auto pool = std::make_shared<ReaderPool>(std::move(first), 3, opener);

  auto a = pool->acquire();
  auto b = pool->acquire();  // a second connection, opened rather than waited for
  auto c = pool->acquire();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(pool->opened(), 3u);
  EXPECT_EQ(opened, 3);

  // At the limit a read waits for a connection to come back.
  auto waiting = std::async(std::launch::async, [&] { return pool->acquire(); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  pool->release(std::move(*a));
  auto d = waiting.get();
  ASSERT_TRUE(d);
  EXPECT_EQ(pool->opened(), 3u);
  pool->release(std::move(*b));
  pool->release(std::move(*c));
  pool->release(std::move(*d));
  EXPECT_EQ(pool->opened(), 3u);  // idle connections stay open for the next burst

  // A connection that cannot be opened stops the growth: the read waits for one that exists.
  std::vector<Connection> one;
  refuse = false;
  one.push_back(*opener());
  auto small = std::make_shared<ReaderPool>(std::move(one), 4, opener);
  refuse = true;
  auto held = small->acquire();
  ASSERT_TRUE(held);
  auto blocked = std::async(std::launch::async, [&] { return small->acquire(); });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  small->release(std::move(*held));
  EXPECT_TRUE(blocked.get().has_value());
  EXPECT_EQ(small->opened(), 1u);

  // With none at all, the opener's error is the read's.
  auto empty = std::make_shared<ReaderPool>(std::vector<Connection>{}, 2, opener);
  auto none = empty->acquire();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Internal error: no more descriptors");
}

TEST(StorageReaderPool, ClosesWhatABurstOpenedOnceIdleAndKeepsItsFirst) {
  TempDir dir;
  auto store = open_shared(dir, 1);
  ASSERT_TRUE(store);
  int opened = 0;
  const auto opener = [&]() -> Result<Connection> {
    ++opened;
    return Connection::open(store->path(), OpenMode::ReadOnly);
  };
  std::vector<Connection> first;
  first.push_back(*opener());
  ReaderPool pool(std::move(first), 3, opener);
  const auto later = [] { return std::chrono::steady_clock::now() + 1h; };

  auto a = pool.acquire();
  auto b = pool.acquire();
  auto c = pool.acquire();
  ASSERT_TRUE(a && b && c);
  pool.release(std::move(*a));
  pool.release(std::move(*b));
  // Back only now: not idle since a cutoff before that.
  EXPECT_EQ(pool.close_idle_since(std::chrono::steady_clock::now() - 1h), 0u);
  EXPECT_EQ(pool.opened(), 3u);
  // Past it, the idle ones go down to the pool's first count; the lent one is not touched.
  EXPECT_EQ(pool.close_idle_since(later()), 2u);
  EXPECT_EQ(pool.opened(), 1u);
  pool.release(std::move(*c));
  EXPECT_EQ(pool.close_idle_since(later()), 0u);
  EXPECT_EQ(pool.opened(), 1u);

  // The one kept still reads, and the next burst opens again.
  auto x = pool.acquire();
  auto y = pool.acquire();
  ASSERT_TRUE(x && y);
  EXPECT_TRUE(x->connection.exec("SELECT count(*) FROM sqlite_schema").has_value());
  EXPECT_EQ(pool.opened(), 2u);
  EXPECT_EQ(opened, 4);
}

// Descriptors of this process open on `target`.
std::size_t open_descriptors_on(const std::filesystem::path& target) {
  std::size_t n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(fd.path(), ec) == target) ++n;
  }
  return n;
}

TEST(StorageReaderPool, EveryReaderHasItsLogOpenBeforeItsFirstRead) {
  TempDir dir;
  auto store = open_shared(dir, 3);
  ASSERT_TRUE(store);
  const auto log = std::filesystem::path(store->path().string() + "-wal");
  // The writer's and one per reader, none of which has been leased yet: what a store holds
  // does not change with which readers a load happens to use.
  EXPECT_EQ(open_descriptors_on(log), 1 + store->open_readers());
  EXPECT_EQ(store->open_readers(), 3u);
}

TEST(StorageStoreChild, WritesRows) {
  const char* db = std::getenv(kChildDbEnv);
  if (db == nullptr) GTEST_SKIP() << "runs as the child of TwoProcessesWritingOneFileLoseNothing";
  write_rows_through_store(db, 1);
}

TEST(StorageStore, TwoProcessesWritingOneFileLoseNothing) {
  TempDir dir;
  const auto db = dir.path() / "shared.db";
  const std::string env_entry = std::string(kChildDbEnv) + "=" + db.string();
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(const_cast<char*>(env_entry.c_str()));
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=StorageStoreChild.WritesRows";
  char* argv[] = {exe.data(), filter.data(), nullptr};

  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  write_rows_through_store(db, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  auto store = open_store_full(db, 1);
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(read_int(**store, "SELECT count(*) FROM log WHERE who = 0"), kRowsPerProcess);
  EXPECT_EQ(read_int(**store, "SELECT count(*) FROM log WHERE who = 1"), kRowsPerProcess);
}

}  // namespace
}  // namespace zorv::storage

namespace zorv::storage {
namespace {

// Switching a new file to WAL has no busy wait of SQLite's own: an opener that finds another
// connection writing the file (another process opening it at the same moment) waits its turn
// instead of failing with "database is locked", and only up to the busy time-out.
TEST(StorageStore, AnOpeningWaitsForAnotherWriterOfTheFile) {
  TempDir dir;
  const auto db = dir.path() / "agents" / "grok.db";
  std::filesystem::create_directories(db.parent_path());
  auto holder = Connection::open(db, OpenMode::ReadWriteCreate);
  ASSERT_TRUE(holder.has_value());

  ASSERT_TRUE(
      holder->exec("PRAGMA busy_timeout = 5000; BEGIN IMMEDIATE; CREATE TABLE other (x INTEGER);"));
  // The hold ends on its own; the opening starts while it lasts.
  auto release = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(300ms);
    return holder->exec("COMMIT;");
  });
  auto store = open_store_core(db, 1);
  ASSERT_TRUE(release.get());
  ASSERT_TRUE(store.has_value()) << store.error().text();
  EXPECT_EQ(read_int(**store, "SELECT count(*) FROM sqlite_schema WHERE name = 'other'"), 1);
}

// A job's own busy time-out holds for that job alone: the next job, after one that committed or
// one that failed, waits as long as every connection does; and it is what the job waits for
// another connection writing the file.
TEST(StorageStore, AJobsOwnBusyTimeOutEndsWithTheJob) {
  TempDir dir;
  const auto db = dir.path() / "shared.db";
  auto store = open_store_core(db, 1);
  ASSERT_TRUE(store.has_value()) << store.error().text();
  const JobOptions brief{.busy_timeout = 50ms};
  const auto busy_timeout = [](Connection& c) -> Result<std::int64_t> {
    return query_int(c, "PRAGMA busy_timeout");
  };
  EXPECT_EQ(run_write_job(**store, busy_timeout, brief).get().value_or(-1), 50);
  EXPECT_EQ(run_write_job(**store, busy_timeout).get().value_or(-1), kBusyTimeoutMs);
  auto refused = run_write_job(
                     **store,
                     [](Connection& c) -> Status {
                       if (auto made = c.exec("CREATE TABLE gone (x INTEGER)"); !made) return made;
                       return fail(CoreError::config("refused"));
                     },
                     brief)
                     .get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(run_plain_job(**store, busy_timeout).get().value_or(-1), kBusyTimeoutMs);
  EXPECT_EQ(read_int(**store, "SELECT count(*) FROM sqlite_schema WHERE name = 'gone'"), 0);

  auto holder = Connection::open(db, OpenMode::ReadWriteCreate);
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE(
      holder->exec("PRAGMA busy_timeout = 5000; BEGIN IMMEDIATE; CREATE TABLE other (x INTEGER);"));
  // The hold ends once the job has answered, or well within the usual time-out: a job that
  // waited that long would get the file and succeed.
  std::promise<void> answered;
  auto release = std::async(std::launch::async, [&, done = answered.get_future()] {
    (void)done.wait_for(std::chrono::milliseconds(kBusyTimeoutMs) - 1s);
    return holder->exec("COMMIT;");
  });
  auto written =
      run_write_job(
          **store, [](Connection& c) -> Status { return c.exec("CREATE TABLE mine (x INTEGER)"); },
          brief)
          .get();
  answered.set_value();
  auto released = release.get();
  ASSERT_TRUE(released) << released.error().text();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), CoreError::Kind::Sqlite);
  EXPECT_EQ(written.error().code() & 0xFF, SQLITE_BUSY);
  EXPECT_EQ(run_write_job(**store, busy_timeout).get().value_or(-1), kBusyTimeoutMs);
}

TEST(StorageStore, AnOpeningGivesUpOnAWriterThatNeverLetsGo) {
  TempDir dir;
  const auto db = dir.path() / "shared.db";
  auto holder = Connection::open(db, OpenMode::ReadWriteCreate);
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE; CREATE TABLE other (x INTEGER);"));
  const auto started = std::chrono::steady_clock::now();
  auto store = open_store_full(db, 1);
  ASSERT_FALSE(store.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kBusyTimeoutMs));
  EXPECT_EQ(store.error().text(), "database is locked (" + db.string() + ")");
}

}  // namespace
}  // namespace zorv::storage
