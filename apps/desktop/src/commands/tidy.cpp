#include <exception>

#include <spdlog/spdlog.h>

#include "commands/bodies.hpp"
#include "commands/follow_ups.hpp"
#include "core/ids.hpp"
#include "desktop_state.hpp"
#include "record_kit/record.hpp"
#include "skills_engine/reducer.hpp"
#include "storage/db_router.hpp"
#include "storage/maintenance.hpp"

namespace zorv::desktop::commands {

// One pass over the built-in agent's memory: the home skills' SKILL.md files, duplicate chunks
// and expired edges of its database and of the shared one, the catalog sync. The checkpoint and
// the registry refresh after it only keep the files small and the brain view current, so their
// failures never change the answer.
CommandResult run_tidy_memory(DesktopState& state) {
  storage::DbRouter& router = router_of(state);
  auto report = skills_engine::reduce_skills(state.home, router, core::kBuiltInAgentId);
  if (!report) return fail(report.error());
  try {
    if (auto checkpointed = storage::checkpoint_all_dbs(router); !checkpointed) {
      spdlog::warn("memory tidy: checkpoint failed: {}", checkpointed.error().message());
    }
  } catch (const std::exception& e) {
    spdlog::warn("memory tidy: checkpoint failed: {}", e.what());
  }
  refresh_agent_registry(state);
  return record_kit::write_record_ordered(*report);
}

constinit const CommandRoute route::run_tidy_memory = without_args<commands::run_tidy_memory>;

}  // namespace zorv::desktop::commands
