#pragma once

#include "commands/frame.hpp"

// The bodies of the window commands, by command group; each group's bodies live in the files
// named in its section, and commands/table.cpp registers them.
namespace zorv::desktop::commands {

// --- Set-up: bootstrap state and window session, network and bearer token, agent harnesses,
// UI-bridge reply and telemetry snapshot (commands/setup.cpp, network.cpp, harnesses.cpp,
// ui_bridge_telemetry.cpp).
CommandResult ui_bridge_reply(DesktopState& state, const json::Value& args);

// --- Models: model set-up and downloads, the catalog size probe, installed models
// (commands/model_setup.cpp, installed_models.cpp).

// --- Projects: project folders, onboarding and the memory inbox, the handoff capsule
// (commands/project_folders.cpp, onboarding.cpp, handoff.cpp).
CommandResult list_projects(DesktopState& state, const json::Value& args);

// --- Repositories: the skills repository, the memory tidy pass, the memory repository's sync
// (commands/skills_repo.cpp, tidy.cpp, memory_sync.cpp).

// --- Learning: evolution and suggestions, lessons, chain plans and compression, skill
// analytics, vision model, reranker and media digests (commands/evolution.cpp, lessons.cpp,
// chain_compress.cpp, skill_analytics.cpp, vision_media.cpp).

// --- Preferences: preference commands, custom agents and start-up, sleep, vector back-fill
// (commands/preferences.cpp, custom_agents.cpp, sleep.cpp, backfill.cpp).
CommandResult get_ui_prefs(DesktopState& state, const json::Value& args);
CommandResult save_ui_prefs(DesktopState& state, const json::Value& args);
CommandResult set_theme(DesktopState& state, const json::Value& args);
CommandResult apply_graphics_preset(DesktopState& state, const json::Value& args);
CommandResult set_resource_limits(DesktopState& state, const json::Value& args);
CommandResult set_energy_profile(DesktopState& state, const json::Value& args);
CommandResult update_branch_and_shield_settings(DesktopState& state, const json::Value& args);
CommandResult list_custom_agents_cmd(DesktopState& state, const json::Value& args);
CommandResult upsert_custom_agent_cmd(DesktopState& state, const json::Value& args);
CommandResult remove_custom_agent_cmd(DesktopState& state, const json::Value& args);
CommandResult get_startup_status_cmd(DesktopState& state, const json::Value& args);
CommandResult set_startup_config_cmd(DesktopState& state, const json::Value& args);
CommandResult get_sleep_status_cmd(DesktopState& state, const json::Value& args);
CommandResult set_sleep_mode_cmd(DesktopState& state, const json::Value& args);
CommandResult record_ui_activity_cmd(DesktopState& state, const json::Value& args);
CommandResult trigger_vector_backfill(DesktopState& state, const json::Value& args);

// --- Catalog: quick search, catalog lists, storage overview, project catalogue, memory scope
// and the project scan (commands/search.cpp, catalog.cpp, overview.cpp, scan.cpp).

// --- Records: chat sync, persisted memories, logs and live trace, bundles, the model-server
// runtime (commands/chats.cpp, memories.cpp, logs.cpp, bundles.cpp, runtime_install.cpp).

// --- Health (commands/health.cpp).
CommandResult run_health_check(DesktopState& state, const json::Value& args);

}  // namespace zorv::desktop::commands
