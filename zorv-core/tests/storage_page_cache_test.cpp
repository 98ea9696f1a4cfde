#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "compute/runtime_budget.hpp"
#include "storage/page_cache.hpp"
#include "storage_test_support.hpp"

namespace zorv::storage {
namespace {

using testing::open_plain;
using testing::query_int;
using testing::query_text;
using testing::TempDir;

constexpr std::size_t kMiB = 1024 * 1024;

void exec_ok(Connection& conn, const std::string& sql) {
  auto st = conn.exec(sql);
  ASSERT_TRUE(st.has_value()) << sql << ": " << st.error().message();
}

// A file the cache cannot hold (twenty pages), with page moves on every commit (auto-vacuum),
// a large transaction rolled back, deletions and a temporary table: every path by which pages
// are recycled, renumbered, dropped past the end and spilled. The rows must still be exactly
// the ones written.
void churn(const std::filesystem::path& path, int salt) {
  Connection conn = open_plain(path);
  exec_ok(conn, "PRAGMA auto_vacuum = FULL; PRAGMA cache_size = 20; PRAGMA journal_mode = WAL;");
  exec_ok(conn, "CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT NOT NULL);");
  exec_ok(conn, "CREATE INDEX t_body ON t (body);");
  const std::string fill =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
      "WHERE i < 3000) INSERT INTO t (id, body) SELECT i, printf('%d:%d:%s', i, " +
      std::to_string(salt) + ", hex(zeroblob(200))) FROM n;";
  exec_ok(conn, "BEGIN;" + fill + "COMMIT;");
  const std::int64_t pages = query_int(conn, "PRAGMA page_count;");

  exec_ok(conn, "BEGIN; DELETE FROM t; " + fill.substr(0, fill.find("INSERT")) +
                    "INSERT INTO t (id, body) SELECT i + 10000, hex(randomblob(300)) FROM n; ");
  exec_ok(conn, "ROLLBACK;");
  EXPECT_EQ(query_int(conn, "PRAGMA page_count;"), pages);

  exec_ok(conn, "DELETE FROM t WHERE id % 2 = 0;");
  EXPECT_LT(query_int(conn, "PRAGMA page_count;"), pages);
  exec_ok(conn, "CREATE TEMP TABLE odd AS SELECT DISTINCT body FROM t ORDER BY body DESC;");

  EXPECT_EQ(query_text(conn, "PRAGMA integrity_check;"), "ok");
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM t;"), 1500);
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM odd;"), 1500);
  EXPECT_EQ(query_int(conn,
                      "SELECT count(*) FROM t WHERE id % 2 = 1 AND body = printf('%d:%d:%s', "
                      "id, " +
                          std::to_string(salt) + ", hex(zeroblob(200)));"),
            1500);
  EXPECT_EQ(query_int(conn, "SELECT sum(id) FROM t;"), 1500 * 1500);

  // Another connection rewrites every row: this one's cached pages are all stale now, and its
  // next read must drop them rather than answer from them.
  Connection other = open_plain(path);
  exec_ok(other, "UPDATE t SET body = 'rewritten ' || id;");
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM t WHERE body = 'rewritten ' || id;"), 1500);
}

TEST(StoragePageCache, PagesRecycledRenumberedAndDroppedKeepEveryRowOnManyThreads) {
  if (!install_page_cache()) GTEST_SKIP() << "SQLite started before the cache was installed";
  TempDir dir;
  churn(dir.path() / "one.db", 0);
  // Connections on threads of their own take and give back slabs at the same moments.
  std::vector<std::thread> threads;
  for (int i = 1; i <= 6; ++i) {
    threads.emplace_back([&, i] { churn(dir.path() / ("t" + std::to_string(i) + ".db"), i); });
  }
  for (auto& t : threads) t.join();
}

TEST(StoragePageCache, PagesGivenUpGoBackToTheSystem) {
  if (!install_page_cache()) GTEST_SKIP() << "SQLite started before the cache was installed";
  TempDir dir;
  const auto path = dir.path() / "big.db";
  {
    Connection conn = open_plain(path);
    exec_ok(conn, "PRAGMA journal_mode = WAL; CREATE TABLE t (body BLOB);");
    exec_ok(conn,
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
            "INSERT INTO t SELECT randomblob(1000) FROM n;");
  }
  (void)release_spare_page_slabs();
  const std::size_t before = page_cache_figures().mapped_bytes;
  {
    Connection conn = open_plain(path);
    exec_ok(conn, "PRAGMA cache_size = -100000; PRAGMA mmap_size = 0;");
    EXPECT_EQ(query_int(conn, "SELECT count(*) FROM t WHERE length(body) = 1000;"), 20000);
    // About 23 MB of pages read, all of them kept.
    EXPECT_GT(page_cache_figures().mapped_bytes, before + 16 * kMiB);

    exec_ok(conn, "PRAGMA shrink_memory;");
    (void)release_spare_page_slabs();
    EXPECT_LT(page_cache_figures().mapped_bytes, before + kMiB);

    // Read again after the shrink: the cache fills as before.
    EXPECT_EQ(query_int(conn, "SELECT count(*) FROM t;"), 20000);
    EXPECT_GT(page_cache_figures().mapped_bytes, before + 16 * kMiB);
  }
  // Closed: a few emptied slabs are kept for reuse, and go with the release.
  EXPECT_LE(page_cache_figures().mapped_bytes, before + page_cache_figures().spare_bytes);
  EXPECT_LE(page_cache_figures().spare_bytes, 8 * kMiB);
  (void)release_spare_page_slabs();
  EXPECT_EQ(page_cache_figures().mapped_bytes, before);
}

// Every connection may cache up to the RAM budget, but not each of them on top of the others:
// four connections reading the same 12 MB file under a 32 MiB budget hold at most that
// together, where each of them alone keeps all it read; and their answers stay exact.
TEST(StoragePageCache, EveryConnectionsCachesTogetherStayWithinTheBudget) {
  if (!install_page_cache()) GTEST_SKIP() << "SQLite started before the cache was installed";
  const std::uint64_t setting = compute::ram_cache_mb_setting();
  compute::publish_ram_cache_mb(32);
  TempDir dir;
  const auto path = dir.path() / "shared.db";
  {
    Connection conn = open_plain(path);
    exec_ok(conn, "PRAGMA journal_mode = WAL; CREATE TABLE t (id INTEGER PRIMARY KEY, body BLOB);");
    exec_ok(conn,
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
            "INSERT INTO t SELECT i, randomblob(3000) FROM n;");
  }
  const std::size_t before = page_cache_figures().cached_bytes;
  std::vector<Connection> readers;
  for (int i = 0; i < 4; ++i) {
    readers.push_back(open_plain(path));
    exec_ok(readers.back(), "PRAGMA cache_size = -32768; PRAGMA mmap_size = 0;");
    EXPECT_EQ(query_int(readers.back(), "SELECT sum(length(body)) + sum(id) FROM t;"),
              4000 * 3000 + 4000 * 4001 / 2);
    if (i == 0) EXPECT_GT(page_cache_figures().cached_bytes, before + 11 * kMiB);
  }
  EXPECT_LE(page_cache_figures().cached_bytes, 33 * kMiB);
  // Read again, each in turn: still exact, still within the budget.
  for (auto& r : readers) EXPECT_EQ(query_int(r, "SELECT count(*) FROM t;"), 4000);
  EXPECT_LE(page_cache_figures().cached_bytes, 33 * kMiB);
  readers.clear();
  EXPECT_LE(page_cache_figures().cached_bytes, before);
  compute::publish_ram_cache_mb(setting);
}

}  // namespace
}  // namespace zorv::storage
