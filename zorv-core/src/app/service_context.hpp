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

// Whether the stores must open for the context to be built. A program that only looks at a
// home (the doctor) takes it as it is: a store that does not open (a full disk, a read-only
// home) is left for its first use to try again and report.
enum class StoreOpening : std::uint8_t { required, when_possible };

class ServiceContext;

// Assembles the context for a home directory: the database router with the shared and
// built-in agent databases open (none of them for an isolated default project), the skills
// folder and its catalog, and the core services. The desktop program passes no project root.
Result<std::shared_ptr<ServiceContext>> build_service_context(
    std::filesystem::path home, std::optional<std::filesystem::path> default_project_root,
    StoreOpening opening = StoreOpening::required);

// The process-wide services both fronts share, the MCP tools and the window commands: built
// once for a home, and only complete: every service and hook is set when it is built and stays
// so (the members are const), so no caller tests one for absence. A variant with one service
// replaced (a call's own project root, a test's stand-in) is a new context, made by `with_*`.
class ServiceContext {
 public:
  using RecordTelemetry = std::function<void(const telemetry::TelemetryEvent&,
                                             const std::optional<std::filesystem::path>&)>;
  using SanitizeText = std::function<std::string(std::string_view)>;
  using RecordActivity = std::function<void()>;

  ServiceContext(const ServiceContext&) = default;
  ServiceContext& operator=(const ServiceContext&) = delete;

  const core::HomeLayout home;
  // The shared, agent and isolated-project databases, each opened once for the process.
  const std::shared_ptr<storage::DbRouter> db;
  // The model configuration in force, changed through the switches of the models module.
  const std::shared_ptr<models::ModelConfigLock> model_config;
  const std::optional<std::filesystem::path> default_project_root;
  // The skills of `<home>/skills`; it guards and refreshes itself.
  const std::shared_ptr<skills_engine::SkillCatalog> skill_catalog;
  const std::shared_ptr<retrieval::RetrievalService> retrieval;
  // Records a call's telemetry event; a failure to record never fails a call.
  const RecordTelemetry record_telemetry;
  // Text from agents that is written into shared files is passed through this sanitizer.
  const SanitizeText sanitize_untrusted_text;
  // Marks agent activity for the sleep policy.
  const RecordActivity record_activity;
  // Chat import and the memory repository's git operations, as the learning calls use them.
  const learning::OutwardServices learning_outward;

  // This context with one part replaced; a service handed in must exist (a null pointer or an
  // empty hook throws std::invalid_argument, the same rule the builder keeps).
  [[nodiscard]] std::shared_ptr<ServiceContext> with_default_project_root(
      std::optional<std::filesystem::path> root) const;
  [[nodiscard]] std::shared_ptr<ServiceContext> with_retrieval(
      std::shared_ptr<retrieval::RetrievalService> retrieval) const;
  [[nodiscard]] std::shared_ptr<ServiceContext> with_record_telemetry(RecordTelemetry hook) const;
  [[nodiscard]] std::shared_ptr<ServiceContext> with_sanitizer(SanitizeText hook) const;
  [[nodiscard]] std::shared_ptr<ServiceContext> with_record_activity(RecordActivity hook) const;
  [[nodiscard]] std::shared_ptr<ServiceContext> with_learning_outward(
      learning::OutwardServices services) const;

 private:
  struct Parts;
  explicit ServiceContext(Parts parts);
  [[nodiscard]] Parts parts() const;
  static std::shared_ptr<ServiceContext> assemble(Parts parts);
  // This context with the part at `part` replaced by `value`: every `with_*`.
  template <class T>
  [[nodiscard]] std::shared_ptr<ServiceContext> with_part(T Parts::*part, T value) const;

  friend Result<std::shared_ptr<ServiceContext>> build_service_context(
      std::filesystem::path home, std::optional<std::filesystem::path> default_project_root,
      StoreOpening opening);
};

// The handoff capsule's retrieval (the stored model configuration) and sanitizer, from the
// context's services.
retrieval::HandoffServices handoff_services(const ServiceContext& context);

// Records a successful call through the context's telemetry hook; a failure to record never
// fails the call.
void record_call_telemetry(const ServiceContext& context, const telemetry::TelemetryEvent& event,
                           const std::optional<std::filesystem::path>& project_root);

// The project root of a call: the argument as received when it holds a character besides
// white space, else the context's default root.
std::optional<std::filesystem::path> resolve_project_root(
    const ServiceContext& context, const std::optional<std::string>& project_root);
std::optional<std::filesystem::path> resolve_project_root(
    const ServiceContext& context, const std::optional<std::filesystem::path>& project_root);

}  // namespace zorv::app
