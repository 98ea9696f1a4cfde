#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <functional>
#include <string_view>

#include "commands/frame.hpp"
#include "core_wiring.hpp"
#include "error/core_error.hpp"

namespace zorv::ui_prefs {
struct UiPrefs;
}
namespace zorv::handler {
struct ZorvAppState;
}
namespace zorv::models {
struct ModelConfig;
}
namespace zorv::storage {
class DbRouter;
}

// The bodies of the window commands, by command group; each group's bodies live in the files
// named in its section, and commands/table.cpp registers them.
namespace zorv::desktop::commands {

// Changes the live preferences under their write lock, normalises a copy and stores it; the
// copy becomes the live record only once both stored copies are written. A failed store leaves
// the change in the live record, not normalised, so that the window still shows what was
// asked. Answers the stored record or the store's error text.
CommandResult change_live_prefs(DesktopState& state,
                                const std::function<void(ui_prefs::UiPrefs&)>& change);

// The application state the commands share with the MCP tools, and its database router;
// no_app_state() (core_wiring.hpp) until start-up built them.
Result<handler::ZorvAppState*> app_state_of(DesktopState& state);
Result<storage::DbRouter*> router_of(DesktopState& state);

// The application state the model commands work on; an error until start-up built it.
Result<handler::ZorvAppState*> model_app_state(DesktopState& state);
// A model configuration as the window sees it: a stored API key reads "[REDACTED]".
CommandResult window_model_config(const models::ModelConfig& config);

// The built-in agent: the one whose database holds the home memory and its skills, and the
// one a command uses when it is given no agent.
inline constexpr std::string_view kBuiltInAgent = "vovoreroder";

// --- Set-up: bootstrap state and window session, network and bearer token, agent harnesses,
// UI-bridge reply and telemetry snapshot (commands/setup.cpp, network.cpp, harnesses.cpp,
// ui_bridge_telemetry.cpp).
namespace route {
extern const CommandRoute ui_bridge_reply;
extern const CommandRoute get_bootstrap_state;
extern const CommandRoute save_ui_session_cmd;
extern const CommandRoute dismiss_model_redownload_cmd;
extern const CommandRoute reload_network;
extern const CommandRoute get_bearer_token;
extern const CommandRoute rotate_bearer_token;
extern const CommandRoute get_agent_install_prompt;
extern const CommandRoute wire_harness_toggle;
extern const CommandRoute detect_local_agents;
extern const CommandRoute get_telemetry_snapshot;
}  // namespace route

// --- Models: model set-up and downloads, the catalog size probe, installed models
// (commands/model_setup.cpp, installed_models.cpp).
namespace route {
extern const CommandRoute set_model_config;
extern const CommandRoute validate_model_folder;
extern const CommandRoute open_model_folder;
extern const CommandRoute start_model_download;
extern const CommandRoute cancel_model_download;
extern const CommandRoute probe_catalog_model_size_cmd;
extern const CommandRoute list_installed_models_cmd;
extern const CommandRoute activate_installed_model_cmd;
extern const CommandRoute deactivate_active_model_cmd;
extern const CommandRoute delete_installed_model_cmd;
extern const CommandRoute get_active_model_status_cmd;
extern const CommandRoute unload_model_from_ram_cmd;
}  // namespace route

// --- Projects: project folders, onboarding and the memory inbox, the handoff capsule
// (commands/project_folders.cpp, onboarding.cpp, handoff.cpp).
namespace route {
extern const CommandRoute list_projects;
extern const CommandRoute add_project_folder;
extern const CommandRoute toggle_project_isolation;
extern const CommandRoute run_onboarding;
extern const CommandRoute list_memory_inbox;
extern const CommandRoute approve_all_memory;
extern const CommandRoute resolve_memory_card;
extern const CommandRoute clean_noisy_imports_cmd;
extern const CommandRoute handoff_agent_capsule_cmd;
}  // namespace route
// A folder the user picked, as the project commands use it: absolute and an existing
// directory, made canonical. Nothing for anything else (a relative path counts as missing);
// the error is the system's text when the canonical form cannot be had.
std::expected<std::optional<std::filesystem::path>, std::string> picked_folder(
    std::string_view path);

// --- Repositories: the skills repository, the memory tidy pass, the memory repository's sync
// (commands/skills_repo.cpp, tidy.cpp, memory_sync.cpp).
namespace route {
extern const CommandRoute connect_skills_repo_cmd;
extern const CommandRoute get_skills_repo_status_cmd;
extern const CommandRoute skills_repo_pull_cmd;
extern const CommandRoute skills_repo_push_cmd;
extern const CommandRoute sync_external_skills_cmd;
extern const CommandRoute list_skills;
extern const CommandRoute run_tidy_memory;
extern const CommandRoute sync_remote_connect;
extern const CommandRoute sync_remote_pull_cmd;
extern const CommandRoute sync_remote_push_cmd;
extern const CommandRoute audit_or_optimize_git_memory_cmd;
}  // namespace route

// --- Learning: evolution and suggestions, lessons, chain plans and compression, skill
// analytics, vision model, reranker and media digests (commands/evolution.cpp, lessons.cpp,
// chain_compress.cpp, skill_analytics.cpp, vision_media.cpp).
namespace route {
extern const CommandRoute run_auto_evolution_cmd;
extern const CommandRoute apply_or_dismiss_suggestion_cmd;
extern const CommandRoute synthesize_rule_note_cmd;
extern const CommandRoute list_lessons_and_suggestions_cmd;
extern const CommandRoute reopen_guardrail_cmd;
extern const CommandRoute run_mistake_miner_cmd;
extern const CommandRoute list_skill_analytics_cmd;
extern const CommandRoute archive_unused_skill_cmd;
extern const CommandRoute plan_mcp_chain_cmd;
extern const CommandRoute compress_context_cmd;
extern const CommandRoute activate_vision_model_cmd;
extern const CommandRoute deactivate_vision_model_cmd;
extern const CommandRoute set_rerank_enabled_cmd;
extern const CommandRoute digest_media_file_cmd;
}  // namespace route

// --- Preferences: preference commands, custom agents and start-up, sleep, vector back-fill
// (commands/preferences.cpp, custom_agents.cpp, sleep.cpp, backfill.cpp).
namespace route {
extern const CommandRoute get_ui_prefs;
extern const CommandRoute save_ui_prefs;
extern const CommandRoute set_theme;
extern const CommandRoute apply_graphics_preset;
extern const CommandRoute set_resource_limits;
extern const CommandRoute set_energy_profile;
extern const CommandRoute update_branch_and_shield_settings;
extern const CommandRoute list_custom_agents_cmd;
extern const CommandRoute upsert_custom_agent_cmd;
extern const CommandRoute remove_custom_agent_cmd;
extern const CommandRoute get_startup_status_cmd;
extern const CommandRoute set_startup_config_cmd;
extern const CommandRoute get_sleep_status_cmd;
extern const CommandRoute set_sleep_mode_cmd;
extern const CommandRoute record_ui_activity_cmd;
extern const CommandRoute trigger_vector_backfill;
}  // namespace route

// --- Catalog: quick search, catalog lists, storage overview, project catalogue, memory scope
// and the project scan (commands/search.cpp, catalog.cpp, overview.cpp, scan.cpp).
namespace route {
extern const CommandRoute quick_search_everything_cmd;
extern const CommandRoute list_catalog_chunks_and_graph_cmd;
extern const CommandRoute list_catalog_chats_cmd;
extern const CommandRoute list_catalog_projects_cmd;
extern const CommandRoute list_catalog_mcps_cmd;
extern const CommandRoute list_catalog_tools_cmd;
extern const CommandRoute list_catalog_skills_cmd;
extern const CommandRoute get_dbms_catalog_overview_cmd;
extern const CommandRoute deduplicate_projects_now_cmd;
extern const CommandRoute set_project_privacy_tier_cmd;
extern const CommandRoute toggle_project_memorize_cmd;
extern const CommandRoute get_memory_scope_config_cmd;
extern const CommandRoute save_memory_scope_config_cmd;
extern const CommandRoute start_project_scan_cmd;
extern const CommandRoute pause_or_resume_project_scan_cmd;
extern const CommandRoute cancel_project_scan_cmd;
extern const CommandRoute get_indexing_progress_cmd;
}  // namespace route

// --- Records: chat sync, persisted memories, logs and live trace, bundles, the model-server
// runtime (commands/chats.cpp, memories.cpp, logs.cpp, bundles.cpp, runtime_install.cpp).
namespace route {
extern const CommandRoute sync_all_chats_now_cmd;
extern const CommandRoute get_agent_sync_health_cmd;
extern const CommandRoute list_persisted_memories_cmd;
extern const CommandRoute delete_persisted_memory_doc;
extern const CommandRoute get_unified_logs_cmd;
extern const CommandRoute clear_unified_logs_cmd;
extern const CommandRoute get_live_trace_snapshot;
extern const CommandRoute export_bundle;
extern const CommandRoute import_bundle;
extern const CommandRoute ensure_gguf_runtime_cmd;
}  // namespace route

// --- Health (commands/health.cpp).
namespace route {
extern const CommandRoute run_health_check;
}  // namespace route

}  // namespace zorv::desktop::commands
