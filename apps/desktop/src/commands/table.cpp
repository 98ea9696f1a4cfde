#include <algorithm>

#include "commands/bodies.hpp"
#include "commands/frame.hpp"

namespace zorv::desktop {

namespace {

// The one registration table of the window commands: every name the page may call, the
// argument keys the frame checks before a body runs, and the body of each command this
// program serves (a row without one answers "not found").
const std::vector<CommandSpec> kCommands = {
    {"activate_installed_model_cmd", commands::route::activate_installed_model_cmd},
    {"activate_vision_model_cmd", commands::route::activate_vision_model_cmd},
    {"add_project_folder", commands::route::add_project_folder},
    {"apply_graphics_preset", commands::route::apply_graphics_preset},
    {"apply_or_dismiss_suggestion_cmd", commands::route::apply_or_dismiss_suggestion_cmd},
    {"approve_all_memory", commands::route::approve_all_memory},
    {"archive_unused_skill_cmd", commands::route::archive_unused_skill_cmd},
    {"audit_or_optimize_git_memory_cmd", commands::route::audit_or_optimize_git_memory_cmd},
    {"cancel_model_download", commands::route::cancel_model_download},
    {"cancel_project_scan_cmd", commands::route::cancel_project_scan_cmd},
    {"clean_noisy_imports_cmd", commands::route::clean_noisy_imports_cmd},
    {"clear_unified_logs_cmd", commands::route::clear_unified_logs_cmd},
    {"compress_context_cmd", commands::route::compress_context_cmd},
    {"connect_skills_repo_cmd", commands::route::connect_skills_repo_cmd},
    {"deactivate_active_model_cmd", commands::route::deactivate_active_model_cmd},
    {"deactivate_vision_model_cmd", commands::route::deactivate_vision_model_cmd},
    {"deduplicate_projects_now_cmd", commands::route::deduplicate_projects_now_cmd},
    {"delete_installed_model_cmd", commands::route::delete_installed_model_cmd},
    {"delete_persisted_memory_doc", commands::route::delete_persisted_memory_doc},
    {"detect_local_agents", commands::route::detect_local_agents},
    {"digest_media_file_cmd", commands::route::digest_media_file_cmd},
    {"dismiss_model_redownload_cmd", commands::route::dismiss_model_redownload_cmd},
    {"ensure_gguf_runtime_cmd", commands::route::ensure_gguf_runtime_cmd},
    {"export_bundle", commands::route::export_bundle},
    {"get_active_model_status_cmd", commands::route::get_active_model_status_cmd},
    {"get_agent_install_prompt", commands::route::get_agent_install_prompt},
    {"get_agent_sync_health_cmd", commands::route::get_agent_sync_health_cmd},
    {"get_bearer_token", commands::route::get_bearer_token},
    {"get_bootstrap_state", commands::route::get_bootstrap_state},
    {"get_dbms_catalog_overview_cmd", commands::route::get_dbms_catalog_overview_cmd},
    {"get_indexing_progress_cmd", commands::route::get_indexing_progress_cmd},
    {"get_live_trace_snapshot", commands::route::get_live_trace_snapshot},
    {"get_memory_scope_config_cmd", commands::route::get_memory_scope_config_cmd},
    {"get_skills_repo_status_cmd", commands::route::get_skills_repo_status_cmd},
    {"get_sleep_status_cmd", commands::route::get_sleep_status_cmd},
    {"get_startup_status_cmd", commands::route::get_startup_status_cmd},
    {"get_telemetry_snapshot", commands::route::get_telemetry_snapshot},
    {"get_ui_prefs", commands::route::get_ui_prefs},
    {"get_unified_logs_cmd", commands::route::get_unified_logs_cmd},
    {"handoff_agent_capsule_cmd", commands::route::handoff_agent_capsule_cmd},
    {"import_bundle", commands::route::import_bundle},
    {"list_catalog_chats_cmd", commands::route::list_catalog_chats_cmd},
    {"list_catalog_chunks_and_graph_cmd", commands::route::list_catalog_chunks_and_graph_cmd},
    {"list_catalog_mcps_cmd", commands::route::list_catalog_mcps_cmd},
    {"list_catalog_projects_cmd", commands::route::list_catalog_projects_cmd},
    {"list_catalog_skills_cmd", commands::route::list_catalog_skills_cmd},
    {"list_catalog_tools_cmd", commands::route::list_catalog_tools_cmd},
    {"list_custom_agents_cmd", commands::route::list_custom_agents_cmd},
    {"list_installed_models_cmd", commands::route::list_installed_models_cmd},
    {"list_lessons_and_suggestions_cmd", commands::route::list_lessons_and_suggestions_cmd},
    {"list_memory_inbox", commands::route::list_memory_inbox},
    {"list_persisted_memories_cmd", commands::route::list_persisted_memories_cmd},
    {"list_projects", commands::route::list_projects},
    {"list_skill_analytics_cmd", commands::route::list_skill_analytics_cmd},
    {"list_skills", commands::route::list_skills},
    {"open_model_folder", commands::route::open_model_folder},
    {"pause_or_resume_project_scan_cmd", commands::route::pause_or_resume_project_scan_cmd},
    {"plan_mcp_chain_cmd", commands::route::plan_mcp_chain_cmd},
    {"probe_catalog_model_size_cmd", commands::route::probe_catalog_model_size_cmd},
    {"quick_search_everything_cmd", commands::route::quick_search_everything_cmd},
    {"record_ui_activity_cmd", commands::route::record_ui_activity_cmd},
    {"reload_network", commands::route::reload_network},
    {"remove_custom_agent_cmd", commands::route::remove_custom_agent_cmd},
    {"reopen_guardrail_cmd", commands::route::reopen_guardrail_cmd},
    {"resolve_memory_card", commands::route::resolve_memory_card},
    {"rotate_bearer_token", commands::route::rotate_bearer_token},
    {"run_auto_evolution_cmd", commands::route::run_auto_evolution_cmd},
    {"run_health_check", commands::route::run_health_check},
    {"run_mistake_miner_cmd", commands::route::run_mistake_miner_cmd},
    {"run_onboarding", commands::route::run_onboarding},
    {"run_tidy_memory", commands::route::run_tidy_memory},
    {"save_memory_scope_config_cmd", commands::route::save_memory_scope_config_cmd},
    {"save_ui_prefs", commands::route::save_ui_prefs},
    {"save_ui_session_cmd", commands::route::save_ui_session_cmd},
    {"set_energy_profile", commands::route::set_energy_profile},
    {"set_model_config", commands::route::set_model_config},
    {"set_project_privacy_tier_cmd", commands::route::set_project_privacy_tier_cmd},
    {"set_rerank_enabled_cmd", commands::route::set_rerank_enabled_cmd},
    {"set_resource_limits", commands::route::set_resource_limits},
    {"set_sleep_mode_cmd", commands::route::set_sleep_mode_cmd},
    {"set_startup_config_cmd", commands::route::set_startup_config_cmd},
    {"set_theme", commands::route::set_theme},
    {"skills_repo_pull_cmd", commands::route::skills_repo_pull_cmd},
    {"skills_repo_push_cmd", commands::route::skills_repo_push_cmd},
    {"start_model_download", commands::route::start_model_download},
    {"start_project_scan_cmd", commands::route::start_project_scan_cmd},
    {"sync_all_chats_now_cmd", commands::route::sync_all_chats_now_cmd},
    {"sync_external_skills_cmd", commands::route::sync_external_skills_cmd},
    {"sync_remote_connect", commands::route::sync_remote_connect},
    {"sync_remote_pull_cmd", commands::route::sync_remote_pull_cmd},
    {"sync_remote_push_cmd", commands::route::sync_remote_push_cmd},
    {"synthesize_rule_note_cmd", commands::route::synthesize_rule_note_cmd},
    {"toggle_project_isolation", commands::route::toggle_project_isolation},
    {"toggle_project_memorize_cmd", commands::route::toggle_project_memorize_cmd},
    {"trigger_vector_backfill", commands::route::trigger_vector_backfill},
    {"ui_bridge_reply", commands::route::ui_bridge_reply},
    {"unload_model_from_ram_cmd", commands::route::unload_model_from_ram_cmd},
    {"update_branch_and_shield_settings", commands::route::update_branch_and_shield_settings},
    {"upsert_custom_agent_cmd", commands::route::upsert_custom_agent_cmd},
    {"validate_model_folder", commands::route::validate_model_folder},
    {"wire_harness_toggle", commands::route::wire_harness_toggle},
};

}  // namespace

const std::vector<CommandSpec>& command_table() {
  return kCommands;
}

const CommandSpec* find_command(std::string_view name) {
  if (name.size() < kMinCommandNameLen || name.size() > kMaxCommandNameLen) return nullptr;
  auto it = std::lower_bound(kCommands.begin(), kCommands.end(), name,
                             [](const CommandSpec& c, std::string_view n) { return c.name < n; });
  if (it == kCommands.end() || it->name != name) return nullptr;
  return &*it;
}

}  // namespace zorv::desktop
