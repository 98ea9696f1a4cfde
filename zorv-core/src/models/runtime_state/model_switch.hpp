#pragma once

#include <cstdint>
#include <filesystem>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "models/model_config.hpp"

namespace zorv::models {

// Drops the local embedding engine and stops the model servers when forced, or when the engine
// has been idle for at least `idle_secs` (0 without force turns idle unloading off).
bool unload_idle_models(std::uint64_t idle_secs, bool force);

Result<ModelConfig> activate_installed_model(const core::HomeLayout& home,
                                             const std::filesystem::path& model_dir);
Result<ModelConfig> deactivate_active_model(const core::HomeLayout& home);

}  // namespace zorv::models
