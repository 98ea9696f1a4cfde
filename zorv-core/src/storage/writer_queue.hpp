#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "error/core_error.hpp"
#include "storage/connection_pragmas.hpp"
#include "storage/sqlite.hpp"

namespace zorv::storage {

// Jobs a writer queue holds before a sender has to wait.
inline constexpr std::size_t kWriterQueueCapacity = 256;
// Reader connections the router opens per store; more are opened while all are busy, up to
// `max_reader_connections()`.
inline constexpr std::size_t kDefaultReaderCount = 4;
// The most reader connections of one store, whatever the machine.
inline constexpr std::size_t kMaxReaderCount = 32;

// How long each wait on a store may last before the caller is told what timed out. They are long
// on purpose: a store under the first indexing of a large home, on a loaded machine, is slow but
// healthy; these only stop a caller from waiting for ever on a writer or reader that is stuck.
// A sender waiting for room in a full queue.
inline constexpr std::chrono::seconds kWriterSendDeadline{600};
// A read waiting for a reader connection while every one is lent.
inline constexpr std::chrono::seconds kReaderLeaseDeadline{600};
// A job's reply, until the writer starts it (a job not started by then is never run) ...
inline constexpr std::chrono::seconds kJobStartDeadline{600};
// ... and then until it has run.
inline constexpr std::chrono::seconds kJobRunDeadline{1800};
// A closing store waiting for its writer thread to finish the queue and close the file.
inline constexpr std::chrono::seconds kWriterExitDeadline{1800};

// A unit of work for the writer thread: run at most once with the read-write connection.
using Job = std::move_only_function<void(Connection&)>;

// Bounded multi-producer queue between a store's senders and its writer thread.
class WriterQueue {
 public:
  explicit WriterQueue(std::size_t capacity) : capacity_(capacity) {}

  // Waits while the queue is full, at most `deadline` (then an I/O error, ETIMEDOUT, and the
  // job is dropped); `WriterClosed` once the queue is closed (the job is dropped).
  Status send(Job job, std::chrono::milliseconds deadline = kWriterSendDeadline);
  // A job that only gives memory back, run when the writer next looks for work, after the
  // jobs queued already. At most one waits (a second is dropped), it never waits for room, and
  // it is not counted in size(): a store whose only pending work is this one is still idle and
  // may close, its job then run or dropped with the queue.
  void offer_release(Job job);
  // Waits for a job; nothing once the queue is closed and empty.
  std::optional<Job> receive();
  // The same, giving up after `wait`: `timed_out` tells that from a closed queue.
  std::optional<Job> receive_for(std::chrono::milliseconds wait, bool& timed_out);
  // Called when the last sender is gone: queued jobs still run, new ones are refused.
  void close();
  [[nodiscard]] std::size_t size() const;

 private:
  // The next job under `lock`: the queued ones first, then the release; unlocks after a
  // queued one, so that a sender waiting for room is woken.
  std::optional<Job> take_next(std::unique_lock<std::mutex>& lock);

  // Guards jobs_, release_ and closed_; every method may be called from any thread.
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<Job> jobs_;
  std::optional<Job> release_;
  std::size_t capacity_;
  bool closed_ = false;
};

// The memory pragmas of reader connections: each gets the whole map (the mapped pages are the
// file's, shared by every connection of the process) and its share of the page cache.
std::string reader_memory_pragmas(std::int64_t cache_size, std::int64_t mmap_size,
                                  std::size_t max_readers);

// The pool of read-only connections and the permits that guard it. It starts with the
// connections it is given and, while every one of them is lent, opens another with `open` (up
// to `max_connections` in all), so a busy store makes no reader wait for a connection; the ones
// a burst opened beyond the first are closed once they have stayed idle (close_idle_since), so
// an idle store keeps few descriptors.
class ReaderPool {
 public:
  using Opener = std::function<Result<Connection>()>;
  // A connection out on lease, the pragmas generation it runs, and when it last came back.
  struct Lent {
    Connection connection;
    std::uint64_t tuned = 0;
    std::chrono::steady_clock::time_point returned{};
    // When its map of the file last started afresh (`renew_file_map`).
    std::chrono::steady_clock::time_point mapped{};
  };
  // `pragmas` run on each connection before its first lease.
  explicit ReaderPool(std::vector<Connection> connections, std::size_t max_connections = 0,
                      Opener open = {}, std::string pragmas = {});
  // Waits for a permit, at most `deadline` (then an I/O error, ETIMEDOUT), then takes the
  // connection returned last (or a new one), with the latest memory pragmas applied.
  Result<Lent> acquire(std::chrono::milliseconds deadline = kReaderLeaseDeadline);
  void release(Lent lent);
  void close();
  [[nodiscard]] std::size_t permits() const;
  // Connections open now, lent or idle.
  [[nodiscard]] std::size_t opened() const;
  // Pragmas every connection runs before its next lease (idle ones are not woken for it).
  void retune(std::string pragmas);
  // Closes the idle connections, beyond as many as the pool started with, that came back
  // before `cutoff` (those idle longest first); returns how many it closed.
  std::size_t close_idle_since(std::chrono::steady_clock::time_point cutoff);
  // The idle connections hand back what their page caches hold beyond the pages in use, and
  // the pages their maps of the file have touched.
  void release_idle_memory();

 private:
  // What a connection tuned to `tuned` must run to catch up; called with mu_ held.
  [[nodiscard]] std::string lent_pragmas(std::uint64_t tuned) const;

  // Guards every member below; every method may be called from any thread.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Taken from the back and given back there, so the front holds those idle longest.
  std::vector<Lent> idle_;
  std::size_t base_;
  std::size_t opened_;
  std::size_t max_;
  Opener open_;
  std::string pragmas_;
  std::uint64_t generation_ = 0;
  bool closed_ = false;
};

// A reader connection lent to one read; returned to the pool by the destructor.
class ReaderLease {
 public:
  ReaderLease(std::shared_ptr<ReaderPool> pool, ReaderPool::Lent lent)
      : pool_(std::move(pool)), lent_(std::move(lent)) {}
  ReaderLease(ReaderLease&&) noexcept = default;
  ReaderLease& operator=(ReaderLease&&) = delete;
  ReaderLease(const ReaderLease&) = delete;
  ReaderLease& operator=(const ReaderLease&) = delete;
  ~ReaderLease();

  Connection& connection() { return lent_->connection; }

 private:
  std::shared_ptr<ReaderPool> pool_;
  std::optional<ReaderPool::Lent> lent_;
};

// Set by a writer thread once it has ended and closed its connection.
class WriterExit {
 public:
  void mark_done();
  // False when `deadline` passed first.
  [[nodiscard]] bool wait(std::chrono::milliseconds deadline = kWriterExitDeadline) const;

 private:
  // Guards done_; both methods may be called from any thread.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
};

// One open database file: a writer thread fed by a bounded queue, and read-only connections.
// Shared by reference count; when the last reference goes, the queue closes and the writer
// runs what is left, then ends and closes its connection. The destructor waits for that (unless
// it runs on the writer thread itself), so a closed store leaves no thread and no open file.
class SqliteStore {
 public:
  SqliteStore(std::filesystem::path path, std::shared_ptr<WriterQueue> queue,
              std::shared_ptr<ReaderPool> readers, std::string writer_thread_name,
              std::size_t reader_count, std::shared_ptr<const WriterExit> writer_exit = nullptr,
              std::thread::id writer_id = {});
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;
  ~SqliteStore();

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  // `zorv-db-writer-<stem>`; the OS thread name is a shortened form of it.
  [[nodiscard]] const std::string& writer_thread_name() const noexcept { return writer_name_; }
  [[nodiscard]] std::size_t reader_count() const noexcept { return reader_count_; }
  [[nodiscard]] std::size_t queued_jobs() const { return queue_->size(); }
  // Reader connections open now (at least reader_count(), more while reads are many).
  [[nodiscard]] std::size_t open_readers() const { return readers_->opened(); }

  // The raw sending end; callers use run_write_job or the maintenance jobs.
  Status send(Job job) const { return queue_->send(std::move(job)); }
  Result<ReaderLease> lease_reader() const;
  // Applies the current RAM budget to the reader connections, each before its next lease.
  void retune_readers() const;
  // Closes the reader connections beyond reader_count() that nobody has leased since `cutoff`.
  std::size_t close_idle_readers(std::chrono::steady_clock::time_point cutoff) const {
    return readers_->close_idle_since(cutoff);
  }
  // The idle reader connections, and the writer's between its jobs, give back the memory of
  // their page caches (read again from the file as needed). Waits for nothing.
  void release_cache_memory() const;

 private:
  std::filesystem::path path_;
  std::shared_ptr<WriterQueue> queue_;
  std::shared_ptr<ReaderPool> readers_;
  std::string writer_name_;
  std::size_t reader_count_;
  std::shared_ptr<const WriterExit> writer_exit_;
  std::thread::id writer_id_;
};

using StorePtr = std::shared_ptr<SqliteStore>;

// Reader connections a store may open: one per thread the CPU share gives (tool calls and
// window commands read side by side), at least kDefaultReaderCount, and no more than the page
// cache budget has room for at kMinReaderCacheMiB each (mapped pages cost no cache).
std::size_t max_reader_connections();
inline constexpr std::int64_t kMinReaderCacheMiB = 4;
// What a new store runs on its writer connection, inside the opening transaction: the tables
// its file holds (`store_open.hpp` names the two kinds of file).
using StoreSchema = std::function<Status(Connection&)>;
// Opens a file as a store, creating it and its folders when missing, with `schema` applied.
// 0 readers opens one.
Result<StorePtr> open_store(const std::filesystem::path& path, std::size_t readers,
                            const StoreSchema& schema);

// Body of a writer thread: runs jobs in arrival order until the queue closes.
void run_writer_thread(Connection conn, std::shared_ptr<WriterQueue> queue);

// Whether a queued job has started: the writer claims it before running it, a caller that gave
// up first claims it as abandoned, and then the writer skips it. So a caller told that its job
// timed out before it started knows that it never runs.
class JobClaim {
 public:
  // The writer's claim; false when the caller gave up first.
  bool start() {
    int expected = kQueued;
    return state_.compare_exchange_strong(expected, kStarted);
  }
  // The caller's; false when the writer has started the job.
  bool abandon() {
    int expected = kQueued;
    return state_.compare_exchange_strong(expected, kAbandoned);
  }

 private:
  static constexpr int kQueued = 0;
  static constexpr int kStarted = 1;
  static constexpr int kAbandoned = 2;
  std::atomic<int> state_{kQueued};
};

// The awaited reply of a job. get() waits until the job replied: at most `start` for the writer to
// start it (after which it is never run) and `run` more for it to finish, each ending in an I/O
// error (ETIMEDOUT) that says which; a job dropped without answering gives `WriterClosed`.
template <class T>
class Reply {
 public:
  explicit Reply(std::future<Result<T>> future, std::shared_ptr<JobClaim> claim = nullptr)
      : future_(std::move(future)), claim_(std::move(claim)) {}

  Result<T> get(std::chrono::milliseconds start = kJobStartDeadline,
                std::chrono::milliseconds run = kJobRunDeadline) {
    try {
      if (future_.wait_for(start) != std::future_status::ready) {
        if (claim_ && claim_->abandon()) {
          return fail(CoreError::io("the database writer did not start this job within " +
                                        seconds_text(start) +
                                        " (its queue was busy); the job was not run",
                                    ETIMEDOUT));
        }
        if (future_.wait_for(run) != std::future_status::ready) {
          return fail(CoreError::io("a database write job was still running after " +
                                        seconds_text(run) + "; whether it was done is not known",
                                    ETIMEDOUT));
        }
      }
      return future_.get();
    } catch (const std::future_error&) {
      return fail(CoreError::writer_closed());
    }
  }
  [[nodiscard]] bool ready() const {
    return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

 private:
  static std::string seconds_text(std::chrono::milliseconds wait) {
    const auto ms = wait.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  }

  std::future<Result<T>> future_;
  std::shared_ptr<JobClaim> claim_;
};

// Runs `body() -> Result<T>` inside BEGIN IMMEDIATE ... COMMIT on a connection the caller
// owns; a failed body or commit rolls everything back.
template <class F>
std::invoke_result_t<F&> run_in_transaction(Connection& conn, F&& body) {
  if (auto begin = conn.exec("BEGIN IMMEDIATE"); !begin) return fail(begin.error());
  auto result = body();
  if (!result) {
    if (!conn.autocommit()) (void)conn.exec("ROLLBACK");
    return result;
  }
  auto commit = conn.exec("COMMIT");
  if (!conn.autocommit()) (void)conn.exec("ROLLBACK");
  if (!commit) return fail(commit.error());
  return result;
}

// Runs `body() -> Result<T>` inside one read transaction (BEGIN ... ROLLBACK) on a reader's
// connection: each statement outside a transaction takes and drops its own read lock and may
// see a later snapshot than the one before it. The transaction ends with the call, a failed
// body or BEGIN included.
template <class F>
std::invoke_result_t<F&> run_in_read_transaction(Connection& conn, F&& body) {
  if (auto begun = conn.exec("BEGIN"); !begun) return fail(begun.error());
  struct EndRead {
    Connection& conn;
    ~EndRead() {
      if (!conn.autocommit()) (void)conn.exec("ROLLBACK");
    }
  } end{conn};
  return body();
}

// What one job asks of the writer besides its work.
struct JobOptions {
  // How long the job waits for another connection's lock on the file, in place of the busy
  // time-out every connection has (`kBusyTimeoutMs`); the writer's own comes back when the job
  // ends, before the next one starts.
  std::optional<std::chrono::milliseconds> busy_timeout;
};

namespace detail {

// Holds a writer connection's busy time-out at another value for one job and puts the usual
// one back when it goes. Neither step can fail: both are plain settings of the connection.
class JobBusyTimeout {
 public:
  JobBusyTimeout(Connection& conn, std::chrono::milliseconds wait) noexcept;
  ~JobBusyTimeout();
  JobBusyTimeout(const JobBusyTimeout&) = delete;
  JobBusyTimeout& operator=(const JobBusyTimeout&) = delete;

 private:
  Connection& conn_;
};

template <class F>
using JobValue = typename std::invoke_result_t<F&, Connection&>::value_type;

std::string describe_exception(std::exception_ptr e);

// Runs fn, turning an escaped exception into an error so it never reaches the writer loop.
template <class T, class F>
Result<T> call_guarded(F& fn, Connection& conn, const char* what) {
  try {
    return fn(conn);
  } catch (...) {
    return fail(
        CoreError::internal(std::string(what) + describe_exception(std::current_exception())));
  }
}

template <class T, class F>
Result<T> transaction_frame(Connection& conn, F& fn) {
  return run_in_transaction(
      conn, [&]() -> Result<T> { return call_guarded<T>(fn, conn, "Write job failed: "); });
}

template <class T>
Reply<T> failed_reply(CoreError error) {
  std::promise<Result<T>> promise;
  promise.set_value(fail(std::move(error)));
  return Reply<T>(promise.get_future());
}

template <class T, class F>
Reply<T> send_job(const SqliteStore& store, F fn, bool transactional, JobOptions options = {}) {
  std::promise<Result<T>> promise;
  auto future = promise.get_future();
  auto claim = std::make_shared<JobClaim>();
  Job job = [fn = std::move(fn), promise = std::move(promise), transactional, options,
             claim](Connection& conn) mutable {
    // The caller stopped waiting before the job started: it is not run, as the caller was told.
    if (!claim->start()) {
      promise.set_value(fail(CoreError::io("abandoned before it started", ETIMEDOUT)));
      return;
    }
    Result<T> result = [&] {
      std::optional<JobBusyTimeout> busy;
      if (options.busy_timeout) busy.emplace(conn, *options.busy_timeout);
      return transactional ? transaction_frame<T>(conn, fn)
                           : call_guarded<T>(fn, conn, "Write job failed: ");
    }();
    promise.set_value(std::move(result));
  };
  if (auto sent = store.send(std::move(job)); !sent) return failed_reply<T>(sent.error());
  return Reply<T>(std::move(future), std::move(claim));
}

}  // namespace detail

// Runs `fn(Connection&) -> Result<T>` on the store's writer thread inside BEGIN IMMEDIATE ...
// COMMIT; a failure (or an exception) rolls everything back. Waits while the queue is full.
// `options` hold for this job alone.
template <class F>
Reply<detail::JobValue<F>> run_write_job(const SqliteStore& store, F fn, JobOptions options = {}) {
  return detail::send_job<detail::JobValue<F>>(store, std::move(fn), true, options);
}

// The same queue, without the transaction frame: for work that needs the connection outside
// any transaction (WAL checkpoint, cache pragmas).
template <class F>
Reply<detail::JobValue<F>> run_plain_job(const SqliteStore& store, F fn, JobOptions options = {}) {
  return detail::send_job<detail::JobValue<F>>(store, std::move(fn), false, options);
}

// Lends one read-only connection to `fn(Connection&) -> Result<T>`; waits for a free one.
// A read started after this thread's cancel flag was set fails at once; one running when it is
// set stops at its next check (`ReadCancelScope`).
template <class F>
std::invoke_result_t<F&, Connection&> run_read_query(const SqliteStore& store, F&& fn) {
  if (read_cancel_requested()) return fail(read_cancelled_error());
  auto lease = store.lease_reader();
  if (!lease) return fail(lease.error());
  try {
    return fn(lease->connection());
  } catch (...) {
    return fail(CoreError::config("Reader task join error: " +
                                  detail::describe_exception(std::current_exception())));
  }
}

}  // namespace zorv::storage
