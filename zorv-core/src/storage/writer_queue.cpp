#include "storage/writer_queue.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>

#include "compute/runtime_budget.hpp"
#include "platform/thread_name.hpp"
#include "storage/page_cache.hpp"
#include "storage/raw_connection.hpp"
#include "storage/wal_checkpoints.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"

namespace zorv::storage {

namespace {

std::string file_stem_text(const std::filesystem::path& path) {
  const std::string stem = path.stem().native();
  if (stem.empty() || !util::is_valid_utf8(stem)) return "sqlite";
  return stem;
}

// The logical name is too long for the OS: keep a short prefix and as much of the stem as fits,
// cut on a UTF-8 character boundary.
std::string os_thread_name(std::string_view stem) {
  std::string name = "zdb-w-";
  for (std::size_t i = 0; i < stem.size();) {
    const std::size_t len = util::decode_utf8(stem, i).len;
    if (name.size() + len > platform::kOsThreadNameMax) break;
    name.append(stem.substr(i, len));
    i += len;
  }
  return name;
}

// The schema goes in one transaction, repeated while another opener holds the file.
Status begin_schema(Connection& conn, const StoreSchema& schema) {
  return retry_while_busy([&] { return run_in_transaction(conn, [&] { return schema(conn); }); });
}

}  // namespace

Result<StorePtr> open_store(const std::filesystem::path& path, std::size_t reader_count,
                            const StoreSchema& schema) {
  if (auto vec = register_sqlite_vec(); !vec) return fail(vec.error());

  if (path.has_parent_path()) {
    if (auto st = util::create_dirs(path.parent_path()); !st) return fail(st.error());
  }

  // SQLite's own texts ("unable to open database file") do not say which file.
  const auto at_path = [path](const CoreError& e) {
    if (e.kind() != CoreError::Kind::Sqlite) return e;
    return CoreError::sqlite(fmt::format("{} ({})", e.text(), path.string()), e.code());
  };
  auto writer = Connection::open(path, OpenMode::ReadWriteCreate);
  if (!writer) return fail(at_path(writer.error()));
  if (auto budget = apply_sqlite_memory_budget(*writer); !budget) {
    return fail(at_path(budget.error()));
  }
  if (auto made = begin_schema(*writer, schema); !made) return fail(at_path(made.error()));

  const std::size_t wanted = reader_count == 0 ? 1 : reader_count;
  const std::size_t most = std::max(wanted, max_reader_connections());
  const auto open_reader = [path, at_path]() -> Result<Connection> {
    auto reader = Connection::open(path, OpenMode::ReadOnly);
    if (!reader) return fail(at_path(reader.error()));
    if (auto pragmas = reader->exec(
            fmt::format("PRAGMA busy_timeout = {}; PRAGMA foreign_keys = ON;", kBusyTimeoutMs));
        !pragmas) {
      return fail(pragmas.error());
    }
    // A connection opens the write-ahead log at its first read; read once here, so that every
    // file a reader keeps is open from the start and a store's descriptors follow only how many
    // readers it has, not which of them have been used.
    if (auto first =
            retry_while_busy([&] { return reader->exec("SELECT count(*) FROM sqlite_schema;"); });
        !first) {
      return fail(at_path(first.error()));
    }
    watch_read_cancel(*reader);
    return reader;
  };
  std::vector<Connection> readers;
  readers.reserve(wanted);
  for (std::size_t i = 0; i < wanted; ++i) {
    auto reader = open_reader();
    if (!reader) return fail(reader.error());
    readers.push_back(std::move(*reader));
  }

  auto queue = std::make_shared<WriterQueue>(kWriterQueueCapacity);
  auto exit = std::make_shared<WriterExit>();
  const std::string stem = file_stem_text(path);
  std::string name = "zorv-db-writer-" + stem;
  std::thread::id writer_id;
  try {
    // The thread is detached and may outlive static objects at process exit: its body
    // touches nothing but its connection, its queue and its exit signal.
    std::thread thread([conn = std::move(*writer), queue, exit]() mutable {
      // The connection is closed when the call returns, before the exit is signalled.
      run_writer_thread(std::move(conn), std::move(queue));
      exit->mark_done();
    });
    // Named before this returns, so the name is in place whenever the store is seen.
    platform::set_thread_name(thread, os_thread_name(stem));
    writer_id = thread.get_id();
    thread.detach();
    spdlog::debug("database writer {} started for {}", name, error::lossy_path(path));
  } catch (const std::system_error& e) {
    return fail(CoreError::io(e.code()));
  }

  // Readers get the memory budget as the writer does: without a map every page a query
  // touches is copied in with a read call of its own. The pool applies it at each reader's
  // first lease: the cache pragma reads the schema, and a reader that has read keeps a shared
  // lock, which would stop the writer from folding the log away when an unused store closes.
  const auto [cache, mmap] = compute::sqlite_memory_budget();
  auto pool = std::make_shared<ReaderPool>(std::move(readers), most, open_reader,
                                           reader_memory_pragmas(cache, mmap, most));
  return std::make_shared<SqliteStore>(path, std::move(queue), std::move(pool), std::move(name),
                                       wanted, std::move(exit), writer_id);
}

// ---- a job's options ----

detail::JobBusyTimeout::JobBusyTimeout(Connection& conn, std::chrono::milliseconds wait) noexcept
    : conn_(conn) {
  const auto ms =
      std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, std::numeric_limits<int>::max());
  (void)sqlite3_busy_timeout(RawConnection::handle(conn_), static_cast<int>(ms));
}

detail::JobBusyTimeout::~JobBusyTimeout() {
  (void)sqlite3_busy_timeout(RawConnection::handle(conn_), kBusyTimeoutMs);
}

// ---- WriterQueue ----

Status WriterQueue::send(Job job, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mu_);
  if (!not_full_.wait_for(lock, deadline, [&] { return closed_ || jobs_.size() < capacity_; })) {
    return fail(CoreError::io(
        fmt::format("a database writer's queue stayed full ({} jobs) for {} ms; the job was not "
                    "queued",
                    capacity_, deadline.count()),
        ETIMEDOUT));
  }
  if (closed_) return fail(CoreError::writer_closed());
  jobs_.push_back(std::move(job));
  lock.unlock();
  not_empty_.notify_one();
  return {};
}

void WriterQueue::offer_release(Job job) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || release_) return;
    release_ = std::move(job);
  }
  not_empty_.notify_one();
}

std::optional<Job> WriterQueue::receive() {
  std::unique_lock lock(mu_);
  not_empty_.wait(lock, [&] { return closed_ || !jobs_.empty() || release_; });
  return take_next(lock);
}

std::optional<Job> WriterQueue::receive_for(std::chrono::milliseconds wait, bool& timed_out) {
  std::unique_lock lock(mu_);
  timed_out =
      !not_empty_.wait_for(lock, wait, [&] { return closed_ || !jobs_.empty() || release_; });
  return take_next(lock);
}

std::optional<Job> WriterQueue::take_next(std::unique_lock<std::mutex>& lock) {
  if (jobs_.empty()) {
    if (!release_) return std::nullopt;
    std::optional<Job> release = std::move(release_);
    release_.reset();
    return release;
  }
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  lock.unlock();
  not_full_.notify_one();
  return job;
}

void WriterQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  not_empty_.notify_all();
  not_full_.notify_all();
}

std::size_t WriterQueue::size() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

// ---- ReaderPool ----

ReaderPool::ReaderPool(std::vector<Connection> connections, std::size_t max_connections,
                       Opener open, std::string pragmas)
    : base_(connections.size()),
      opened_(connections.size()),
      max_(open ? std::max(max_connections, connections.size()) : connections.size()),
      open_(std::move(open)),
      pragmas_(std::move(pragmas)),
      generation_(pragmas_.empty() ? 0 : 1) {
  idle_.reserve(connections.size());
  const auto now = std::chrono::steady_clock::now();
  for (auto& c : connections) idle_.push_back({std::move(c), 0, {}, now});
}

Result<ReaderPool::Lent> ReaderPool::acquire(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::unique_lock lock(mu_);
  for (;;) {
    if (!cv_.wait_until(lock, until, [&] { return closed_ || !idle_.empty() || opened_ < max_; })) {
      return fail(CoreError::io(
          fmt::format("no reader connection of the database came free in {} ms ({} lent)",
                      deadline.count(), opened_),
          ETIMEDOUT));
    }
    if (closed_ || max_ == 0) return fail(CoreError::writer_closed());
    const std::uint64_t generation = generation_;
    if (!idle_.empty()) {
      const std::string pragmas = lent_pragmas(idle_.back().tuned);
      Lent lent = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      // A budget that cannot be applied leaves the connection as it was: reads still work.
      if (!pragmas.empty()) (void)lent.connection.exec(pragmas);
      lent.tuned = generation;
      // A reader kept busy is never idle long enough for the idle release: what its map holds
      // is let go here, so that it follows the reads of the last moment, not the file.
      if (const auto now = std::chrono::steady_clock::now(); now - lent.mapped >= kFileMapRenewal) {
        renew_file_map(lent.connection);
        lent.mapped = now;
      }
      return lent;
    }
    // Opened outside the lock; the slot is taken first so no other caller opens it too.
    ++opened_;
    const std::string pragmas = lent_pragmas(0);
    lock.unlock();
    auto conn = open_();
    if (conn) {
      if (!pragmas.empty()) (void)conn->exec(pragmas);
      return Lent{std::move(*conn), generation, {}, std::chrono::steady_clock::now()};
    }
    lock.lock();
    --opened_;
    // Out of descriptors or memory: the pool stays at what it has and this read waits for
    // one of those, as it would have without growing. With none at all, the error is the
    // caller's.
    if (opened_ == 0) return fail(conn.error());
    max_ = opened_;
  }
}

std::string ReaderPool::lent_pragmas(std::uint64_t tuned) const {
  return tuned == generation_ ? std::string() : pragmas_;
}

void ReaderPool::release(Lent lent) {
  lent.returned = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    // Once closed, a connection coming back is closed (as `lent` goes, outside the lock).
    if (closed_) {
      --opened_;
      return;
    }
    idle_.push_back(std::move(lent));
  }
  cv_.notify_one();
}

std::size_t ReaderPool::close_idle_since(std::chrono::steady_clock::time_point cutoff) {
  std::vector<Lent> closing;
  {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    while (n < idle_.size() && opened_ - n > base_ && idle_[n].returned < cutoff) ++n;
    closing.reserve(n);
    for (std::size_t i = 0; i < n; ++i) closing.push_back(std::move(idle_[i]));
    idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(n));
    opened_ -= n;
  }
  // Closed here, outside the lock; a reader waiting at the limit may open one again.
  if (!closing.empty()) cv_.notify_all();
  return closing.size();
}

void ReaderPool::release_idle_memory() {
  // An idle connection is lent to nobody while the lock is held.
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  for (Lent& idle : idle_) {
    (void)sqlite3_db_release_memory(RawConnection::handle(idle.connection));
    renew_file_map(idle.connection);
    idle.mapped = now;
  }
}

void ReaderPool::close() {
  std::vector<Lent> closing;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    closing.swap(idle_);
    opened_ -= closing.size();
  }
  cv_.notify_all();
}

std::size_t ReaderPool::permits() const {
  std::lock_guard lock(mu_);
  return idle_.size() + (max_ - opened_);
}

std::size_t ReaderPool::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

void ReaderPool::retune(std::string pragmas) {
  std::lock_guard lock(mu_);
  pragmas_ = std::move(pragmas);
  ++generation_;
}

ReaderLease::~ReaderLease() {
  if (pool_ && lent_) pool_->release(std::move(*lent_));
}

// ---- WriterExit ----

void WriterExit::mark_done() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

bool WriterExit::wait(std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, deadline, [&] { return done_; });
}

// ---- SqliteStore ----

SqliteStore::SqliteStore(std::filesystem::path path, std::shared_ptr<WriterQueue> queue,
                         std::shared_ptr<ReaderPool> readers, std::string writer_thread_name,
                         std::size_t reader_count, std::shared_ptr<const WriterExit> writer_exit,
                         std::thread::id writer_id)
    : path_(std::move(path)),
      queue_(std::move(queue)),
      readers_(std::move(readers)),
      writer_name_(std::move(writer_thread_name)),
      reader_count_(reader_count),
      writer_exit_(std::move(writer_exit)),
      writer_id_(writer_id) {}

SqliteStore::~SqliteStore() {
  // The readers close first, so that the writer's connection is the file's last: only a
  // read-write connection checkpoints the log and removes it (and its index) as it closes.
  readers_->close();
  queue_->close();
  // A job that held the last reference ends the store on the writer thread: that thread
  // finishes the queue after this returns, so it cannot wait for itself.
  if (writer_exit_ && std::this_thread::get_id() != writer_id_ &&
      !writer_exit_->wait(kWriterExitDeadline)) {
    // The thread still runs a job: it closes the file once that ends, on its own.
    spdlog::warn("database writer {} did not finish its queue within {} s of its store closing",
                 writer_name_, kWriterExitDeadline.count());
  }
}

Result<ReaderLease> SqliteStore::lease_reader() const {
  auto lent = readers_->acquire();
  if (!lent) return fail(lent.error());
  return ReaderLease(readers_, std::move(*lent));
}

void SqliteStore::release_cache_memory() const {
  readers_->release_idle_memory();
  // Behind the jobs queued already, and never keeping the store from closing.
  queue_->offer_release([](Connection& conn) {
    (void)sqlite3_db_release_memory(RawConnection::handle(conn));
    renew_file_map(conn);
    (void)release_spare_page_slabs();
  });
}

void SqliteStore::retune_readers() const {
  const auto [cache, mmap] = compute::sqlite_memory_budget();
  readers_->retune(reader_memory_pragmas(cache, mmap, max_reader_connections()));
}

// ---- free functions ----

std::string reader_memory_pragmas(std::int64_t cache_size, std::int64_t mmap_size,
                                  std::size_t max_readers) {
  // cache_size is negative KiB; each reader's share, and never below SQLite's own default.
  constexpr std::int64_t kSqliteDefaultCacheKib = 2000;
  const auto readers = static_cast<std::int64_t>(std::max<std::size_t>(max_readers, 1));
  const std::int64_t share = std::max(-cache_size / readers, kSqliteDefaultCacheKib);
  return fmt::format("PRAGMA temp_store = MEMORY; PRAGMA cache_size = -{}; PRAGMA mmap_size = {};",
                     share, mmap_size);
}

std::size_t max_reader_connections() {
  const auto [cache, mmap] = compute::sqlite_memory_budget();
  const auto cache_mib = static_cast<std::size_t>(-cache / 1024);
  const std::size_t room = std::max<std::size_t>(
      cache_mib / static_cast<std::size_t>(kMinReaderCacheMiB), kDefaultReaderCount);
  const std::size_t threads = std::max(compute::compute_worker_threads(), kDefaultReaderCount);
  return std::min({threads, room, kMaxReaderCount});
}

void run_writer_thread(Connection conn, std::shared_ptr<WriterQueue> queue) {
  WalCheckpoints wal(conn);
  auto mapped = std::chrono::steady_clock::now();
  while (true) {
    bool timed_out = false;
    auto job =
        wal.retry_pending() ? queue->receive_for(wal.idle_wait(), timed_out) : queue->receive();
    if (!job) {
      if (!timed_out) break;
      wal.after_idle();
      continue;
    }
    // Jobs built by run_write_job catch everything themselves; this guards raw jobs, whose
    // caller then sees its reply channel closed.
    try {
      (*job)(conn);
    } catch (...) {
      spdlog::error("database writer job failed: {}",
                    detail::describe_exception(std::current_exception()));
    }
    wal.after_job();
    // A writer that never idles keeps its map of the file too: renewed as the readers' are.
    if (const auto now = std::chrono::steady_clock::now(); now - mapped >= kFileMapRenewal) {
      renew_file_map(conn);
      mapped = now;
    }
  }
}

namespace detail {

std::string describe_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace detail

}  // namespace zorv::storage
