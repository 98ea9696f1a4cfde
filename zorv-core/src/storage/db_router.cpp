#include "storage/db_router.hpp"
#include "core/isolation_marker.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "platform/machine_info.hpp"
#include "storage/graph/graph_window.hpp"
#include "storage/page_cache.hpp"
#include "storage/store_open.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zorv::storage {

namespace {

std::filesystem::path canonical_or_given(const std::filesystem::path& root) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(root, ec);
  if (ec) return root;
  return canonical;
}

// A store is idle when the cache holds the only reference to it and to its handle, and no job
// waits in its queue. Nobody can take a new reference meanwhile: that goes through the cache,
// whose exclusive lock the caller holds.
bool is_idle(const std::shared_ptr<AgentDb>& db) {
  return db.use_count() == 1 && db->store.use_count() == 1 && db->store->queued_jobs() == 0;
}

// An isolated project's store lies in the project's own folder, so a link there (the folder
// itself, the database or a file SQLite keeps beside it) would lead the project's text into
// another file: the shared database, any database, any file. Such an entry is refused before
// anything is opened or created; the open itself refuses a link swapped in afterwards.
Status check_project_store_entries(const std::filesystem::path& real_root) {
  namespace fs = std::filesystem;
  const auto refused = [](const fs::path& entry, std::string_view what) {
    return fail(CoreError::io(
        fmt::format("'{}' {}; an isolated project's store is opened only as a regular file "
                    "inside its {} folder",
                    error::lossy_path(entry), what, core::kProjectFolder)));
  };
  const fs::path folder = real_root / core::kProjectFolder;
  std::error_code ec;
  const auto folder_status = fs::symlink_status(folder, ec);
  if (folder_status.type() == fs::file_type::not_found) return {};
  if (ec) return fail(CoreError::io(ec, folder));
  if (fs::is_symlink(folder_status)) return refused(folder, "is a symbolic link");
  if (!fs::is_directory(folder_status)) return refused(folder, "is not a folder");
  for (const std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
    const fs::path file = folder / fmt::format("{}{}", kIsolatedProjectDbName, suffix);
    const auto st = fs::symlink_status(file, ec);
    if (st.type() == fs::file_type::not_found) continue;
    if (ec) return fail(CoreError::io(ec, file));
    if (fs::is_symlink(st)) return refused(file, "is a symbolic link");
    if (!fs::is_regular_file(st)) return refused(file, "is not a regular file");
    // Another name of one of the home's databases (a hard link) is that database.
    if (auto refusal = util::database_refusal(file))
      return fail(CoreError::io(std::move(*refusal)));
  }
  return {};
}

}  // namespace

template <class Key>
Result<std::shared_ptr<AgentDb>> StoreCache<Key>::find_or_open(
    const Key& key, bool pinned, const std::function<Result<std::shared_ptr<AgentDb>>()>& open) {
  const auto touch = [&](const Slot& slot) {
    slot.used.store(clock_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    slot.used_at.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                       std::memory_order_relaxed);
    return slot.db;
  };
  {
    std::shared_lock lock(mu_);
    if (auto it = slots_.find(key); it != slots_.end()) return touch(it->second);
  }
  // Declared before the lock, so the stores taken out are closed after it is released.
  std::vector<std::shared_ptr<AgentDb>> closing;
  std::unique_lock lock(mu_);
  if (auto it = slots_.find(key); it != slots_.end()) return touch(it->second);
  if (!pinned) closing = evict_idle();
  auto db = open();
  if (!db) return fail(db.error());
  auto [it, inserted] = slots_.try_emplace(key, *db, pinned, 0);
  return touch(it->second);
}

template <class Key>
std::vector<std::shared_ptr<AgentDb>> StoreCache<Key>::evict_idle() {
  std::vector<std::shared_ptr<AgentDb>> out;
  std::size_t unpinned = 0;
  std::vector<typename decltype(slots_)::iterator> idle;
  for (auto it = slots_.begin(); it != slots_.end(); ++it) {
    if (it->second.pinned) continue;
    ++unpinned;
    if (is_idle(it->second.db)) idle.push_back(it);
  }
  if (unpinned < limit_) return out;
  std::ranges::sort(idle, [](const auto& a, const auto& b) {
    return a->second.used.load(std::memory_order_relaxed) <
           b->second.used.load(std::memory_order_relaxed);
  });
  // Stores still in use stay open; the cache shrinks back once they are released.
  for (auto& it : idle) {
    if (unpinned < limit_) break;
    out.push_back(std::move(it->second.db));
    slots_.erase(it);
    --unpinned;
  }
  return out;
}

template <class Key>
std::vector<std::shared_ptr<AgentDb>> StoreCache<Key>::take_unused_since(
    std::chrono::steady_clock::time_point cutoff) {
  std::vector<std::shared_ptr<AgentDb>> out;
  std::unique_lock lock(mu_);
  std::erase_if(slots_, [&](auto& kv) {
    auto& slot = kv.second;
    if (slot.pinned ||
        slot.used_at.load(std::memory_order_relaxed) > cutoff.time_since_epoch().count()) {
      return false;
    }
    if (!is_idle(slot.db)) return false;
    out.push_back(std::move(slot.db));
    return true;
  });
  return out;
}

template <class Key>
std::vector<StorePtr> StoreCache<Key>::stores() const {
  std::shared_lock lock(mu_);
  std::vector<StorePtr> out;
  out.reserve(slots_.size());
  for (const auto& [key, slot] : slots_) out.push_back(slot.db->store);
  return out;
}

template class StoreCache<std::string>;
template class StoreCache<std::filesystem::path>;

DbRouter::DbRouter(core::HomeLayout home, std::size_t cached_stores)
    : home_(std::move(home)),
      home_databases_(home_.root()),
      agents_(cached_stores),
      isolated_(cached_stores) {
  release_step_ = platform::add_heap_release_step([this] { release_idle_memory(); });
  sweeper_ = std::jthread([this](std::stop_token stop) {
    std::unique_lock lock(sweep_mu_);
    while (!sweep_cv_.wait_for(lock, stop, kStoreSweepInterval, [] { return false; })) {
      if (stop.stop_requested()) break;
      lock.unlock();
      close_unused_stores(kStoreIdleClose);
      lock.lock();
    }
  });
}

DbRouter::~DbRouter() {
  platform::remove_heap_release_step(release_step_);
  sweeper_.request_stop();
  sweeper_.join();
}

void DbRouter::close_unused_stores(std::chrono::steady_clock::duration idle) {
  const auto cutoff = std::chrono::steady_clock::now() - idle;
  std::size_t closed = 0;
  {
    // Dropped at the end of this block, outside the caches' locks: each waits for its writer
    // to finish.
    auto agents = agents_.take_unused_since(cutoff);
    auto isolated = isolated_.take_unused_since(cutoff);
    closed += agents.size() + isolated.size();
    // The stores that stay give back the reader connections a burst opened.
    if (auto shared = shared_store_if_open()) closed += (*shared)->close_idle_readers(cutoff);
    for (const auto& store : agent_stores()) closed += store->close_idle_readers(cutoff);
    for (const auto& store : isolated_stores()) closed += store->close_idle_readers(cutoff);
  }
  // What the closed connections held (page caches, compiled statements) is free heap now, on
  // the arenas of the threads that used them: handed back, or the allocator keeps it.
  if (closed > 0) platform::release_free_heap();
}

void DbRouter::release_idle_memory() {
  // Readers leased within the last moment are left to the sweep: their store is still busy.
  const auto cutoff = std::chrono::steady_clock::now() - kReleaseReadersIdle;
  std::vector<StorePtr> stores = agent_stores();
  if (auto shared = shared_store_if_open()) stores.push_back(*shared);
  for (auto& store : isolated_stores()) stores.push_back(std::move(store));
  for (const auto& store : stores) {
    (void)store->close_idle_readers(cutoff);
    store->release_cache_memory();
  }
  drop_shared_node_tables();
  (void)release_spare_page_slabs();
}

std::unique_ptr<DbRouter> new_db_router(core::HomeLayout home) {
  return std::make_unique<DbRouter>(std::move(home));
}

Result<std::shared_ptr<AgentDb>> open_agent_store(const std::filesystem::path& db_path,
                                                  std::string owner) {
  auto claim = std::make_shared<const util::DatabaseFileClaim>(db_path);
  auto store = open_store_core(db_path, kDefaultReaderCount);
  if (!store) return fail(store.error());
  return std::make_shared<AgentDb>(AgentDb{std::move(claim), std::move(*store), std::move(owner)});
}

bool is_isolated_project(const std::filesystem::path& project_root) {
  return core::isolated_project_root(project_root).has_value();
}

Result<std::shared_ptr<SharedDb>> DbRouter::get_shared_store() {
  {
    std::shared_lock lock(shared_mu_);
    if (shared_) return shared_;
  }
  // Held across the opening, so a second caller waits and then finds the store.
  std::unique_lock lock(shared_mu_);
  if (shared_) return shared_;
  auto claim = std::make_shared<const util::DatabaseFileClaim>(home_.shared_db_path());
  auto store = open_store_full(home_.shared_db_path(), kDefaultReaderCount);
  if (!store) return fail(store.error());
  shared_ = std::make_shared<SharedDb>(SharedDb{std::move(claim), std::move(*store)});
  return shared_;
}

Result<StorePtr> DbRouter::memory_store_for(std::string_view agent_id, SharedName spelling) {
  const bool shared = spelling == SharedName::exact ? agent_id == "shared"
                                                    : util::ascii_lower(agent_id) == "shared";
  if (shared) {
    auto shared = get_shared_store();
    if (!shared) return fail(shared.error());
    return (*shared)->store;
  }
  auto agent = get_agent_store(agent_id);
  if (!agent) return fail(agent.error());
  return (*agent)->store;
}

Result<std::shared_ptr<AgentDb>> DbRouter::get_agent_store(std::string_view agent_id) {
  if (auto valid = core::validate_agent_id(agent_id); !valid) return fail(valid.error());
  const bool builtin =
      std::ranges::find(core::kPreparedAgentIds, agent_id) != std::end(core::kPreparedAgentIds);
  return agents_.find_or_open(std::string(agent_id), builtin,
                              [&]() -> Result<std::shared_ptr<AgentDb>> {
                                auto path = home_.agent_db_path(agent_id);
                                if (!path) return fail(path.error());
                                return open_agent_store(*path, std::string(agent_id));
                              });
}

Result<std::shared_ptr<AgentDb>> DbRouter::isolated_project_db(
    const std::filesystem::path& project_root) {
  const auto marked = core::isolated_project_root(project_root);
  return open_isolated_store(marked ? *marked : canonical_or_given(project_root));
}

Result<std::shared_ptr<AgentDb>> DbRouter::open_isolated_store(const std::filesystem::path& root) {
  return isolated_.find_or_open(root, false, [&]() -> Result<std::shared_ptr<AgentDb>> {
    if (auto entries = check_project_store_entries(root); !entries) return fail(entries.error());
    return open_agent_store(root / core::kProjectFolder / kIsolatedProjectDbName,
                            std::string(kIsolatedProjectOwner));
  });
}

Result<RoutedDb> DbRouter::route_db(std::string_view agent_id,
                                    const std::optional<std::filesystem::path>& project_root) {
  if (const auto marked =
          project_root ? core::isolated_project_root(*project_root) : std::nullopt) {
    auto db = open_isolated_store(*marked);
    if (!db) return fail(db.error());
    return RoutedDb{IsolatedRoute{std::move(*db)}};
  }
  auto agent = get_agent_store(agent_id);
  if (!agent) return fail(agent.error());
  auto shared = get_shared_store();
  if (!shared) return fail(shared.error());
  return RoutedDb{FederatedRoute{std::move(*agent), std::move(*shared)}};
}

Status DbRouter::open_builtin_agent_dbs() {
  if (auto shared = get_shared_store(); !shared) return fail(shared.error());
  for (const auto id : core::kPreparedAgentIds) {
    if (auto agent = get_agent_store(id); !agent) return fail(agent.error());
  }
  return {};
}

Result<std::vector<std::string>> DbRouter::list_agent_ids() const {
  std::set<std::string> ids(std::begin(core::kPreparedAgentIds), std::end(core::kPreparedAgentIds));
  const auto dir = home_.root() / "agents";
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) {
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return fail(CoreError::io(ec, dir));
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const auto& name = it->path().filename();
      if (name.extension() != ".db") continue;
      const std::string stem = name.stem().native();
      if (!util::is_valid_utf8(stem) || !core::validate_agent_id(stem)) continue;
      ids.insert(stem);
    }
    if (ec) return fail(CoreError::io(ec, dir));
  }
  return std::vector<std::string>(ids.begin(), ids.end());
}

std::optional<StorePtr> DbRouter::shared_store_if_open() const {
  std::shared_lock lock(shared_mu_);
  if (!shared_) return std::nullopt;
  return shared_->store;
}

std::vector<StorePtr> DbRouter::agent_stores() const {
  return agents_.stores();
}

std::vector<StorePtr> DbRouter::isolated_stores() const {
  return isolated_.stores();
}

}  // namespace zorv::storage
