#pragma once

#include "commands/frame.hpp"

// The bodies of the window commands, by command group; each group's bodies live in the file
// named after the group, and commands/table.cpp registers them.
namespace zorv::desktop::commands {

// UI-bridge reply and telemetry snapshot (commands/ui_bridge_telemetry.cpp).
CommandResult ui_bridge_reply(DesktopState& state, const json::Value& args);

// Project folders (commands/project_folders.cpp).
CommandResult list_projects(DesktopState& state, const json::Value& args);

// Health (commands/health.cpp).
CommandResult run_health_check(DesktopState& state, const json::Value& args);

}  // namespace zorv::desktop::commands
