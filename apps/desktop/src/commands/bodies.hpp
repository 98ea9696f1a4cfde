#pragma once

#include <filesystem>
#include <optional>

#include <functional>
#include <string_view>

#include "commands/frame.hpp"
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

// The bodies of the window commands, by command group; each group's bodies live in the files
// named in its section, and commands/table.cpp registers them.
namespace zorv::desktop::commands {

// Changes the live preferences under their write lock, normalises a copy and stores it; the
// copy becomes the live record only once both stored copies are written. A failed store leaves
// the change in the live record, not normalised, so that the window still shows what was
// asked. Answers the stored record or the store's error text.
CommandResult change_live_prefs(DesktopState& state,
                                const std::function<void(ui_prefs::UiPrefs&)>& change);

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
CommandResult ui_bridge_reply(DesktopState& state, const json::Value& args);
CommandResult get_bootstrap_state(DesktopState& state, const json::Value& args);
CommandResult save_ui_session_cmd(DesktopState& state, const json::Value& args);
CommandResult dismiss_model_redownload_cmd(DesktopState& state, const json::Value& args);
CommandResult reload_network(DesktopState& state, const json::Value& args);
CommandResult get_bearer_token(DesktopState& state, const json::Value& args);
CommandResult rotate_bearer_token(DesktopState& state, const json::Value& args);
CommandResult get_agent_install_prompt(DesktopState& state, const json::Value& args);
CommandResult wire_harness_toggle(DesktopState& state, const json::Value& args);
CommandResult detect_local_agents(DesktopState& state, const json::Value& args);
CommandResult get_telemetry_snapshot(DesktopState& state, const json::Value& args);

// --- Models: model set-up and downloads, the catalog size probe, installed models
// (commands/model_setup.cpp, installed_models.cpp).
CommandResult set_model_config(DesktopState& state, const json::Value& args);
CommandResult validate_model_folder(DesktopState& state, const json::Value& args);
CommandResult open_model_folder(DesktopState& state, const json::Value& args);
CommandResult start_model_download(DesktopState& state, const json::Value& args);
CommandResult cancel_model_download(DesktopState& state, const json::Value& args);
CommandResult probe_catalog_model_size_cmd(DesktopState& state, const json::Value& args);
CommandResult list_installed_models_cmd(DesktopState& state, const json::Value& args);
CommandResult activate_installed_model_cmd(DesktopState& state, const json::Value& args);
CommandResult deactivate_active_model_cmd(DesktopState& state, const json::Value& args);
CommandResult delete_installed_model_cmd(DesktopState& state, const json::Value& args);
CommandResult get_active_model_status_cmd(DesktopState& state, const json::Value& args);
CommandResult unload_model_from_ram_cmd(DesktopState& state, const json::Value& args);

// --- Projects: project folders, onboarding and the memory inbox, the handoff capsule
// (commands/project_folders.cpp, onboarding.cpp, handoff.cpp).
CommandResult list_projects(DesktopState& state, const json::Value& args);
CommandResult add_project_folder(DesktopState& state, const json::Value& args);
CommandResult toggle_project_isolation(DesktopState& state, const json::Value& args);
CommandResult run_onboarding(DesktopState& state, const json::Value& args);
CommandResult list_memory_inbox(DesktopState& state, const json::Value& args);
CommandResult approve_all_memory(DesktopState& state, const json::Value& args);
CommandResult resolve_memory_card(DesktopState& state, const json::Value& args);
CommandResult clean_noisy_imports_cmd(DesktopState& state, const json::Value& args);
CommandResult handoff_agent_capsule_cmd(DesktopState& state, const json::Value& args);
// A folder the user picked, as the project commands use it: absolute and an existing
// directory, made canonical. Nothing for anything else (a relative path counts as missing);
// the error is the system's text when the canonical form cannot be had.
std::expected<std::optional<std::filesystem::path>, std::string> picked_folder(
    std::string_view path);

// --- Repositories: the skills repository, the memory tidy pass, the memory repository's sync
// (commands/skills_repo.cpp, tidy.cpp, memory_sync.cpp).
CommandResult connect_skills_repo_cmd(DesktopState& state, const json::Value& args);
CommandResult get_skills_repo_status_cmd(DesktopState& state, const json::Value& args);
CommandResult skills_repo_pull_cmd(DesktopState& state, const json::Value& args);
CommandResult skills_repo_push_cmd(DesktopState& state, const json::Value& args);
CommandResult sync_external_skills_cmd(DesktopState& state, const json::Value& args);
CommandResult list_skills(DesktopState& state, const json::Value& args);
CommandResult run_tidy_memory(DesktopState& state, const json::Value& args);
CommandResult sync_remote_connect(DesktopState& state, const json::Value& args);
CommandResult sync_remote_pull_cmd(DesktopState& state, const json::Value& args);
CommandResult sync_remote_push_cmd(DesktopState& state, const json::Value& args);
CommandResult audit_or_optimize_git_memory_cmd(DesktopState& state, const json::Value& args);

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
CommandResult quick_search_everything_cmd(DesktopState& state, const json::Value& args);
CommandResult list_catalog_chunks_and_graph_cmd(DesktopState& state, const json::Value& args);
CommandResult list_catalog_chats_cmd(DesktopState& state, const json::Value& args);
CommandResult list_catalog_projects_cmd(DesktopState& state, const json::Value& args);
CommandResult list_catalog_mcps_cmd(DesktopState& state, const json::Value& args);
CommandResult list_catalog_tools_cmd(DesktopState& state, const json::Value& args);
CommandResult list_catalog_skills_cmd(DesktopState& state, const json::Value& args);
CommandResult get_dbms_catalog_overview_cmd(DesktopState& state, const json::Value& args);
CommandResult deduplicate_projects_now_cmd(DesktopState& state, const json::Value& args);
CommandResult set_project_privacy_tier_cmd(DesktopState& state, const json::Value& args);
CommandResult toggle_project_memorize_cmd(DesktopState& state, const json::Value& args);
CommandResult get_memory_scope_config_cmd(DesktopState& state, const json::Value& args);
CommandResult save_memory_scope_config_cmd(DesktopState& state, const json::Value& args);
CommandResult start_project_scan_cmd(DesktopState& state, const json::Value& args);
CommandResult pause_or_resume_project_scan_cmd(DesktopState& state, const json::Value& args);
CommandResult cancel_project_scan_cmd(DesktopState& state, const json::Value& args);
CommandResult get_indexing_progress_cmd(DesktopState& state, const json::Value& args);

// --- Records: chat sync, persisted memories, logs and live trace, bundles, the model-server
// runtime (commands/chats.cpp, memories.cpp, logs.cpp, bundles.cpp, runtime_install.cpp).
CommandResult sync_all_chats_now_cmd(DesktopState& state, const json::Value& args);
CommandResult get_agent_sync_health_cmd(DesktopState& state, const json::Value& args);
CommandResult list_persisted_memories_cmd(DesktopState& state, const json::Value& args);
CommandResult delete_persisted_memory_doc(DesktopState& state, const json::Value& args);
CommandResult get_unified_logs_cmd(DesktopState& state, const json::Value& args);
CommandResult clear_unified_logs_cmd(DesktopState& state, const json::Value& args);
CommandResult get_live_trace_snapshot(DesktopState& state, const json::Value& args);
CommandResult export_bundle(DesktopState& state, const json::Value& args);
CommandResult import_bundle(DesktopState& state, const json::Value& args);
CommandResult ensure_gguf_runtime_cmd(DesktopState& state, const json::Value& args);

// --- Health (commands/health.cpp).
CommandResult run_health_check(DesktopState& state, const json::Value& args);

}  // namespace zorv::desktop::commands
