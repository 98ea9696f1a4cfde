#pragma once

#include <shared_mutex>
#include <utility>

#include "models/model_config.hpp"

namespace zorv::handler {

// The model configuration in force. It only ever changes whole; readers share the lock, which
// is held just long enough to copy the value.
class ModelConfigLock {
 public:
  explicit ModelConfigLock(models::ModelConfig config) : config_(std::move(config)) {}

  [[nodiscard]] models::ModelConfig read() const {
    std::shared_lock lock(mutex_);
    return config_;
  }

  void replace(models::ModelConfig config) {
    std::unique_lock lock(mutex_);
    config_ = std::move(config);
  }

 private:
  // Guards config_; every method may be called from any thread.
  mutable std::shared_mutex mutex_;
  models::ModelConfig config_;
};

}  // namespace zorv::handler
