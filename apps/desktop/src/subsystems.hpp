#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cancel_token.hpp"
#include "compute/machine_profile.hpp"
#include "compute/policy/power_policy.hpp"
#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "https/https_server.hpp"
#include "models/model_config.hpp"
#include "projects/indexing_progress.hpp"
#include "server/bridge_server.hpp"
#include "storage/schema.hpp"
#include "storage/shared_db.hpp"
#include "ui_prefs/ui_prefs.hpp"
#include "util/json.hpp"

namespace zorv::desktop {

class AsyncRuntime;

// The power and sleep policy's own records: its verdict for one tick and the energy figures.
using SleepStage = compute::policy::SleepStage;
using SleepStatus = compute::policy::SleepStatus;
using PowerStatus = compute::policy::PowerStatus;
// The `zorv://sleep-state` payload: the whole record, fields in their fixed order.
json::Value to_json(const SleepStatus& status);

using https::HttpsServerStatus;
using storage::DbHealth;
using storage::ProjectRegistration;

struct ManifestPin {
  std::string package_pin;
  std::optional<std::string> expected_manifest_sha256;
};
using ManifestPins = std::map<std::string, ManifestPin, std::less<>>;

struct McpRegistryRow {
  std::string server_name;
  std::string manifest_sha256;
};

struct VramSummary {
  json::Value gpu;  // the VramStatus record
  std::string active_model_name;
};

// Everything the desktop shell calls in the subsystems around it; `wire_core_subsystems`
// (core_wiring.hpp) puts the real operations in the entries.
struct Subsystems {
  // Start-up (results of the non-fatal steps are dropped by the caller).
  std::function<void(const core::HomeLayout&)> load_manifest_pins_at_start;
  std::function<compute::MachineProfile(const core::HomeLayout&)> machine_profile;
  std::function<void(const core::HomeLayout&, const compute::MachineProfile&)>
      load_or_init_model_config;
  std::function<Result<ui_prefs::UiPrefs>(const core::HomeLayout&, const compute::MachineProfile&)>
      init_ui_prefs;
  std::function<Result<ui_prefs::UiPrefs>(const core::HomeLayout&)> load_ui_prefs;
  std::function<Status(const core::HomeLayout&)> build_app_state;
  std::function<Status(const core::HomeLayout&, AsyncRuntime&)> start_https_mcp_server;
  std::function<void(const core::HomeLayout&)> prepare_telemetry_and_agent_registry;
  // Starts the task that pushes telemetry snapshots to the page through `emit` until
  // `wait_telemetry_task` stops it.
  std::function<void(const core::HomeLayout&, CancelToken,
                     std::function<ui_prefs::UiPrefs()> read_prefs,
                     std::function<void(std::string_view event, const json::Value& payload)> emit)>
      start_telemetry_emitter;
  // Starts the loopback UI bridge, which hands each command to `executor`.
  std::function<Status(const core::HomeLayout&, ui_bridge::UiCommandExecutor executor)>
      start_ui_bridge_server;

  // Process-wide activity values of the power and sleep policy.
  std::function<void(bool)> set_window_visible;
  std::function<bool()> window_visible;
  std::function<void()> record_ui_activity_now;
  std::function<void(bool)> set_manual_sleep;

  // Models.
  std::function<void(std::uint64_t idle_secs, bool force)> unload_idle_models;
  std::function<void(std::string_view stage)> record_status_sleep_stage;
  // The model configuration in force (the application state's).
  std::function<models::ModelConfig()> read_model_config;
  std::function<VramSummary()> probe_vram_status;

  // Background duties.
  // The home memory into the built-in agent's database.
  std::function<Status(const core::HomeLayout&)> reindex_memory_files;
  std::function<PowerStatus(const ui_prefs::UiPrefs&)> power_status;
  // Embeds the chunks without a current vector with `config`, batch size and pause from the
  // energy profile of the stored preferences; every report goes to `progress` as its JSON.
  std::function<Status(const models::ModelConfig& config, CancelToken,
                       const std::function<void(json::Value)>& progress)>
      run_vector_backfill;
  std::function<Result<SleepStatus>(std::uint64_t idle_secs, std::uint64_t deep_secs,
                                    bool pause_on_battery, bool probe_gpu)>
      evaluate_sleep_state;
  std::function<void(std::optional<std::chrono::milliseconds> budget)> sync_agent_chats;
  std::function<void()> run_auto_evolution;
  std::function<Status(std::string_view message)> push_memory_remote;
  std::function<Status(std::string_view message)> push_skills_repo;
  // The idle storage maintenance pass, and the project catalog's de-duplication it runs.
  std::function<Status()> run_idle_db_maintenance;
  std::function<Result<std::uint64_t>(const core::HomeLayout&)> deduplicate_projects;
  // One project scan over `roots` (the configured roots when none), obeying `control` when
  // given; its progress goes to the process-wide record as it runs.
  std::function<Result<projects::IndexingProgress>(
      const core::HomeLayout&, const std::optional<std::vector<std::string>>& roots,
      projects::ScanControl* control)>
      run_project_scan;

  // Window commands and health.
  std::function<Result<DbHealth>()> db_health;
  std::function<Result<std::vector<ProjectRegistration>>()> list_registered_projects;
  std::function<HttpsServerStatus()> https_status;
  std::function<Result<ManifestPins>(const core::HomeLayout&)> load_manifest_pins;
  std::function<Result<std::vector<std::string>>()> list_agent_ids;
  std::function<Result<std::optional<std::vector<McpRegistryRow>>>(std::string_view agent_id)>
      list_mcp_registry;  // nullopt when the agent's database file does not exist

  // Shutdown. Removes the session file while it holds this run's token, then stops the bridge.
  std::function<void()> stop_ui_bridge_server;
  std::function<void()> wait_telemetry_task;
  std::function<void()> shutdown_https_mcp_server;
  std::function<Status()> checkpoint_all_dbs;
};

}  // namespace zorv::desktop
