#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/home_layout.hpp"
#include "diagnostics/services.hpp"
#include "error/core_error.hpp"
#include "federation/retrieval/handoff.hpp"
#include "handler/records/mcp_mode.hpp"
#include "handler/retrieval_service.hpp"
#include "launcher/launcher.hpp"
#include "learning/outward.hpp"
#include "mcp/input_rounds.hpp"
#include "mcp/skill_catalog.hpp"
#include "mcp_pool/mcp_client_pool.hpp"
#include "models/live_model_config.hpp"
#include "storage/db_router.hpp"
#include "telemetry/telemetry_event.hpp"
#include "util/time.hpp"

namespace zorv::handler {

// The process-wide service state behind every MCP tool: built once, shared by every
// session's handler. Apart from what the services guard themselves, it is read-only.
struct ZorvAppState {
  core::HomeLayout home{std::filesystem::path()};
  // The shared, agent and isolated-project databases, each opened once for the process.
  std::shared_ptr<storage::DbRouter> db;
  // The model configuration in force, changed through the switches of the models module; the
  // light mode for a state built without one.
  std::shared_ptr<models::ModelConfigLock> model_config =
      std::make_shared<models::ModelConfigLock>();
  std::optional<std::filesystem::path> default_project_root;
  // The skills of `<home>/skills`, served as MCP resources; it guards and refreshes itself.
  std::shared_ptr<skills_engine::SkillCatalog> skill_catalog;
  // Context retrieval; a tool whose service is absent is not offered.
  std::shared_ptr<RetrievalService> retrieval;
  // The downstream MCP clients of `mcp_batch` and the documentation lookups, for the process.
  std::shared_ptr<mcp_pool::McpClientPool> mcp_pool;
  std::string transport = "https";
  std::optional<std::filesystem::path> ui_bridge_session_override;
  records::McpMode mcp_mode = records::McpMode::full;
  // Seals the states of the calls that ask a stateless request's client for input; absent,
  // those calls take the way they take for a client that cannot be asked.
  std::shared_ptr<const mcp::RequestStateSeal> request_state_seal;

  // Core services the tools call; `build_app_state` sets the real ones, tests may replace
  // them. Absent, telemetry is not recorded; a failure to record never fails a call.
  std::function<void(const telemetry::TelemetryEvent&, const std::optional<std::filesystem::path>&)>
      record_telemetry;
  // Text from agents that is written into shared files is passed through this sanitizer.
  std::function<std::string(std::string_view)> sanitize_untrusted_text;
  // Marks agent activity for the sleep policy.
  std::function<void()> record_activity;
  // Starts (or, inside the desktop program, reports) the desktop behind a session file; the
  // window tools never start a desktop any other way. Absent: the library's launcher.
  std::function<ui_bridge::DesktopLaunchResult(const std::filesystem::path& session_path,
                                               std::uint64_t wait_ms, bool visible)>
      launch_desktop;
  // Chat import and the memory repository's git operations, as the learning tools call them.
  learning::OutwardServices learning_outward = learning::default_outward_services();
  // The UI bridge client, reranker and harness audit the self-diagnosis checks call.
  diagnostics::DiagnosticsServices diagnostics;
};

// Assembles the state for a home directory: the database router with the shared and
// built-in agent databases open (none of them for an isolated default project), the skills
// folder and its catalog, and the core services. The desktop program passes no project root.
Result<std::shared_ptr<ZorvAppState>> build_app_state(
    std::filesystem::path home, std::optional<std::filesystem::path> default_project_root);

// The home's request-state secret, created (random, 0600, written atomically) on first use;
// processes on the same home create it once between them and then share it.
Result<std::string> load_or_create_request_state_secret(const core::HomeLayout& home);

// The handoff capsule's retrieval (the stored model configuration) and sanitizer, from the
// state's services.
federation::HandoffServices handoff_services(const ZorvAppState& state);

// Records a successful call through the state's telemetry hook, when it has one; a failure to
// record never fails the call.
void record_call_telemetry(const ZorvAppState& state, const telemetry::TelemetryEvent& event,
                           const std::optional<std::filesystem::path>& project_root);

// The project root of a call: the argument as received when it holds a character besides
// white space, else the state's default root.
std::optional<std::filesystem::path> resolve_project_root(
    const ZorvAppState& state, const std::optional<std::string>& project_root);
std::optional<std::filesystem::path> resolve_project_root(
    const ZorvAppState& state, const std::optional<std::filesystem::path>& project_root);

}  // namespace zorv::handler
