// Commit latency of one store while a `sqlite3` shell in another process sits inside a
// transaction on the same file (its snapshot pins the write-ahead log), against the same load
// with no outside reader. Four in-process readers read all along, as retrievals do.
// `wal_outside_reader_bench [commits] [KiB per commit]`, default 3000 of 32 KiB (three times
// the log's bound goes through it).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "outside_sqlite_reader.hpp"
#include "storage/store_open.hpp"
#include "storage/wal_checkpoints.hpp"
#include "storage/writer_queue.hpp"

namespace {

using namespace zorv;
using Clock = std::chrono::steady_clock;

// Latencies are in milliseconds and log sizes in bytes; main converts the sizes to MiB for
// printing.
struct Figures {
  double p50_ms = 0;
  double p99_ms = 0;
  double max_ms = 0;
  double commits_per_s = 0;
  std::uintmax_t largest_wal = 0;
  std::uintmax_t wal_after = 0;
};

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Runs one case from an empty database to its figures. The inner block ends the lifetime of the
// store handle, the readers and the shell before the folder is removed.
Figures run(bool outside_reader, int commits, std::size_t bytes) {
  const auto dir = bench::make_temp_dir();
  const auto db = dir / "shared.db";
  Figures f;
  {
    auto opened = storage::open_store_full(db, 4);
    if (!opened) bench::die(opened.error().message());
    const auto& store = **opened;
    // Waits for the write job to finish, so a call covers the time in the queue as well as the
    // insert itself. That wait is also what allows the job to hold the body by reference.
    const auto insert = [&](int n, const std::string& body) {
      return storage::run_write_job(store,
                                    [n, &body](storage::Connection& c) -> Status {
                                      auto st =
                                          c.prepare("INSERT INTO load (n, body) VALUES (?1, ?2)");
                                      if (!st) return fail(st.error());
                                      if (auto b = st->bind(1, std::int64_t{n}); !b) return b;
                                      if (auto b = st->bind(2, body); !b) return b;
                                      return st->run();
                                    })
          .get();
    };
    if (!storage::run_write_job(store, [](storage::Connection& c) -> Status {
           return c.exec("CREATE TABLE load (n INTEGER, body BLOB)");
         }).get()) {
      bench::die("create table");
    }
    // This row is what the outside reader's count of 1 below refers to, so it must be committed
    // before the shell starts.
    if (!insert(0, "first")) bench::die("first row");

    std::optional<testing::OutsideSqliteReader> shell =
        outside_reader ? testing::OutsideSqliteReader::start(db) : std::nullopt;
    // Reading matters here: in a deferred transaction SQLite takes the snapshot at the first read,
    // not at BEGIN. The answer "1" shows that the shell has read the table before the load begins.
    if (outside_reader && (!shell || shell->hold("SELECT count(*) FROM load;") != "1")) {
      bench::die("sqlite3 reader");
    }
    std::atomic<bool> stop{false};
    std::vector<std::jthread> readers;
    for (int r = 0; r < 4; ++r) {
      readers.emplace_back([&] {
        // The threads take no stop token, so this flag is what ends them. It is declared before
        // the vector and thus outlives the threads that read it.
        while (!stop) {
          (void)storage::run_read_query(store, [](storage::Connection& c) -> Status {
            return c.exec("SELECT count(*) FROM load;");
          });
        }
      });
    }
    const std::string body(bytes, 'w');
    const auto wal = std::filesystem::path(db.string() + "-wal");
    std::vector<double> latencies;
    latencies.reserve(static_cast<std::size_t>(commits));
    const auto started = Clock::now();
    for (int i = 1; i <= commits; ++i) {
      const auto t0 = Clock::now();
      if (!insert(i, body)) bench::die("commit " + std::to_string(i));
      // Taken before the log's size is read, so that check stays out of the latency. It does count
      // towards the total time behind commits per second.
      latencies.push_back(ms(Clock::now() - t0));
      std::error_code ec;
      f.largest_wal = std::max(f.largest_wal, std::filesystem::file_size(wal, ec));
    }
    const double seconds = ms(Clock::now() - started) / 1000.0;
    // Must be set before the readers are cleared, because destroying a jthread joins it and the
    // loops would otherwise never end.
    stop = true;
    readers.clear();
    if (shell && !shell->end()) bench::die("sqlite3 reader did not end");
    // The log once the outside reader has gone and a few more commits have come.
    const auto give_up = Clock::now() + std::chrono::seconds(30);
    // Continues the numbering after the last measured commit. These extra rows are not in the
    // latencies.
    int n = commits + 1;
    std::error_code ec;
    // Small commits go on until the log is within the bound or 30 seconds have passed. If the log
    // is already within it, no commit is made; if time runs out, the larger size is what gets
    // reported.
    while (std::filesystem::file_size(wal, ec) > storage::kWalRestartBytes &&
           Clock::now() < give_up) {
      (void)insert(n++, "small");
    }
    f.wal_after = std::filesystem::file_size(wal, ec);
    std::sort(latencies.begin(), latencies.end());
    // Takes an element of the sorted list by rounding the position down, without interpolation.
    // With 3000 commits, p50 is index 1499 (0.50 * 2999 = 1499.5) and p99 is index 2969. The list
    // must not be empty, which main ensures by refusing a commit count below 1.
    const auto at = [&](double q) {
      return latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))];
    };
    f.p50_ms = at(0.50);
    f.p99_ms = at(0.99);
    f.max_ms = latencies.back();
    f.commits_per_s = commits / seconds;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int commits = argc > 1 ? std::atoi(argv[1]) : 3000;
  const std::size_t kib = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 32;
  // An argument that is not a number becomes 0 through atoi, so it ends up here too.
  if (commits <= 0 || kib == 0)
    bench::die("usage: wal_outside_reader_bench [commits] [KiB per commit]");
  std::printf("%d commits of %zu KiB, 4 in-process readers throughout\n", commits, kib);
  std::printf("%-22s %9s %9s %9s %10s %12s %12s\n", "case", "p50 ms", "p99 ms", "max ms",
              "commits/s", "largest log", "log after");
  // The case without an outside reader goes first as the baseline, and each case gets a new folder
  // and database, so no log carries over.
  for (const bool outside : {false, true}) {
    const Figures f = run(outside, commits, kib * 1024);
    std::printf("%-22s %9.2f %9.2f %9.2f %10.0f %9.1f MiB %9.1f MiB\n",
                outside ? "sqlite3 reader held" : "no outside reader", f.p50_ms, f.p99_ms, f.max_ms,
                f.commits_per_s, static_cast<double>(f.largest_wal) / (1 << 20),
                static_cast<double>(f.wal_after) / (1 << 20));
  }
  return 0;
}
