#include "models/runtime_state/model_status_totals.hpp"

#include <optional>

#include "core/ids.hpp"
#include "storage/common_ops.hpp"

namespace zorv::models {

namespace {

// The store's totals; nothing when it cannot be read.
std::optional<storage::PersistedMemoryPage> store_totals(const storage::StorePtr& store) {
  if (!store) return std::nullopt;
  auto page = storage::list_persisted_memories(*store, std::nullopt, std::nullopt, 1, 0);
  if (!page) return std::nullopt;
  return std::move(*page);
}

}  // namespace

ModelStatusWithTotals model_status_with_totals(const std::shared_ptr<ModelConfigLock>& config,
                                               const std::shared_ptr<storage::DbRouter>& db) {
  ModelStatusWithTotals result;
  // The runtime status of the set-up in force, never of one replaced since (a start on an
  // API or local set-up has used neither yet).
  result.model = status_for_config(active_model_status(), config ? config->read() : ModelConfig{});
  result.vec_dim = result.model.vector_dim;
  if (db) {
    if (auto shared = db->get_shared_store(); shared && *shared) {
      if (auto page = store_totals((*shared)->store)) {
        result.total_chunks += page->total_chunks;
        result.total_vectors += page->total_vectors;
        result.vec_dim = page->vec_dim;
      }
    }
    if (auto agent = db->get_agent_store(core::kBuiltInAgentId); agent && *agent) {
      if (auto page = store_totals((*agent)->store)) {
        result.total_chunks += page->total_chunks;
        result.total_vectors += page->total_vectors;
      }
    }
  }
  return result;
}

}  // namespace zorv::models
