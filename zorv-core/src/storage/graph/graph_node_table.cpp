#include "storage/graph/graph_node_table.hpp"

#include <string>
#include <unordered_map>

namespace zorv::storage {

namespace graph_read {

std::atomic<std::size_t> max_table_rows{kGraphTableRows};

// The shared table of each file, held by its connections (the registry only finds it), so
// it goes with the last connection to the file.
namespace {
constexpr const char* kSharedTableKey = "zorv.graph_shared_node_table";
}  // namespace
std::mutex shared_tables_mu;
std::unordered_map<std::string, std::weak_ptr<SharedNodeTable>> shared_tables;

std::shared_ptr<SharedNodeTable> shared_table_of(sqlite3* db) {
  if (auto* held = static_cast<std::shared_ptr<SharedNodeTable>*>(
          sqlite3_get_clientdata(db, kSharedTableKey))) {
    return *held;
  }
  const char* file = sqlite3_db_filename(db, "main");
  // A temporary or in-memory database has no file another connection could share.
  if (file == nullptr || *file == '\0') return nullptr;
  std::shared_ptr<SharedNodeTable> slot;
  {
    std::lock_guard lock(shared_tables_mu);
    std::erase_if(shared_tables, [](const auto& kv) { return kv.second.expired(); });
    auto& weak = shared_tables[file];
    slot = weak.lock();
    if (!slot) {
      slot = std::make_shared<SharedNodeTable>();
      weak = slot;
    }
  }
  auto* held = new std::shared_ptr<SharedNodeTable>(slot);
  if (sqlite3_set_clientdata(db, kSharedTableKey, held, [](void* p) {
        delete static_cast<std::shared_ptr<SharedNodeTable>*>(p);
      }) != SQLITE_OK) {
    // SQLite has run the destructor already.
    return nullptr;
  }
  return slot;
}

}  // namespace graph_read

using graph_read::NodeTable;
using graph_read::shared_tables;
using graph_read::shared_tables_mu;
using graph_read::SharedNodeTable;
using graph_read::Snapshot;

void drop_shared_node_tables() {
  std::vector<std::shared_ptr<SharedNodeTable>> slots;
  {
    std::lock_guard lock(shared_tables_mu);
    for (const auto& [file, weak] : shared_tables) {
      if (auto slot = weak.lock()) slots.push_back(std::move(slot));
    }
  }
  for (const auto& slot : slots) {
    std::shared_ptr<const NodeTable> dropped;
    {
      std::lock_guard lock(slot->mu);
      // One being read is left to the connection reading it.
      if (slot->loading) continue;
      dropped = std::move(slot->table);
      slot->at = Snapshot{};
    }
    // A read that took it keeps it until its end; the last one frees it, outside the lock.
  }
}

void set_graph_table_rows(std::size_t rows) {
  graph_read::max_table_rows.store(rows, std::memory_order_relaxed);
}

}  // namespace zorv::storage
