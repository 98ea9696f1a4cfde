#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/model_config.hpp"
#include "record_kit/record.hpp"

namespace zorv::models {

// Device texts of the local modes as this platform runs them: no DirectML anywhere here, and
// no GPU provider in the ONNX embedding library (a GGUF model may still run on the GPU, so a
// GPU-first model says which it got once it has loaded).
inline constexpr std::string_view kGpuFirstDevice = "GPU first, CPU fallback";
inline constexpr std::string_view kNoGpuProviderDevice = "CPU, no GPU provider";
inline constexpr std::string_view kNoDirectMlDevice = "CPU, DirectML is Windows-only";

// The process-wide runtime status of the active model; readers only ever get a copy.
struct ActiveModelStatus {
  std::string mode = "instant_light";
  std::string model_name = "SQLite FTS5 BM25";
  std::string device = "CPU (FTS5)";
  std::size_t vector_dim = 384;
  bool loaded_in_memory = false;
  bool idle_unloaded = false;
  std::uint64_t last_used_ms = 0;
  std::optional<std::string> last_error;
  std::string energy_profile = "balanced";
  bool on_battery = false;
  std::uint64_t vram_total_mb = 0;
  std::uint64_t vram_used_mb = 0;
  std::uint64_t zorv_vram_mb = 0;
  std::string sleep_stage = "active";

  friend bool operator==(const ActiveModelStatus&, const ActiveModelStatus&) = default;
};

ActiveModelStatus default_active_model_status();
ActiveModelStatus active_model_status();
std::string active_model_status_json(const ActiveModelStatus& status);
std::uint64_t now_unix_ms();

void record_status_instant_light();
void record_status_deactivated();
void record_status_api_loaded(std::string model_name, std::size_t dim);
void record_status_api_error(std::string model_name, std::string error);
void record_status_local_loaded(std::string model_name, std::string device, std::size_t dim);
void record_status_local_error(std::string model_name, std::string error);
void record_status_local_activated(std::string model_name, ComputeMode mode);
// The status of `status` when it describes the set-up `config` names (the same mode and model),
// else the status of that set-up before its first use: what the window shows is what models.json
// holds and the services run on, never the mode of a set-up replaced since.
ActiveModelStatus status_for_config(ActiveModelStatus status, const ModelConfig& config);
// Publishes that status for a set-up just saved or made live.
void record_status_configured(const ModelConfig& config);
void mark_models_idle_unloaded();
void record_sleep_stage(std::string stage);
void record_vram_usage(std::uint64_t total_mb, std::uint64_t used_mb, std::uint64_t own_mb);

// Tests only: back to the initial values.
void reset_active_model_status_for_tests();

}  // namespace zorv::models

namespace zorv::record_kit {

template <>
struct RecordInfo<models::ActiveModelStatus> {
  static constexpr std::string_view name = "ActiveModelStatus";
  static constexpr std::string_view type_id = "zorv_core::models::runtime_state::ActiveModelStatus";
  static const auto& fields() {
    using R = models::ActiveModelStatus;
    static const auto f =
        std::tuple{required("mode", &R::mode),
                   required("model_name", &R::model_name),
                   required("device", &R::device),
                   required("vector_dim", &R::vector_dim),
                   required("loaded_in_memory", &R::loaded_in_memory),
                   required("idle_unloaded", &R::idle_unloaded),
                   uint64_field(required("last_used_ms", &R::last_used_ms)),
                   optional("last_error", &R::last_error),
                   required("energy_profile", &R::energy_profile),
                   required("on_battery", &R::on_battery),
                   uint64_field(defaulted("vram_total_mb", &R::vram_total_mb, 0U)),
                   uint64_field(defaulted("vram_used_mb", &R::vram_used_mb, 0U)),
                   uint64_field(defaulted("zorv_vram_mb", &R::zorv_vram_mb, 0U)),
                   defaulted("sleep_stage", &R::sleep_stage, std::string())};
    return f;
  }
};

}  // namespace zorv::record_kit
