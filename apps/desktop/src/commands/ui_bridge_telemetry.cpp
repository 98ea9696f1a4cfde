#include <chrono>
#include <mutex>

#include "commands/bodies.hpp"
#include "desktop_state.hpp"
#include "telemetry/bridge.hpp"
#include "ui_bridge.hpp"
#include "util/time.hpp"

namespace zorv::desktop::commands {

// The page's way back when its answer event cannot be sent: the same response, handed to the
// command waiting under its request id.
CommandResult ui_bridge_reply(DesktopState& state, const json::Value& args) {
  complete_pending_reply(*state.pending_ui_replies, args["response"]);
  return json::Value(nullptr);
}

// The brain view on demand, as the telemetry task pushes it; the bridge's lock is held only
// while the snapshot is built, the project satellites are read without it.
CommandResult get_telemetry_snapshot(DesktopState& state, const json::Value&) {
  const std::uint64_t pulse_ms = state.ui_prefs->read().active_pulse_ms;
  telemetry::TelemetrySnapshot snapshot;
  if (state.core && state.core->telemetry_bridge) {
    auto& shared = *state.core->telemetry_bridge;
    const auto now_ms = util::unix_millis_now();
    std::lock_guard lock(shared.mutex);
    snapshot = telemetry::build_telemetry_snapshot(shared.bridge, now_ms, pulse_ms);
  }
  telemetry::add_project_satellites(state.home.root(), snapshot,
                                    telemetry::catalog_project_source());
  return telemetry::telemetry_snapshot_to_json(snapshot);
}

}  // namespace zorv::desktop::commands
