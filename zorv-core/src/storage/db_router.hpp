#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "storage/writer_queue.hpp"

namespace zorv::storage {

// Owner name of an isolated project's database.
inline constexpr std::string_view kIsolatedProjectOwner = "isolated-project";

// The shared database (core and extended schema).
struct SharedDb {
  StorePtr store;
};

// An agent's database, or an isolated project's (owner "isolated-project"); core schema only.
struct AgentDb {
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

// Opens each database file once and keeps it open for the life of the process.
class DbRouter {
 public:
  explicit DbRouter(HomeLayout home) : home_(std::move(home)) {}
  DbRouter(const DbRouter&) = delete;
  DbRouter& operator=(const DbRouter&) = delete;

  [[nodiscard]] const HomeLayout& home() const noexcept { return home_; }

  Result<std::shared_ptr<SharedDb>> get_shared_store();
  Result<std::shared_ptr<AgentDb>> get_agent_store(std::string_view agent_id);
  Result<std::shared_ptr<AgentDb>> isolated_project_db(const std::filesystem::path& project_root);
  Result<RoutedDb> route_db(std::string_view agent_id,
                            const std::optional<std::filesystem::path>& project_root);
  Status open_builtin_agent_dbs();
  Result<std::vector<std::string>> list_agent_ids() const;

  // Snapshots of the open stores (shared first, then agents, then isolated projects); no lock
  // is held once they return.
  std::optional<StorePtr> shared_store_if_open() const;
  std::vector<StorePtr> agent_stores() const;
  std::vector<StorePtr> isolated_stores() const;

 private:
  HomeLayout home_;
  mutable std::shared_mutex shared_mu_;
  std::shared_ptr<SharedDb> shared_;
  mutable std::shared_mutex agents_mu_;
  std::map<std::string, std::shared_ptr<AgentDb>, std::less<>> agents_;
  mutable std::shared_mutex isolated_mu_;
  std::map<std::filesystem::path, std::shared_ptr<AgentDb>> isolated_;
};

std::unique_ptr<DbRouter> new_db_router(HomeLayout home);

// Opens a database file with the core schema and the default readers, uncached.
Result<std::shared_ptr<AgentDb>> open_agent_store(const std::filesystem::path& db_path,
                                                  std::string owner);
// True when anything exists at <root>/.zorv/isolated (the root is used as given).
bool is_isolated_project(const std::filesystem::path& project_root);

}  // namespace zorv::storage
