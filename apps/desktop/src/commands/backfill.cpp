#include <stop_token>

#include "app/service_context.hpp"
#include "backfill/vector_backfill.hpp"
#include "commands/bodies.hpp"
#include "core/ids.hpp"
#include "desktop_state.hpp"

namespace zorv::desktop::commands {

// Fills in the vectors missing for the current embedding model, shared database first, then
// the built-in agent's; the page sees every report the run makes. The run has a cancel token
// of its own: nobody else may stop a back-fill the user asked for.
CommandResult trigger_vector_backfill(DesktopState& state) {
  const app::ServiceContext& app = context_of(state);
  const models::ModelConfig config = app.model_config->read();
  std::stop_source own;
  auto report = backfill::run_vector_backfill(
      *app.db, config, policy::saved_power_status(state.home), core::kBuiltInAgentId,
      own.get_token(), [&state](const backfill::VectorBackfillReport& r) {
        state.send_event("zorv://vector-progress", backfill::vector_backfill_report_json(r));
      });
  if (!report) return fail(report.error());
  return backfill::vector_backfill_report_json(*report);
}

constinit const CommandRoute route::trigger_vector_backfill =
    without_args<commands::trigger_vector_backfill>;

}  // namespace zorv::desktop::commands
