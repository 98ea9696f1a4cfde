#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "storage/db_router.hpp"
#include "storage/writer_queue.hpp"

namespace zorv::storage {

struct IdleMaintenanceReport {
  std::uint64_t duplicate_chunks_removed = 0;
  std::uint64_t duplicate_projects_merged = 0;
  std::uint64_t db_bytes_before = 0;
  std::uint64_t db_bytes_after = 0;

  friend bool operator==(const IdleMaintenanceReport&, const IdleMaintenanceReport&) = default;
};

// The neighbouring services the idle run calls: the project catalog's de-duplication and the
// MCP log. Either may be left empty (nothing merged, nothing logged).
struct IdleMaintenanceHooks {
  std::function<Result<std::uint64_t>(const core::HomeLayout&)> deduplicate_projects;
  std::function<Status(const core::HomeLayout&, std::string_view level, std::string_view component,
                       std::string_view tool, std::string_view message,
                       const nlohmann::ordered_json& detail)>
      append_mcp_log;
};

// Folds the store's WAL into the database and truncates it. Queued behind every earlier job,
// so its reply also means those have run.
Status checkpoint_wal(const SqliteStore& store);
// Applies the current RAM budget to the store's read-write connection, and to each of its
// readers before that reader's next lease.
Status retune_cache(const SqliteStore& store);
// Every store the router has open: shared, agents, isolated projects; the first error stops.
Status checkpoint_all_dbs(const DbRouter& router);
Status retune_all_db_caches(const DbRouter& router);

// Deletes older duplicates of chat chunks (same doc_path and doc_hash) with their vectors,
// then checkpoints and optimises; on a connection of its own. Returns the chunks deleted.
Result<std::uint64_t> dedupe_chat_chunks_and_optimize(const std::filesystem::path& db_path);

Result<IdleMaintenanceReport> run_idle_db_maintenance(const core::HomeLayout& home,
                                                      const DbRouter& router,
                                                      const IdleMaintenanceHooks& hooks = {});

}  // namespace zorv::storage
