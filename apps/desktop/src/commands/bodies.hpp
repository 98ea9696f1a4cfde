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
CommandResult run_auto_evolution_cmd(DesktopState& state, const json::Value& args);
CommandResult apply_or_dismiss_suggestion_cmd(DesktopState& state, const json::Value& args);
CommandResult synthesize_rule_note_cmd(DesktopState& state, const json::Value& args);
CommandResult list_lessons_and_suggestions_cmd(DesktopState& state, const json::Value& args);
CommandResult reopen_guardrail_cmd(DesktopState& state, const json::Value& args);
CommandResult run_mistake_miner_cmd(DesktopState& state, const json::Value& args);
CommandResult list_skill_analytics_cmd(DesktopState& state, const json::Value& args);
CommandResult archive_unused_skill_cmd(DesktopState& state, const json::Value& args);
CommandResult plan_mcp_chain_cmd(DesktopState& state, const json::Value& args);
CommandResult compress_context_cmd(DesktopState& state, const json::Value& args);
CommandResult activate_vision_model_cmd(DesktopState& state, const json::Value& args);
CommandResult deactivate_vision_model_cmd(DesktopState& state, const json::Value& args);
CommandResult set_rerank_enabled_cmd(DesktopState& state, const json::Value& args);
CommandResult digest_media_file_cmd(DesktopState& state, const json::Value& args);

// --- Preferences: preference commands, custom agents and start-up, sleep, vector back-fill
// (commands/preferences.cpp, custom_agents.cpp, sleep.cpp, backfill.cpp).

// --- Catalog: quick search, catalog lists, storage overview, project catalogue, memory scope
// and the project scan (commands/search.cpp, catalog.cpp, overview.cpp, scan.cpp).

// --- Records: chat sync, persisted memories, logs and live trace, bundles, the model-server
// runtime (commands/chats.cpp, memories.cpp, logs.cpp, bundles.cpp, runtime_install.cpp).

// --- Health (commands/health.cpp).
CommandResult run_health_check(DesktopState& state, const json::Value& args);

}  // namespace zorv::desktop::commands
