#pragma once

// The model configuration in force for the process, and the switches that change it. Every
// front (the MCP tools, the window) switches through the functions below, so models.json and
// what the services run on never part.

#include <filesystem>
#include <shared_mutex>
#include <utility>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "models/model_config.hpp"

namespace zorv::models {

// The live model configuration the retrieval, media and model services read. It only ever
// changes whole; readers share the lock, which is held just long enough to copy the value.
class ModelConfigLock {
 public:
  ModelConfigLock() = default;
  explicit ModelConfigLock(ModelConfig config) : config_(std::move(config)) {}

  [[nodiscard]] ModelConfig read() const {
    std::shared_lock lock(mutex_);
    return config_;
  }

  void replace(ModelConfig config) {
    std::unique_lock lock(mutex_);
    config_ = std::move(config);
  }

 private:
  // Guards config_; every method may be called from any thread.
  mutable std::shared_mutex mutex_;
  ModelConfig config_;
};

// A switch of the model set-up changes models.json first (under `lock_model_config_updates`;
// the operations that save it also drop the engines loaded for the old set-up and publish the
// runtime status) and only a configuration that was saved becomes the live one, before the
// caller answers. A failure passes through and leaves the live configuration as it was.
Result<ModelConfig> make_live(ModelConfigLock& live, Result<ModelConfig> saved);
// Makes the model in `model_dir` the local embedding model.
Result<ModelConfig> switch_to_installed_model(const core::HomeLayout& home, ModelConfigLock& live,
                                              const std::filesystem::path& model_dir);
// Back to the light mode, without a local engine.
Result<ModelConfig> switch_to_light_mode(const core::HomeLayout& home, ModelConfigLock& live);
// models.json read again and made live, as after a deletion that deactivated the model it named.
Result<ModelConfig> reload_live_config(const core::HomeLayout& home, ModelConfigLock& live);
// Saves a set-up the caller built, makes it live and drops the engines loaded for the old one,
// so the next use loads the new set-up. The caller holds `lock_model_config_updates` across
// its load, change and this save.
Result<ModelConfig> save_live_config(const core::HomeLayout& home, ModelConfigLock& live,
                                     ModelConfig next);

}  // namespace zorv::models
