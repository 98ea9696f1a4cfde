#include "storage/db_router.hpp"

#include <mutex>
#include <set>
#include <system_error>

#include "core/helpers.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"

namespace zorv::storage {

namespace {

std::filesystem::path canonical_or_given(const std::filesystem::path& root) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(root, ec);
  if (ec) return root;
  return canonical;
}

// The database open under `key`, or the one `open()` gives, kept for later callers. The
// exclusive lock is held across the opening, so a second caller waits and then finds it.
template <class Map, class Key, class Open>
Result<std::shared_ptr<AgentDb>> find_or_open(std::shared_mutex& mu, Map& map, const Key& key,
                                              Open open) {
  {
    std::shared_lock lock(mu);
    if (auto it = map.find(key); it != map.end()) return it->second;
  }
  std::unique_lock lock(mu);
  if (auto it = map.find(key); it != map.end()) return it->second;
  auto db = open();
  if (!db) return fail(db.error());
  map.emplace(key, *db);
  return *db;
}

}  // namespace

std::unique_ptr<DbRouter> new_db_router(HomeLayout home) {
  return std::make_unique<DbRouter>(std::move(home));
}

Result<std::shared_ptr<AgentDb>> open_agent_store(const std::filesystem::path& db_path,
                                                  std::string owner) {
  auto store = open_store_core(db_path, kDefaultReaderCount);
  if (!store) return fail(store.error());
  return std::make_shared<AgentDb>(AgentDb{std::move(*store), std::move(owner)});
}

bool is_isolated_project(const std::filesystem::path& project_root) {
  return util::path_exists_no_follow(project_root / ".zorv" / "isolated");
}

Result<std::shared_ptr<SharedDb>> DbRouter::get_shared_store() {
  {
    std::shared_lock lock(shared_mu_);
    if (shared_) return shared_;
  }
  // Held across the opening, so a second caller waits and then finds the store.
  std::unique_lock lock(shared_mu_);
  if (shared_) return shared_;
  auto store = open_store_full(home_.shared_db_path(), kDefaultReaderCount);
  if (!store) return fail(store.error());
  shared_ = std::make_shared<SharedDb>(SharedDb{std::move(*store)});
  return shared_;
}

Result<std::shared_ptr<AgentDb>> DbRouter::get_agent_store(std::string_view agent_id) {
  if (auto valid = validate_agent_id(agent_id); !valid) return fail(valid.error());
  return find_or_open(agents_mu_, agents_, agent_id, [&]() -> Result<std::shared_ptr<AgentDb>> {
    auto path = home_.agent_db_path(agent_id);
    if (!path) return fail(path.error());
    return open_agent_store(*path, std::string(agent_id));
  });
}

Result<std::shared_ptr<AgentDb>> DbRouter::isolated_project_db(
    const std::filesystem::path& project_root) {
  const auto root = canonical_or_given(project_root);
  return find_or_open(isolated_mu_, isolated_, root, [&] {
    return open_agent_store(root / ".zorv" / "project.db", std::string(kIsolatedProjectOwner));
  });
}

Result<RoutedDb> DbRouter::route_db(std::string_view agent_id,
                                    const std::optional<std::filesystem::path>& project_root) {
  if (project_root && is_isolated_project(*project_root)) {
    auto db = isolated_project_db(*project_root);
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
  for (const auto id : kBuiltinAgentIds) {
    if (auto agent = get_agent_store(id); !agent) return fail(agent.error());
  }
  return {};
}

Result<std::vector<std::string>> DbRouter::list_agent_ids() const {
  std::set<std::string> ids(std::begin(kBuiltinAgentIds), std::end(kBuiltinAgentIds));
  const auto dir = home_.root() / "agents";
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) {
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return fail(CoreError::io(ec, dir));
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const auto& name = it->path().filename();
      if (name.extension() != ".db") continue;
      const std::string stem = name.stem().native();
      if (!util::is_valid_utf8(stem) || !validate_agent_id(stem)) continue;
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
  std::shared_lock lock(agents_mu_);
  std::vector<StorePtr> out;
  for (const auto& [id, db] : agents_) out.push_back(db->store);
  return out;
}

std::vector<StorePtr> DbRouter::isolated_stores() const {
  std::shared_lock lock(isolated_mu_);
  std::vector<StorePtr> out;
  for (const auto& [root, db] : isolated_) out.push_back(db->store);
  return out;
}

}  // namespace zorv::storage
