#include "health.hpp"
#include "commands/bodies.hpp"
#include "desktop_state.hpp"

namespace zorv::desktop::commands {

CommandResult run_health_check(DesktopState& state, const json::Value&) {
  auto report = desktop::run_health_check(state.home, state.subsystems);
  if (!report) return std::unexpected(report.error().message());
  return to_json(*report);
}

}  // namespace zorv::desktop::commands
