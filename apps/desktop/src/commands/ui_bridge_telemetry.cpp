#include "commands/bodies.hpp"
#include "desktop_state.hpp"
#include "ui_bridge.hpp"

namespace zorv::desktop::commands {

// The page's way back when its answer event cannot be sent: the same response, handed to the
// command waiting under its request id.
CommandResult ui_bridge_reply(DesktopState& state, const json::Value& args) {
  complete_pending_reply(*state.pending_ui_replies, args["response"]);
  return json::Value(nullptr);
}

}  // namespace zorv::desktop::commands
