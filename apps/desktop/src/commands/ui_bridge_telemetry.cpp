#include <chrono>
#include <mutex>

#include "commands/bodies.hpp"
#include "desktop_state.hpp"
#include "telemetry/bridge.hpp"
#include "ui_bridge.hpp"
#include "util/time.hpp"

namespace zorv::desktop::commands {
namespace {

// The reply is handed on as the page sent it, once its decoder accepts it.
record_kit::DecodeStatus check_ui_response(const util::Json& v, json::Value&) {
  auto response = decode_ui_response(json::Value(v));
  if (!response) return std::unexpected(response.error().text());
  return {};
}

}  // namespace

// The arguments of the commands below, in the order they are checked.
struct UiBridgeReplyArgs {
  json::Value response;
};

}  // namespace zorv::desktop::commands

namespace zorv::record_kit {

ZORV_COMMAND_ARGS(desktop::commands::UiBridgeReplyArgs,
                  decoded_by(required("response", &R::response),
                             &desktop::commands::check_ui_response));

}  // namespace zorv::record_kit

namespace zorv::desktop::commands {

// The page's way back when its answer event cannot be sent: the same response, handed to the
// command waiting under its request id.
CommandResult ui_bridge_reply(DesktopState& state, UiBridgeReplyArgs args) {
  complete_pending_reply(*state.pending_ui_replies, std::move(args.response));
  return json::Value(nullptr);
}

// The brain view on demand, as the telemetry task pushes it; the bridge's lock is held only
// while the snapshot is built, the project satellites are read without it.
CommandResult get_telemetry_snapshot(DesktopState& state) {
  const std::uint64_t pulse_ms = state.ui_prefs->read().active_pulse_ms;
  telemetry::TelemetrySnapshot snapshot;
  {
    auto& shared = *state.core->telemetry_bridge;
    const auto now_ms = util::unix_millis_now();
    std::lock_guard lock(shared.mutex);
    snapshot = telemetry::build_telemetry_snapshot(shared.bridge, now_ms, pulse_ms);
  }
  telemetry::add_project_satellites(state.home.root(), snapshot,
                                    telemetry::catalog_project_source());
  return telemetry::telemetry_snapshot_to_json(snapshot);
}

constinit const CommandRoute route::get_telemetry_snapshot =
    without_args<commands::get_telemetry_snapshot>;
constinit const CommandRoute route::ui_bridge_reply =
    with_args<UiBridgeReplyArgs, commands::ui_bridge_reply>;

}  // namespace zorv::desktop::commands
