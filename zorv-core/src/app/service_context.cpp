/*
 * Builds the set of services that calls share, and derives variants of it. The builder fills a
 * mutable set of parts step by step, then moves it into a context whose constructor refuses a
 * missing service or hook. A variant copies the parts of an existing context, swaps one and passes
 * through the same constructor, so the two keep pointing at the same databases, catalog and model
 * configuration. The free functions at the end work on behalf of single calls and only read the
 * context.
 */
#include "app/service_context.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <stdexcept>

#include "core/activity.hpp"
#include "core/settings_files.hpp"
#include "importers/chat_sync.hpp"
#include "learning/learning_service.hpp"
#include "redact/sanitize.hpp"
#include "retrieval/core_retrieval_service.hpp"
#include "skills_engine/retrieval_skills.hpp"
#include "util/files.hpp"
#include "util/unicode_space.hpp"

namespace zorv::app {

// Mutable counterpart of the context's const members. `parts()` fills it by position, so the field
// order here and the list there must change together. The initial empty path lets the builder
// start from a default-constructed value.
struct ServiceContext::Parts {
  core::HomeLayout home{std::filesystem::path()};
  std::shared_ptr<storage::DbRouter> db;
  std::shared_ptr<models::ModelConfigLock> model_config;
  std::optional<std::filesystem::path> default_project_root;
  std::shared_ptr<skills_engine::SkillCatalog> skill_catalog;
  std::shared_ptr<retrieval::RetrievalService> retrieval;
  RecordTelemetry record_telemetry;
  SanitizeText sanitize_untrusted_text;
  RecordActivity record_activity;
  learning::OutwardServices learning_outward;
};

namespace {

// Serves shared pointers and std::function hooks alike, since both test false when empty. `name`
// completes the message, as in "a service context needs its sanitizer".
template <typename T>
T present(T part, const char* name) {
  if (!part) throw std::invalid_argument(fmt::format("a service context needs its {}", name));
  return part;
}

}  // namespace

// The project root goes in unchecked because a context without one is valid;
// `resolve_project_root` then has no default to give.
ServiceContext::ServiceContext(Parts parts)
    : home(std::move(parts.home)),
      db(present(std::move(parts.db), "database router")),
      model_config(present(std::move(parts.model_config), "model configuration")),
      default_project_root(std::move(parts.default_project_root)),
      skill_catalog(present(std::move(parts.skill_catalog), "skill catalog")),
      retrieval(present(std::move(parts.retrieval), "retrieval service")),
      record_telemetry(present(std::move(parts.record_telemetry), "telemetry hook")),
      sanitize_untrusted_text(present(std::move(parts.sanitize_untrusted_text), "sanitizer")),
      record_activity(present(std::move(parts.record_activity), "activity hook")),
      learning_outward(std::move(parts.learning_outward)) {}

ServiceContext::Parts ServiceContext::parts() const {
  return Parts{home,
               db,
               model_config,
               default_project_root,
               skill_catalog,
               retrieval,
               record_telemetry,
               sanitize_untrusted_text,
               record_activity,
               learning_outward};
}

std::shared_ptr<ServiceContext> ServiceContext::assemble(Parts parts) {
  // The constructor is private, which std::make_shared could not reach, hence the plain `new`.
  return std::shared_ptr<ServiceContext>(new ServiceContext(std::move(parts)));
}

// Copies the parts, overwrites the member that `part` selects and builds a new context, leaving
// this one untouched. `T` is deduced from both arguments, so the value must have exactly the
// member's type.
template <class T>
std::shared_ptr<ServiceContext> ServiceContext::with_part(T Parts::*part, T value) const {
  auto p = parts();
  p.*part = std::move(value);
  return assemble(std::move(p));
}

std::shared_ptr<ServiceContext> ServiceContext::with_default_project_root(
    std::optional<std::filesystem::path> root) const {
  return with_part(&Parts::default_project_root, std::move(root));
}

std::shared_ptr<ServiceContext> ServiceContext::with_retrieval(
    std::shared_ptr<retrieval::RetrievalService> service) const {
  return with_part(&Parts::retrieval, std::move(service));
}

std::shared_ptr<ServiceContext> ServiceContext::with_record_telemetry(RecordTelemetry hook) const {
  return with_part(&Parts::record_telemetry, std::move(hook));
}

std::shared_ptr<ServiceContext> ServiceContext::with_sanitizer(SanitizeText hook) const {
  return with_part(&Parts::sanitize_untrusted_text, std::move(hook));
}

std::shared_ptr<ServiceContext> ServiceContext::with_record_activity(RecordActivity hook) const {
  return with_part(&Parts::record_activity, std::move(hook));
}

std::shared_ptr<ServiceContext> ServiceContext::with_learning_outward(
    learning::OutwardServices services) const {
  return with_part(&Parts::learning_outward, std::move(services));
}

Result<std::shared_ptr<ServiceContext>> build_service_context(
    std::filesystem::path home, std::optional<std::filesystem::path> default_project_root,
    StoreOpening opening) {
  ServiceContext::Parts parts;
  // Set first, because the model configuration, the router, the skills folder and the telemetry
  // hook are all made from it.
  parts.home = core::HomeLayout(std::move(home));
  // A model configuration that cannot be read never stops a server: it runs without models
  // (full-text search), and says which file and why.
  auto model_config = models::load_model_config(parts.home);
  if (!model_config) {
    (void)core::say_unreadable_settings_file(
        model_config.error().message(),
        fmt::format("{} (mode {})", models::kModelConfigDefaultsInstead,
                    models::mode_tag(models::ModelMode{})));
    model_config = models::ModelConfig{};
  }
  parts.model_config = std::make_shared<models::ModelConfigLock>(std::move(*model_config));
  parts.db = storage::new_db_router(parts.home);
  // An isolated project sees only its own database, opened on first use.
  const bool isolated = default_project_root && storage::is_isolated_project(*default_project_root);
  const bool required = opening == StoreOpening::required;
  if (!isolated) {
    if (auto opened = parts.db->open_builtin_agent_dbs(); !opened) {
      if (required) return fail(opened.error());
      spdlog::warn("The home's stores did not open: {}", opened.error().message());
    }
  }
  // With `when_possible`, a folder that cannot be made is passed over here, and loading the
  // catalog decides whether the build goes on.
  if (auto made = util::create_dirs(parts.home.skills_dir()); !made && required) {
    return fail(made.error());
  }
  auto catalog = skills_engine::load_skill_catalog(parts.home.skills_dir());
  // Fails the build under either opening, since the constructor accepts no context without a
  // catalog.
  if (!catalog) {
    return fail(CoreError::config("Failed to load SkillCatalog: " + catalog.error().text()));
  }
  parts.skill_catalog = std::move(*catalog);
  // Moved only now: the isolation test above still had to read it.
  parts.default_project_root = std::move(default_project_root);
  // Holds its own copy of the home, so the hook does not depend on the lifetime of `parts` or of a
  // context.
  parts.record_telemetry = [home = parts.home](const telemetry::TelemetryEvent& event,
                                               const std::optional<std::filesystem::path>& root) {
    (void)telemetry::record_telemetry_event(home, root, event);
  };
  parts.sanitize_untrusted_text = [](std::string_view text) {
    return redact::sanitize_untrusted_text(text);
  };
  parts.record_activity = [] { (void)core::record_activity(); };
  parts.learning_outward = learning::default_outward_services();
  auto services = retrieval::default_retrieval_services(
      skills_engine::make_retrieval_skills_service(), learning::make_learning_service());
  services.chat_import = importers::make_chat_import_service();
  // Retrieval receives the same router and configuration lock as the context, not second
  // instances, so both must be set before this point.
  parts.retrieval = std::make_shared<retrieval::CoreRetrievalService>(parts.db, parts.model_config,
                                                                      std::move(services));
  return ServiceContext::assemble(std::move(parts));
}

retrieval::HandoffServices handoff_services(const ServiceContext& context) {
  retrieval::HandoffServices services;
  // Capturing the shared pointer by value keeps the retrieval service alive even if the handoff
  // services outlive the context.
  services.retrieve = [retrieval = context.retrieval](const retrieval::CtxRetrieveRequest& r) {
    return retrieval->retrieve_context(r, retrieval::ModelConfigSource::stored);
  };
  services.sanitize_untrusted_text = context.sanitize_untrusted_text;
  return services;
}

void record_call_telemetry(const ServiceContext& context, const telemetry::TelemetryEvent& event,
                           const std::optional<std::filesystem::path>& project_root) {
  // The hook may be one supplied through `with_record_telemetry` and may throw anything, so every
  // exception is swallowed here.
  try {
    context.record_telemetry(event, project_root);
  } catch (...) {
    // Telemetry never fails a call.
  }
}

std::optional<std::filesystem::path> resolve_project_root(
    const ServiceContext& context, const std::optional<std::string>& project_root) {
  // Trimming serves only the test. "  " falls back to the default root, while " work" is returned
  // with its leading space.
  if (project_root && !util::trim_unicode_whitespace(*project_root).empty()) {
    return std::filesystem::path(*project_root);
  }
  return context.default_project_root;
}

std::optional<std::filesystem::path> resolve_project_root(
    const ServiceContext& context, const std::optional<std::filesystem::path>& project_root) {
  // Going through the string form gives paths the same rule: an empty or blank path counts as no
  // argument.
  return resolve_project_root(
      context, project_root ? std::optional(project_root->native()) : std::optional<std::string>());
}

}  // namespace zorv::app
