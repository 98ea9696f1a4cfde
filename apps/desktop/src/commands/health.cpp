/*
 * Answers the window's health check: probes the home folder and the subsystems, then returns the
 * report as JSON or the probe's error.
 */
#include "health.hpp"
#include "commands/bodies.hpp"
#include "desktop_state.hpp"

namespace zorv::desktop::commands {

CommandResult run_health_check(DesktopState& state) {
  auto report = desktop::run_health_check(state.home, state.subsystems);
  if (!report) return fail(report.error());
  return to_json(*report);
}

constinit const CommandRoute route::run_health_check = without_args<commands::run_health_check>;

}  // namespace zorv::desktop::commands
