#include "commands/follow_ups.hpp"

#include "commands/bodies.hpp"

#include <exception>
#include <string_view>

#include <spdlog/spdlog.h>

#include "core/ids.hpp"
#include "desktop_state.hpp"
#include "learning/indexer_services.hpp"
#include "skills_engine/sync.hpp"
#include "storage/indexing/indexer.hpp"

namespace zorv::desktop::commands {

namespace {

namespace fs = std::filesystem;

template <class F>
void follow_up(std::string_view step, F&& run) {
  try {
    run();
  } catch (const std::exception& e) {
    spdlog::warn("follow-up {} failed: {}", step, e.what());
  }
}

void reindex(DesktopState& state, const std::optional<fs::path>& project, bool full_rebuild) {
  follow_up("re-index", [&] {
    storage::DbRouter& router = router_of(state);
    if (auto indexed =
            storage::reindex_memory_files(state.home, router, core::kBuiltInAgentId, project,
                                          full_rebuild, learning::memory_indexer_services());
        !indexed) {
      spdlog::warn("follow-up re-index failed: {}", indexed.error().message());
    }
  });
}

}  // namespace

void sync_skill_catalog(DesktopState& state) {
  follow_up("catalog sync", [&] {
    storage::DbRouter& router = router_of(state);
    if (auto synced = skills_engine::sync_skill_catalog(state.home, router, core::kBuiltInAgentId);
        !synced) {
      spdlog::warn("follow-up catalog sync failed: {}", synced.error().message());
    }
  });
}

void refresh_agent_registry(DesktopState& state) {
  follow_up("agent registry", [&] { desktop::refresh_agent_registry(state.home, state.core); });
}

void refresh_skills(DesktopState& state) {
  sync_skill_catalog(state);
  follow_up("catalog reload", [&] { (void)context_of(state).skill_catalog->reload(); });
  refresh_agent_registry(state);
}

void refresh_memory(DesktopState& state) {
  sync_skill_catalog(state);
  reindex(state, std::nullopt, /*full_rebuild=*/true);
  refresh_agent_registry(state);
}

void reindex_changed_memory(DesktopState& state, const std::optional<fs::path>& project) {
  reindex(state, project, /*full_rebuild=*/false);
}

}  // namespace zorv::desktop::commands
