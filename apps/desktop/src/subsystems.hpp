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
#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "https/https_server.hpp"
#include "mcp_servers/manifest_pins.hpp"
#include "models/model_config.hpp"
#include "policy/power_policy.hpp"
#include "server/bridge_server.hpp"
#include "storage/agent_db.hpp"
#include "storage/schema.hpp"
#include "storage/shared_db.hpp"
#include "ui_prefs/ui_prefs.hpp"
#include "util/json.hpp"

namespace zorv::desktop {

class AsyncRuntime;

// The power and sleep policy's own records: its verdict for one tick and the energy figures.
using SleepStage = policy::SleepStage;
using SleepStatus = policy::SleepStatus;
using PowerStatus = policy::PowerStatus;
// The `zorv://sleep-state` payload: the whole record, fields in their fixed order.
json::Value to_json(const SleepStatus& status);

using https::HttpsServerStatus;
using storage::DbHealth;

// The external tools' pins by server name, as the pins file holds them.
using ManifestPins = std::map<std::string, mcp_servers::ManifestPinEntry, std::less<>>;

struct VramSummary {
  json::Value gpu;  // the VramStatus record
  std::string active_model_name;
};

// The ports of the desktop shell: what its start-up, its scheduled duties, the tray, its
// shutdown and the health check call in the subsystems around it, one group per subsystem.
// `wire_home_subsystems` and `wire_core_subsystems` (core_wiring.hpp) put the real operations in
// them, the latter over the core handle; tests replace a single entry or a whole group with
// fakes. The window commands do not use them: they reach the core through `DesktopState::core`.

// The preferences file: the load publishes the runtime budget derived from the record.
struct PrefsPorts {
  std::function<Result<ui_prefs::UiPrefs>(const core::HomeLayout&, const compute::MachineProfile&)>
      init;
  std::function<Result<ui_prefs::UiPrefs>(const core::HomeLayout&)> load;
  // Whether the home holds a record yet: false before the first run's init.
  std::function<bool(const core::HomeLayout&)> stored;
};

// The external tools' manifest pins.
struct ManifestPorts {
  // Start-up's read, which creates the file on a first run; a failure only goes to the log.
  std::function<void(const core::HomeLayout&)> load_at_start;
  std::function<Result<ManifestPins>(const core::HomeLayout&)> load;
};

// The machine probe, the model configuration, the active-model status and idle unloading.
struct ModelPorts {
  std::function<compute::MachineProfile(const core::HomeLayout&)> machine_profile;
  // Start-up's step: its result is dropped.
  std::function<void(const core::HomeLayout&, const compute::MachineProfile&)> load_or_init_config;
  // The model configuration in force (the service context's); wired with the core.
  std::function<models::ModelConfig()> read_config;
  std::function<void(std::uint64_t idle_secs, bool force)> unload_idle;
  std::function<void(std::string_view stage)> record_sleep_stage;
  std::function<VramSummary()> probe_vram;
};

// The power and sleep policy under the scheduler's preferences. The window's visibility, the
// UI activity clock and manual sleep have one road, the core handle's helpers
// (core_wiring.hpp), which the shell and the commands both call.
struct PowerPorts {
  std::function<PowerStatus(const ui_prefs::UiPrefs&)> status;
  std::function<Result<SleepStatus>(std::uint64_t idle_secs, std::uint64_t deep_secs,
                                    bool pause_on_battery, bool probe_gpu)>
      evaluate_sleep_state;
};

// Reads and passes over the databases of the service context.
struct StoragePorts {
  std::function<Result<DbHealth>()> db_health;
  std::function<Result<std::vector<std::string>>()> list_agent_ids;
  std::function<Result<std::optional<std::vector<storage::AgentMcpRegistryEntry>>>(
      std::string_view agent_id)>
      list_mcp_registry;  // nullopt when the agent's database file does not exist
  // The idle maintenance pass, with the project catalog's de-duplication.
  std::function<Status()> run_idle_maintenance;
  std::function<Status()> checkpoint_all;
};

// Memory indexing and vectors, for the built-in agent.
struct IndexingPorts {
  // The home memory into the built-in agent's database.
  std::function<Status(const core::HomeLayout&)> reindex_memory_files;
  // Embeds the chunks without a current vector with `config`, batch size and pause from the
  // energy profile of the stored preferences; every report goes to `progress` as its JSON.
  std::function<Status(const models::ModelConfig& config, CancelToken,
                       const std::function<void(json::Value)>& progress)>
      run_vector_backfill;
};

// The import of the agents' chats into the shared database.
struct ChatPorts {
  std::function<void(std::optional<std::chrono::milliseconds> budget)> sync;
};

// Learning from sessions.
struct LearningPorts {
  std::function<void()> run_auto_evolution;
};

// A commit with `message` and a push of a git repository.
using GitPush = std::function<Status(std::string_view message)>;

// The memory repository of the home.
struct MemoryRepoPorts {
  GitPush push;
};

// The linked skills repository.
struct SkillsPorts {
  GitPush push_repo;
};

// The in-process HTTPS MCP server.
struct HttpsPorts {
  std::function<Status(const core::HomeLayout&, AsyncRuntime&)> start;
  std::function<HttpsServerStatus()> status;
  // Closes every downstream MCP session of the MCP side it serves and stops its server's
  // process group; calls still waiting on a downstream server fail at once.
  std::function<void()> close_downstream;
  std::function<void()> shutdown;
};

// The telemetry bridge, the agent registry and the emitter of snapshots to the page.
struct TelemetryPorts {
  std::function<void(const core::HomeLayout&)> prepare_agent_registry;
  // Starts the task that pushes telemetry snapshots to the page through `emit` until
  // `stop_emitter` stops it.
  std::function<void(const core::HomeLayout&, CancelToken,
                     std::function<ui_prefs::UiPrefs()> read_prefs,
                     std::function<void(std::string_view event, const json::Value& payload)> emit)>
      start_emitter;
  std::function<void()> stop_emitter;
};

// The loopback UI bridge server.
struct UiBridgePorts {
  // Starts the server, which hands each command to `executor` and reads the window's own flags
  // through `window_reader`.
  std::function<Status(const core::HomeLayout&, ui_bridge::UiCommandExecutor executor,
                       ui_bridge::UiWindowReader window_reader)>
      start;
  // Removes the session file while it holds this run's token, then stops the server.
  std::function<void()> stop;
};

struct Subsystems {
  PrefsPorts prefs;
  ManifestPorts manifests;
  ModelPorts models;
  PowerPorts power;
  StoragePorts storage;
  IndexingPorts indexing;
  ChatPorts chats;
  LearningPorts learning;
  MemoryRepoPorts memory_repo;
  SkillsPorts skills;
  HttpsPorts https;
  TelemetryPorts telemetry;
  UiBridgePorts ui_bridge;
};

}  // namespace zorv::desktop
