#include "core_wiring.hpp"

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include "backfill/vector_backfill.hpp"
#include "client/bridge_client.hpp"
#include "compute/gpu_probe.hpp"
#include "compute/runtime_budget.hpp"
#include "core/activity.hpp"
#include "core/ids.hpp"
#include "git_memory/sync.hpp"
#include "harnesses/custom_agents.hpp"
#include "importers/chat_sync.hpp"
#include "launcher/launcher.hpp"
#include "learning/evolver.hpp"
#include "learning/indexer_services.hpp"
#include "mcp_log/mcp_log.hpp"
#include "mcp_servers/manifest_pins.hpp"
#include "models/model_config.hpp"
#include "models/runtime_state/active_model_status.hpp"
#include "models/runtime_state/model_switch.hpp"
#include "platform/shared_library.hpp"
#include "policy/power_policy.hpp"
#include "projects/catalog.hpp"
#include "skills_engine/external_bridge.hpp"
#include "skills_engine/repo.hpp"
#include "skills_engine/sync.hpp"
#include "storage/agent_db.hpp"
#include "storage/indexing/indexer.hpp"
#include "storage/maintenance.hpp"
#include "storage/schema.hpp"
#include "storage/shared_db.hpp"
#include "telemetry/registry_refresh.hpp"
#include "ui_prefs/persistence.hpp"
#include "util/time.hpp"
#include "window_visibility.hpp"

namespace zorv::desktop {

namespace {

namespace fs = std::filesystem;

// The HTTPS server's periodic duty: a budgeted chat sync every minute, except in deep sleep
// (idle 300 s, deep 1200 s, battery saver counted, no GPU probe).
constexpr std::chrono::seconds kHttpsTickPeriod{60};
constexpr std::chrono::milliseconds kHttpsTickChatBudget{2000};
constexpr std::uint64_t kHttpsTickIdleSecs = 300;
constexpr std::uint64_t kHttpsTickDeepSecs = 1200;

Status as_status(const auto& result) {
  if (!result) return fail(result.error());
  return {};
}

// The load publishes the runtime budget derived from the preferences.
PrefsPorts wire_prefs() {
  PrefsPorts p;
  p.init = [](const core::HomeLayout& home, const compute::MachineProfile& profile) {
    return ui_prefs::init_ui_prefs(home, profile);
  };
  p.load = [](const core::HomeLayout& home) { return ui_prefs::load_ui_prefs(home); };
  p.stored = [](const core::HomeLayout& home) { return ui_prefs::has_stored_ui_prefs(home); };
  return p;
}

ManifestPorts wire_manifests() {
  ManifestPorts p;
  // Start-up creates the pins file with its built-in entry on a first run; a file that does
  // not read is reported by the health check, not here.
  p.load_at_start = [](const core::HomeLayout& home) {
    if (auto pins = mcp_servers::load_manifest_pins(home); !pins) {
      spdlog::warn("manifest pins: {}", pins.error().message());
    }
  };
  p.load = [](const core::HomeLayout& home) -> Result<ManifestPins> {
    auto file = mcp_servers::load_manifest_pins(home);
    if (!file) return fail(file.error());
    return std::move(file->pins);
  };
  return p;
}

ModelPorts wire_models() {
  ModelPorts p;
  // The probe writes machine_profile.json; when that fails the machine is probed again
  // without writing.
  p.machine_profile = [](const core::HomeLayout& home) {
    auto profile = compute::refresh_machine_profile(home);
    return profile ? std::move(*profile) : compute::probe_machine_profile(home);
  };
  p.load_or_init_config = [](const core::HomeLayout& home, const compute::MachineProfile& profile) {
    (void)models::load_or_init_model_config(home, profile);
  };
  p.unload_idle = [](std::uint64_t idle_secs, bool force) {
    (void)models::unload_idle_models(idle_secs, force);
  };
  p.record_sleep_stage = [](std::string_view stage) {
    models::record_sleep_stage(std::string(stage));
  };
  p.probe_vram = [] {
    return VramSummary{compute::vram_status_to_json(policy::probe_vram_status()),
                       models::active_model_status().model_name};
  };
  return p;
}

// The power and sleep policy over the handles' window cell.
PowerPorts wire_power(std::shared_ptr<CoreHandles> handles) {
  PowerPorts p;
  p.status = [](const ui_prefs::UiPrefs& prefs) { return power_status_under(prefs); };
  p.evaluate_sleep_state = [handles](std::uint64_t idle, std::uint64_t deep, bool battery_saver,
                                     bool probe_gpu) -> Result<SleepStatus> {
    return evaluate_sleep(*handles, idle, deep, battery_saver, probe_gpu);
  };
  return p;
}

// The storage reads of the health check, the idle maintenance (with the project catalog's
// de-duplication) and the shutdown's checkpoint.
StoragePorts wire_storage(std::shared_ptr<CoreHandles> handles) {
  StoragePorts p;
  p.db_health = [handles]() -> Result<DbHealth> {
    const auto& router = handles->context->db;
    auto shared = router->get_shared_store();
    if (!shared) return fail(shared.error());
    return storage::run_read_query(
        *(*shared)->store, [](storage::Connection& conn) { return storage::db_health(conn); });
  };
  p.list_agent_ids = [handles]() -> Result<std::vector<std::string>> {
    const auto& router = handles->context->db;
    return router->list_agent_ids();
  };
  p.list_mcp_registry = [handles](std::string_view agent_id)
      -> Result<std::optional<std::vector<storage::AgentMcpRegistryEntry>>> {
    const auto& router = handles->context->db;
    auto path = router->home().agent_db_path(agent_id);
    if (!path) return fail(path.error());
    std::error_code ec;
    if (!fs::exists(fs::status(*path, ec))) {
      return std::optional<std::vector<storage::AgentMcpRegistryEntry>>{};
    }
    auto db = router->get_agent_store(agent_id);
    if (!db) return fail(db.error());
    auto rows = storage::list_mcp_registry(*(*db)->store);
    if (!rows) return fail(rows.error());
    return std::optional(std::move(*rows));
  };
  p.run_idle_maintenance = [handles]() -> Status {
    const auto& router = handles->context->db;
    storage::IdleMaintenanceHooks hooks;
    hooks.deduplicate_projects = [](const core::HomeLayout& home) {
      return projects::deduplicate_projects(home);
    };
    hooks.append_mcp_log = [](const core::HomeLayout& home, std::string_view level,
                              std::string_view component, std::string_view tool,
                              std::string_view message, const nlohmann::ordered_json& detail) {
      auto parsed = mcp_log::parse_mcp_log_level(level);
      return mcp_log::append_mcp_log(home, parsed ? *parsed : mcp_log::McpLogLevel::Info,
                                     std::string(component), std::string(tool),
                                     std::string(message), nlohmann::json(detail));
    };
    return as_status(storage::run_idle_db_maintenance(router->home(), *router, hooks));
  };
  p.checkpoint_all = [handles]() -> Status {
    const auto& router = handles->context->db;
    return storage::checkpoint_all_dbs(*router);
  };
  return p;
}

IndexingPorts wire_indexing(std::shared_ptr<CoreHandles> handles) {
  IndexingPorts p;
  p.reindex_memory_files = [handles](const core::HomeLayout& home) -> Status {
    const auto& router = handles->context->db;
    return as_status(
        storage::reindex_memory_files(home, *router, core::kBuiltInAgentId, std::nullopt,
                                      /*full_rebuild=*/false, learning::memory_indexer_services()));
  };
  p.run_vector_backfill = [handles](const models::ModelConfig& config, CancelToken token,
                                    const std::function<void(json::Value)>& progress) -> Status {
    const auto& router = handles->context->db;
    return as_status(backfill::run_vector_backfill(
        *router, config, policy::saved_power_status(router->home()), core::kBuiltInAgentId,
        token.stop_token(), [&progress](const backfill::VectorBackfillReport& r) {
          if (progress) progress(backfill::vector_backfill_report_json(r));
        }));
  };
  return p;
}

// The chat import into the shared database; the scheduler, the tray, the HTTPS server's
// tick and memory evolution call it. Its report only goes to the log.
ChatPorts wire_chats(std::shared_ptr<CoreHandles> handles) {
  ChatPorts p;
  p.sync = [handles](std::optional<std::chrono::milliseconds> budget) {
    const auto& router = handles->context->db;
    std::optional<std::uint64_t> budget_ms;
    if (budget) budget_ms = static_cast<std::uint64_t>(budget->count());
    auto report = importers::sync_agent_chats(router->home(), *router, budget_ms);
    if (!report) {
      spdlog::warn("chat sync failed: {}", report.error().message());
    } else if (report->turns_ingested > 0) {
      spdlog::info("chat sync: {}", importers::chat_sync_report_to_json(*report));
    }
  };
  return p;
}

// The scheduler's auto-evolution pass: the built-in agent, no project root, no git step.
LearningPorts wire_learning(std::shared_ptr<CoreHandles> handles) {
  LearningPorts p;
  p.run_auto_evolution = [handles] {
    const auto& state = handles->context;
    auto report =
        learning::run_auto_evolution(state->home, *state->db, std::nullopt, core::kBuiltInAgentId,
                                     false, state->learning_outward);
    if (!report) spdlog::debug("auto-evolution pass failed: {}", report.error().message());
  };
  return p;
}

// The scheduled push of the linked skills repository (never the home folder itself).
SkillsPorts wire_skills() {
  SkillsPorts p;
  p.push_repo = [](std::string_view message) -> Status {
    return as_status(skills_engine::push_skills_repo(std::string(message)));
  };
  return p;
}

// The server's minute tick runs `chats` unless `power` finds the machine in deep sleep.
HttpsPorts wire_https(std::shared_ptr<CoreHandles> handles, const ChatPorts& chats,
                      const PowerPorts& power) {
  HttpsPorts p;
  p.start = [handles, sync = chats.sync, evaluate = power.evaluate_sleep_state](
                const core::HomeLayout& home, AsyncRuntime&) -> Status {
    // A missing network.json gives the defaults; one that cannot be used is kept aside and
    // leaves the server on 127.0.0.1.
    auto started = https::HttpsServerControl::start(
        home, https::load_network_config_at_start(home),
        [mcp = handles->mcp](const https::McpServiceSettings& settings) {
          return mcp->https_service(settings);
        });
    if (!started) return fail(started.error());
    handles->https_server = std::move(*started);
    if (!handles->https_tick) {
      handles->https_tick = std::make_unique<PeriodicTask>(kHttpsTickPeriod, [sync, evaluate] {
        auto status = evaluate(kHttpsTickIdleSecs, kHttpsTickDeepSecs, true, false);
        if (status && status->stage == SleepStage::DeepSleep) return;
        sync(kHttpsTickChatBudget);
      });
    }
    // scripts/run.sh shows this line to the user who starts the program from a terminal. The
    // address form first: the certificate names the address, and it needs no name lookup.
    const auto status = handles->https_server->status();
    const auto ip = https::IpAddress::parse(status.bind_ip);
    spdlog::info("MCP endpoint https://{}:{}/mcp (bearer token in {}; by name {})",
                 ip ? ip->url_host() : status.bind_ip, status.port, home.auth_token_path().string(),
                 status.mcp_url);
    return {};
  };
  p.status = [handles] {
    if (!handles->https_server) return HttpsServerStatus{};
    return handles->https_server->status();
  };
  p.close_downstream = [handles] { handles->mcp->downstream().close(); };
  p.shutdown = [handles] {
    if (handles->https_tick) handles->https_tick->stop();
    if (handles->https_server) handles->https_server->shutdown();
  };
  return p;
}

}  // namespace

namespace {

TelemetryPorts wire_telemetry(std::shared_ptr<CoreHandles> handles) {
  TelemetryPorts p;
  p.prepare_agent_registry = [handles](const core::HomeLayout& home) {
    (void)telemetry::replay_telemetry_log(home.root(), *handles->telemetry_bridge);
    telemetry::refresh_agent_registry(home.root(), *handles->telemetry_bridge,
                                      agent_registry_sources(handles));
  };
  p.start_emitter = [handles](const core::HomeLayout& home, CancelToken,
                              std::function<ui_prefs::UiPrefs()> read_prefs,
                              std::function<void(std::string_view, const json::Value&)> emit) {
    telemetry::TelemetryEmitterConfig config;
    config.home = home.root();
    config.bridge = handles->telemetry_bridge;
    config.read_prefs = [read_prefs = std::move(read_prefs)] {
      const ui_prefs::UiPrefs prefs = read_prefs();
      return telemetry::EmitterPrefs{prefs.active_pulse_ms, prefs.online_timeout_secs};
    };
    config.emit_snapshot = [emit = std::move(emit)](const telemetry::TelemetrySnapshot& snap) {
      emit("zorv://telemetry-snapshot", telemetry::telemetry_snapshot_to_json(snap));
    };
    auto emitter = std::make_unique<telemetry::TelemetryEmitter>(std::move(config));
    emitter->start();
    std::lock_guard lock(handles->telemetry_task_mutex);
    handles->telemetry_task = std::move(emitter);
  };
  p.stop_emitter = [handles] {
    std::unique_ptr<telemetry::TelemetryEmitter> task;
    {
      std::lock_guard lock(handles->telemetry_task_mutex);
      task.swap(handles->telemetry_task);
    }
    if (task) task->stop();
  };
  return p;
}

UiBridgePorts wire_ui_bridge(std::shared_ptr<CoreHandles> handles) {
  UiBridgePorts p;
  p.start = [handles](const core::HomeLayout& home, ui_bridge::UiCommandExecutor executor,
                      ui_bridge::UiWindowReader window_reader) -> Status {
    auto started = ui_bridge::start_ui_bridge_server(home.root(), std::move(executor),
                                                     std::move(window_reader));
    if (!started) return fail(started.error());
    spdlog::info("UI bridge listening on 127.0.0.1:{} (session {})", (*started)->port(),
                 (*started)->session_path().string());
    std::lock_guard lock(handles->ui_bridge_mutex);
    handles->ui_bridge = std::move(*started);
    return {};
  };
  p.stop = [handles] {
    std::unique_ptr<ui_bridge::UiBridgeServerHandle> bridge;
    {
      std::lock_guard lock(handles->ui_bridge_mutex);
      bridge = std::move(handles->ui_bridge);
    }
    if (!bridge) return;
    // The file goes first, so that no client reaches a bridge that is about to stop.
    ui_bridge::remove_session_file_if_owned(bridge->session_path(), bridge->token());
    bridge.reset();
  };
  return p;
}

}  // namespace

void wire_home_subsystems(Subsystems& s, const core::HomeLayout& home) {
  s.prefs = wire_prefs();
  s.manifests = wire_manifests();
  s.models = wire_models();
  s.skills = wire_skills();
  s.memory_repo.push = [home](std::string_view message) -> Status {
    return as_status(git_memory::push_memory_remote(home, std::string(message)));
  };
}

void wire_core_subsystems(Subsystems& s, std::shared_ptr<CoreHandles> handles) {
  // The configuration in force is the service context's.
  s.models.read_config = [handles] { return handles->context->model_config->read(); };
  s.power = wire_power(handles);
  s.storage = wire_storage(handles);
  s.indexing = wire_indexing(handles);
  s.chats = wire_chats(handles);
  s.learning = wire_learning(handles);
  s.https = wire_https(handles, s.chats, s.power);
  s.telemetry = wire_telemetry(handles);
  s.ui_bridge = wire_ui_bridge(handles);
}

}  // namespace zorv::desktop
