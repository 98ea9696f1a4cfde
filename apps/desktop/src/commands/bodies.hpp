#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <functional>
#include <string_view>

#include "commands/command_list.hpp"
#include "commands/frame.hpp"
#include "core/ids.hpp"
#include "core_wiring.hpp"
#include "error/core_error.hpp"

namespace zorv::ui_prefs {
struct UiPrefs;
}
namespace zorv::app {
struct ServiceContext;
}
namespace zorv::models {
struct ModelConfig;
}
namespace zorv::storage {
class DbRouter;
}

// What the bodies of the window commands share, and the route of each command; the bodies live
// in their group's file, and commands/table.cpp registers them.
namespace zorv::desktop::commands {

// Changes the live preferences under their write lock, normalises a copy and stores it; the
// copy becomes the live record only once both stored copies are written. A failed store leaves
// the change in the live record, not normalised, so that the window still shows what was
// asked. Answers the stored record or the store's error text.
CommandResult change_live_prefs(DesktopState& state,
                                const std::function<void(ui_prefs::UiPrefs&)>& change);

// The service context the commands share with the MCP tools, and its database router.
app::ServiceContext& context_of(const DesktopState& state);
storage::DbRouter& router_of(const DesktopState& state);

// A model configuration as the window sees it: a stored API key reads "[REDACTED]".
CommandResult window_model_config(const models::ModelConfig& config);

// The route of every window command (command_list.hpp), each defined in its group's file:
// set-up (setup.cpp, network.cpp, harnesses.cpp, ui_bridge_telemetry.cpp), models
// (model_setup.cpp, installed_models.cpp), projects (project_folders.cpp, onboarding.cpp,
// handoff.cpp), repositories (skills_repo.cpp, tidy.cpp, memory_sync.cpp), learning
// (evolution.cpp, lessons.cpp, chain_compress.cpp, skill_analytics.cpp, vision_media.cpp),
// preferences (preferences.cpp, custom_agents.cpp, sleep.cpp, backfill.cpp), catalog
// (search.cpp, catalog.cpp, overview.cpp, scan.cpp), records (chats.cpp, memories.cpp,
// logs.cpp, bundles.cpp, runtime_install.cpp) and health (health.cpp).
namespace route {
#define ZORV_DECLARE_ROUTE(name) extern const CommandRoute name;
ZORV_WINDOW_COMMANDS(ZORV_DECLARE_ROUTE)
#undef ZORV_DECLARE_ROUTE
}  // namespace route

// A folder the user picked, as the project commands use it: absolute and an existing
// directory, made canonical. Nothing for anything else (a relative path counts as missing);
// the error is the system's text when the canonical form cannot be had.
std::expected<std::optional<std::filesystem::path>, std::string> picked_folder(
    std::string_view path);

}  // namespace zorv::desktop::commands
