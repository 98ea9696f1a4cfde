#pragma once

// The stores of a home and how they run. Each open database has one writer thread,
// `zorv-db-writer-<stem>`, fed by a bounded queue of 256 jobs; every write is such a job inside
// BEGIN IMMEDIATE ... COMMIT, and a caller may compose store steps taking a `Connection&` inside
// its own job, never SQL text. Reads run on the caller's thread with one of the store's
// read-only connections: four opened with the store, more while all are lent, up to one per
// compute thread (at most 32, and as many as the page cache budget holds at 4 MiB each); those
// beyond the first four close once not leased for 30 s. Each reader reads once when opened, so its
// write-ahead log is open from the start; a closing store closes its readers before its writer,
// whose connection, the last, removes the log. Every reader gets the memory map and its share of
// the cache budget, and a retune reaches each before its next lease. A lease lends a connection,
// with its cache of compiled statements (`prepare_cached`, at most 64, least recently used out),
// to one thread at a time. Every connection has SQLite's query-planner stability guarantee, so a
// rebind never compiles a statement again, and one busy time-out, kBusyTimeoutMs (the steps
// SQLite refuses at once instead of waiting, the switch to WAL and the schema transaction, are
// repeated up to it). A write job puts its chunks into the full-text index in at most two
// statements (the rows it replaces, then new rows staged in a temporary table no trigger
// watches): each index segment is one more seek for every later search. The writer's
// checkpoint policy is wal_checkpoints'. The router's sweeper thread closes stores unused for
// 30 s.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "storage/writer_queue.hpp"
#include "util/database_files.hpp"

namespace zorv::storage {

// Owner name of an isolated project's database.
inline constexpr std::string_view kIsolatedProjectOwner = "isolated-project";
// The isolated project's store, in the project's own folder.
inline constexpr std::string_view kIsolatedProjectDbName = "project.db";

// Keeps every other reader of files off a store's database file while the store is open;
// declared before the store, so it outlasts the store's connections.
using DatabaseClaim = std::shared_ptr<const util::DatabaseFileClaim>;

// The shared database (core and extended schema).
struct SharedDb {
  DatabaseClaim claim;
  StorePtr store;
};

// An agent's database, or an isolated project's (owner "isolated-project"); core schema only.
struct AgentDb {
  DatabaseClaim claim;
  StorePtr store;
  std::string owner;
};

// An isolated project sees only its own database.
struct IsolatedRoute {
  std::shared_ptr<AgentDb> db;
};
// Everything else: the agent's database and the shared one.
struct FederatedRoute {
  std::shared_ptr<AgentDb> agent;
  std::shared_ptr<SharedDb> shared;
};
using RoutedDb = std::variant<IsolatedRoute, FederatedRoute>;

// Agent stores, and isolated-project stores, the router keeps open besides the built-in
// agents' ones. Every store holds a writer thread and several descriptors, and any caller
// can name a new agent id, so the rest are closed, least recently used first, once nobody
// holds them.
inline constexpr std::size_t kMaxCachedStores = 16;
// A cached store nobody has asked for this long, and nobody holds, is closed, so a burst of
// agent ids leaves no threads or descriptors behind once it is over; so is a reader connection
// a burst of reads opened beyond a store's first ones, once not leased for as long. The router
// looks for both every kStoreSweepInterval.
inline constexpr std::chrono::seconds kStoreIdleClose{30};
inline constexpr std::chrono::seconds kStoreSweepInterval{10};
// A release of the free heap also closes the readers a burst opened, once not leased for this
// long.
inline constexpr std::chrono::seconds kReleaseReadersIdle{1};

// Open stores under one kind of key. A store stays open while anyone holds it; past the
// limit, stores that only the cache holds and whose queue is empty are closed (their writer
// threads finish and end) when another one is opened. Pinned stores are never closed.
template <class Key>
class StoreCache {
 public:
  explicit StoreCache(std::size_t limit) : limit_(limit) {}

  // The store open under `key`, or the one `open()` gives, kept for later callers. The
  // exclusive lock is held across the opening, so a second caller waits and then finds it.
  Result<std::shared_ptr<AgentDb>> find_or_open(
      const Key& key, bool pinned, const std::function<Result<std::shared_ptr<AgentDb>>()>& open);
  std::vector<StorePtr> stores() const;
  // Takes out the unpinned stores last asked for before `cutoff` that nobody holds; the
  // caller drops them once this returns, since closing waits for their writers.
  std::vector<std::shared_ptr<AgentDb>> take_unused_since(
      std::chrono::steady_clock::time_point cutoff);

 private:
  struct Slot {
    Slot(std::shared_ptr<AgentDb> d, bool p, std::uint64_t t) : db(std::move(d)), pinned(p) {
      used.store(t, std::memory_order_relaxed);
    }
    std::shared_ptr<AgentDb> db;
    bool pinned;
    mutable std::atomic<std::uint64_t> used;
    mutable std::atomic<std::chrono::steady_clock::rep> used_at{0};
  };
  // Takes idle unpinned stores out of the map until there is room for one more; the caller
  // drops them once the lock is released, since closing waits for their writers.
  std::vector<std::shared_ptr<AgentDb>> evict_idle();

  // Guards slots_ (the slots' `used` stamps are atomics); every method may be called from any
  // thread.
  mutable std::shared_mutex mu_;
  std::map<Key, Slot, std::less<>> slots_;
  std::atomic<std::uint64_t> clock_{0};
  std::size_t limit_;
};

// Opens database files as stores and hands them out: the shared one and the built-in agents'
// ones stay open for the life of the router; other agents' and isolated projects' stores are
// kept in a bounded cache and closed once unused for kStoreIdleClose. Thread-safe: every
// method may be called from any thread; one thread of the router's own closes unused stores.
class DbRouter {
 public:
  explicit DbRouter(core::HomeLayout home, std::size_t cached_stores = kMaxCachedStores);
  ~DbRouter();
  DbRouter(const DbRouter&) = delete;
  DbRouter& operator=(const DbRouter&) = delete;

  [[nodiscard]] const core::HomeLayout& home() const noexcept { return home_; }

  Result<std::shared_ptr<SharedDb>> get_shared_store();
  Result<std::shared_ptr<AgentDb>> get_agent_store(std::string_view agent_id);
  // The store of the isolated project that `project_root` lies in, at that project's own root
  // whatever folder of it was named (the path as given when nothing marks it).
  Result<std::shared_ptr<AgentDb>> isolated_project_db(const std::filesystem::path& project_root);
  // How a front names the shared database: the agents' tools take only "shared" as spelt,
  // so that another spelling is refused as the invalid agent id it is; the window takes it in
  // any ASCII case (no agent id can be spelt with capitals, so none is shadowed).
  enum class SharedName { exact, any_case };
  // The store a memory browse or delete works on: the shared database when `agent_id` names
  // it as `spelling` allows; any other text is an agent id, checked before its file is opened.
  Result<StorePtr> memory_store_for(std::string_view agent_id, SharedName spelling);
  Result<RoutedDb> route_db(std::string_view agent_id,
                            const std::optional<std::filesystem::path>& project_root);
  Status open_builtin_agent_dbs();
  Result<std::vector<std::string>> list_agent_ids() const;

  // Snapshots of the open stores (shared first, then agents, then isolated projects); no lock
  // is held once they return, and a store stays open while a snapshot holds it.
  std::optional<StorePtr> shared_store_if_open() const;
  std::vector<StorePtr> agent_stores() const;
  std::vector<StorePtr> isolated_stores() const;

  // Closes the cached stores nobody has asked for during `idle` and nobody holds, and in every
  // store left open the reader connections beyond its first ones not leased during `idle`.
  void close_unused_stores(std::chrono::steady_clock::duration idle);
  // What the open stores hold only to be quick, given up before the free heap goes back (a
  // step of `platform::release_free_heap`, run once the program has been idle a moment): the
  // reader connections a burst opened beyond each store's first ones, the page caches of the
  // rest and of the writers, and the node tables the readers share.
  void release_idle_memory();

 private:
  core::HomeLayout home_;
  // The home's database files are refused to every other reader while the router lives.
  util::HomeDatabasesClaim home_databases_;
  // Guards shared_.
  mutable std::shared_mutex shared_mu_;
  std::shared_ptr<SharedDb> shared_;
  StoreCache<std::string> agents_;
  StoreCache<std::filesystem::path> isolated_;
  // The router's step of every release of the free heap, removed before the caches go.
  std::uint64_t release_step_ = 0;
  // Last, so it stops before the caches go.
  // Only for the sweeper's timed wait; it guards no data.
  std::mutex sweep_mu_;
  std::condition_variable_any sweep_cv_;
  std::jthread sweeper_;

  // The store of the isolated project whose root (as `core::isolated_project_root` gives it)
  // is `root`.
  Result<std::shared_ptr<AgentDb>> open_isolated_store(const std::filesystem::path& root);
};

std::unique_ptr<DbRouter> new_db_router(core::HomeLayout home);

// Opens a database file with the core schema and the default readers, uncached.
Result<std::shared_ptr<AgentDb>> open_agent_store(const std::filesystem::path& db_path,
                                                  std::string owner);
// True when the path lies in a project kept apart (`core::isolated_project_root`): any folder
// of it, a worktree of it, or a link or bind mount into it.
bool is_isolated_project(const std::filesystem::path& project_root);

}  // namespace zorv::storage
