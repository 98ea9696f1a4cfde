/*
 * Switches the saved model configuration between an installed local model and the light mode. Both
 * switches hold the configuration update lock while they load the old settings, force the running
 * models out, save the new settings and publish the status. The status comes last, so a failed
 * save does not announce a mode that was not stored.
 */
#include "models/runtime_state/model_switch.hpp"

#include <fmt/format.h>

#include "models/runtime_state/active_model_status.hpp"
#include "platform/file_status.hpp"
#include "util/utf8.hpp"

namespace zorv::models {

namespace fs = std::filesystem;

Result<ModelConfig> activate_installed_model(const core::HomeLayout& home,
                                             const fs::path& model_dir) {
  if (!platform::path_exists_following(model_dir)) {
    return fail(CoreError::model(
        fmt::format("Model directory does not exist: {}", error::lossy_path(model_dir))));
  }
  auto lock = lock_model_config_updates();
  const ModelConfig current = load_model_config(home).value_or(ModelConfig{});
  LocalModelConfig local;
  local.embed_path = model_dir;
  // Only a previous local set-up has a rerank path and compute mode to carry over; coming from
  // another mode, both keep their defaults.
  if (const auto* old = std::get_if<LocalModelConfig>(&current.mode)) {
    local.rerank_path = old->rerank_path;
    local.compute_mode = old->compute_mode;
  }
  ModelConfig next{local, current.vision_path, current.rerank_enabled};
  (void)unload_idle_models(0, true);
  if (auto saved = save_model_config(next, home); !saved) return fail(saved.error());
  const std::string name = model_dir.filename().native();
  // A path ending in a slash has an empty filename, so `/models/foo/` is shown as `local-model`.
  const bool usable = !name.empty() && name != "." && name != ".." && util::is_valid_utf8(name);
  record_status_local_activated(usable ? name : "local-model", local.compute_mode);
  return next;
}

Result<ModelConfig> deactivate_active_model(const core::HomeLayout& home) {
  auto lock = lock_model_config_updates();
  const ModelConfig current = load_model_config(home).value_or(ModelConfig{});
  (void)unload_idle_models(0, true);
  ModelConfig next{InstantLight{}, current.vision_path, current.rerank_enabled};
  if (auto saved = save_model_config(next, home); !saved) return fail(saved.error());
  record_status_deactivated();
  return next;
}

}  // namespace zorv::models
