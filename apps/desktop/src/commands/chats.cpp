/*
 * Lets the window start a chat import and read the state of the agents' syncs. The first command
 * works through the shared database router and answers one report or an error; the second only
 * needs the home folder.
 */
#include <optional>

#include "commands/bodies.hpp"
#include "desktop_state.hpp"
#include "importers/chat_sync.hpp"
#include "importers/chat_sync_state.hpp"
#include "record_kit/record.hpp"

namespace zorv::desktop::commands {

// The user asked for it: no time budget, so none of the background sync's throttles applies.
CommandResult sync_all_chats_now_cmd(DesktopState& state) {
  auto report = importers::sync_agent_chats(state.home, router_of(state), std::nullopt);
  if (!report) return fail(report.error());
  return record_kit::write_record_ordered(*report);
}

// Has no error path: when there are no health records the window gets an empty array.
CommandResult get_agent_sync_health_cmd(DesktopState& state) {
  json::Value out = json::Value::array();
  for (const auto& health : importers::agent_sync_health(state.home)) {
    out.push_back(importers::agent_sync_health_to_json(health));
  }
  return out;
}

constinit const CommandRoute route::get_agent_sync_health_cmd =
    without_args<commands::get_agent_sync_health_cmd>;
constinit const CommandRoute route::sync_all_chats_now_cmd =
    without_args<commands::sync_all_chats_now_cmd>;

}  // namespace zorv::desktop::commands
