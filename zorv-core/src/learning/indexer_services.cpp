/*
 * Wires the skill catalog sync and the snapshot filter into the indexer's callbacks. They capture
 * nothing, so the returned value can outlive this call; a failed sync reaches the indexer as an
 * error, while its success value is dropped.
 */
#include "learning/indexer_services.hpp"

#include <string>

#include "importers/noise_filter.hpp"
#include "skills_engine/sync.hpp"

namespace zorv::learning {

storage::IndexerServices memory_indexer_services() {
  storage::IndexerServices services;
  services.sync_skill_catalog = [](const core::HomeLayout& home, storage::DbRouter& router,
                                   std::string_view agent_id) -> Status {
    if (auto synced = skills_engine::sync_skill_catalog(home, router, agent_id); !synced) {
      return fail(synced.error());
    }
    return {};
  };
  services.strip_page_snapshots = [](std::string_view text) {
    return importers::strip_page_snapshots(text).text;
  };
  return services;
}

}  // namespace zorv::learning
