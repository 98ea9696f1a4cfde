/*
 * Carries each saved configuration into the live one and the runtime status. Three of the switches
 * run an operation that saves or loads and pass its result through `make_live`; `save_live_config`
 * saves by itself.
 */
#include "models/live_model_config.hpp"

#include "models/runtime_state/active_model_status.hpp"
#include "models/runtime_state/model_switch.hpp"

namespace zorv::models {

Result<ModelConfig> make_live(ModelConfigLock& live, Result<ModelConfig> saved) {
  if (saved) {
    live.replace(*saved);
    record_status_configured(*saved);
  }
  return saved;
}

Result<ModelConfig> switch_to_installed_model(const core::HomeLayout& home, ModelConfigLock& live,
                                              const std::filesystem::path& model_dir) {
  return make_live(live, activate_installed_model(home, model_dir));
}

Result<ModelConfig> switch_to_light_mode(const core::HomeLayout& home, ModelConfigLock& live) {
  return make_live(live, deactivate_active_model(home));
}

Result<ModelConfig> reload_live_config(const core::HomeLayout& home, ModelConfigLock& live) {
  return make_live(live, load_model_config(home));
}

Result<ModelConfig> save_live_config(const core::HomeLayout& home, ModelConfigLock& live,
                                     ModelConfig next) {
  if (auto saved = save_model_config(next, home); !saved) return fail(saved.error());
  // Replaced before the unload: in the reverse order, a reader could load an engine for the old
  // set-up just after the old ones were dropped.
  live.replace(next);
  (void)unload_idle_models(0, true);
  record_status_configured(next);
  return next;
}

}  // namespace zorv::models
