#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "learning/outward.hpp"
#include "models/live_model_config.hpp"
#include "retrieval/handoff.hpp"
#include "retrieval/retrieval_service.hpp"
#include "skills_engine/skill_catalog.hpp"
#include "storage/db_router.hpp"
#include "telemetry/telemetry_event.hpp"

namespace zorv::app {

// The process-wide services both fronts share, the MCP tools and the window commands: built
// once for a home. Apart from what the services guard themselves, it is read-only.
struct ServiceContext {
  core::HomeLayout home{std::filesystem::path()};
  // The shared, agent and isolated-project databases, each opened once for the process.
  std::shared_ptr<storage::DbRouter> db;
  // The model configuration in force, changed through the switches of the models module; the
  // light mode for a context built without one.
  std::shared_ptr<models::ModelConfigLock> model_config =
      std::make_shared<models::ModelConfigLock>();
  std::optional<std::filesystem::path> default_project_root;
  // The skills of `<home>/skills`; it guards and refreshes itself.
  std::shared_ptr<skills_engine::SkillCatalog> skill_catalog;
  // Context retrieval; a tool whose service is absent is not offered.
  std::shared_ptr<retrieval::RetrievalService> retrieval;

  // `build_service_context` sets the real services, tests may replace them. Absent, telemetry
  // is not recorded; a failure to record never fails a call.
  std::function<void(const telemetry::TelemetryEvent&, const std::optional<std::filesystem::path>&)>
      record_telemetry;
  // Text from agents that is written into shared files is passed through this sanitizer.
  std::function<std::string(std::string_view)> sanitize_untrusted_text;
  // Marks agent activity for the sleep policy.
  std::function<void()> record_activity;
  // Chat import and the memory repository's git operations, as the learning calls use them.
  learning::OutwardServices learning_outward = learning::default_outward_services();
};

// Whether the stores must open for the context to be built. A program that only looks at a
// home (the doctor) takes it as it is: a store that does not open (a full disk, a read-only
// home) is left for its first use to try again and report.
enum class StoreOpening : std::uint8_t { required, when_possible };

// Assembles the context for a home directory: the database router with the shared and
// built-in agent databases open (none of them for an isolated default project), the skills
// folder and its catalog, and the core services. The desktop program passes no project root.
Result<std::shared_ptr<ServiceContext>> build_service_context(
    std::filesystem::path home, std::optional<std::filesystem::path> default_project_root,
    StoreOpening opening = StoreOpening::required);

// The handoff capsule's retrieval (the stored model configuration) and sanitizer, from the
// context's services.
retrieval::HandoffServices handoff_services(const ServiceContext& context);

// Records a successful call through the context's telemetry hook, when it has one; a failure
// to record never fails the call.
void record_call_telemetry(const ServiceContext& context, const telemetry::TelemetryEvent& event,
                           const std::optional<std::filesystem::path>& project_root);

// The project root of a call: the argument as received when it holds a character besides
// white space, else the context's default root.
std::optional<std::filesystem::path> resolve_project_root(
    const ServiceContext& context, const std::optional<std::string>& project_root);
std::optional<std::filesystem::path> resolve_project_root(
    const ServiceContext& context, const std::optional<std::filesystem::path>& project_root);

}  // namespace zorv::app
