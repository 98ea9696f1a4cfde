#include "app/service_context.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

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

Result<std::shared_ptr<ServiceContext>> build_service_context(
    std::filesystem::path home, std::optional<std::filesystem::path> default_project_root,
    StoreOpening opening) {
  auto context = std::make_shared<ServiceContext>();
  context->home = core::HomeLayout(std::move(home));
  // A model configuration that cannot be read never stops a server: it runs without models
  // (full-text search), and says which file and why.
  auto model_config = models::load_model_config(context->home);
  if (!model_config) {
    (void)core::say_unreadable_settings_file(
        model_config.error().message(),
        fmt::format("{} (mode {})", models::kModelConfigDefaultsInstead,
                    models::mode_tag(models::ModelMode{})));
    model_config = models::ModelConfig{};
  }
  context->model_config = std::make_shared<models::ModelConfigLock>(std::move(*model_config));
  context->db = storage::new_db_router(context->home);
  // An isolated project sees only its own database, opened on first use.
  const bool isolated = default_project_root && storage::is_isolated_project(*default_project_root);
  const bool required = opening == StoreOpening::required;
  if (!isolated) {
    if (auto opened = context->db->open_builtin_agent_dbs(); !opened) {
      if (required) return fail(opened.error());
      spdlog::warn("The home's stores did not open: {}", opened.error().message());
    }
  }
  if (auto made = util::create_dirs(context->home.skills_dir()); !made && required) {
    return fail(made.error());
  }
  auto catalog = skills_engine::load_skill_catalog(context->home.skills_dir());
  if (!catalog) {
    return fail(CoreError::config("Failed to load SkillCatalog: " + catalog.error().text()));
  }
  context->skill_catalog = std::move(*catalog);
  context->default_project_root = std::move(default_project_root);
  context->record_telemetry = [home = context->home](
                                  const telemetry::TelemetryEvent& event,
                                  const std::optional<std::filesystem::path>& root) {
    (void)telemetry::record_telemetry_event(home, root, event);
  };
  context->sanitize_untrusted_text = [](std::string_view text) {
    return redact::sanitize_untrusted_text(text);
  };
  context->record_activity = [] { (void)core::record_activity(); };
  auto services = retrieval::default_retrieval_services(
      skills_engine::make_retrieval_skills_service(), learning::make_learning_service());
  services.chat_import = importers::make_chat_import_service();
  context->retrieval = std::make_shared<retrieval::CoreRetrievalService>(
      context->db, context->model_config, std::move(services));
  return context;
}

retrieval::HandoffServices handoff_services(const ServiceContext& context) {
  retrieval::HandoffServices services;
  if (context.retrieval) {
    services.retrieve = [retrieval = context.retrieval](const retrieval::CtxRetrieveRequest& r) {
      return retrieval->retrieve_context(r, retrieval::ModelConfigSource::stored);
    };
  }
  services.sanitize_untrusted_text = context.sanitize_untrusted_text;
  return services;
}

void record_call_telemetry(const ServiceContext& context, const telemetry::TelemetryEvent& event,
                           const std::optional<std::filesystem::path>& project_root) {
  if (!context.record_telemetry) return;
  try {
    context.record_telemetry(event, project_root);
  } catch (...) {
    // Telemetry never fails a call.
  }
}

std::optional<std::filesystem::path> resolve_project_root(
    const ServiceContext& context, const std::optional<std::string>& project_root) {
  if (project_root && !util::trim_unicode_whitespace(*project_root).empty()) {
    return std::filesystem::path(*project_root);
  }
  return context.default_project_root;
}

std::optional<std::filesystem::path> resolve_project_root(
    const ServiceContext& context, const std::optional<std::filesystem::path>& project_root) {
  return resolve_project_root(
      context, project_root ? std::optional(project_root->native()) : std::optional<std::string>());
}

}  // namespace zorv::app
