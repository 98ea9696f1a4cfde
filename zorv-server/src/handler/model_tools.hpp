#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "handler/app_state.hpp"
#include "handler/tool_router.hpp"
#include "models/inventory/installed_models.hpp"
#include "models/runtime_state/active_model_status.hpp"
#include "record_kit/record.hpp"

// The records of the model tools: the live model status with the memory counts, the switch
// parameters, and the installed-models report of model management.

namespace zorv::handler {

struct ToolGetModelStatusResult {
  models::ActiveModelStatus model;
  std::uint64_t total_chunks = 0;
  std::uint64_t total_vectors = 0;
  std::uint64_t vec_dim = 0;
};

struct ToolSwitchModelParams {
  std::string action;
  std::optional<std::string> path;
};

}  // namespace zorv::handler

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

template <>
struct RecordInfo<handler::ToolGetModelStatusResult> {
  static constexpr std::string_view name = "ToolGetModelStatusResult";
  static constexpr std::string_view type_id = "zorv_server::handler::ToolGetModelStatusResult";
  static const auto& fields() {
    using R = handler::ToolGetModelStatusResult;
    static const auto f =
        std::tuple{required("model", &R::model), required("total_chunks", &R::total_chunks),
                   required("total_vectors", &R::total_vectors), required("vec_dim", &R::vec_dim)};
    return f;
  }
};

template <>
struct RecordInfo<handler::ToolSwitchModelParams> {
  static constexpr std::string_view name = "ToolSwitchModelParams";
  static constexpr std::string_view type_id = "ToolSwitchModelParams";
  static const auto& fields() {
    using R = handler::ToolSwitchModelParams;
    static const auto f = std::tuple{
        required("action", &R::action,
                 "Action: \"activate\", \"deactivate\", \"unload\", or \"delete\"."),
        path_field(optional("path", &R::path,
                            "Required for \"activate\" or \"delete\": local folder path of the "
                            "model."))};
    return f;
  }
};

template <>
struct RecordInfo<models::InstalledModelInfo> {
  static constexpr std::string_view name = "InstalledModelInfo";
  static constexpr std::string_view type_id = "zorv_core::models::inventory::InstalledModelInfo";
  static const auto& fields() {
    using R = models::InstalledModelInfo;
    static const auto f = std::tuple{required("id", &R::id),
                                     required("name", &R::name),
                                     required("kind", &R::kind),
                                     required("path", &R::path),
                                     required("format", &R::format),
                                     uint64_field(required("actual_bytes", &R::actual_bytes)),
                                     required("actual_size_display", &R::actual_size_display),
                                     nullable("dimensions", &R::dimensions),
                                     required("complete", &R::complete),
                                     required("is_active", &R::is_active),
                                     required("loaded_in_memory", &R::loaded_in_memory),
                                     required("idle_unloaded", &R::idle_unloaded)};
    return f;
  }
};

template <>
struct RecordInfo<models::InstalledModelsReport> {
  static constexpr std::string_view name = "InstalledModelsReport";
  static constexpr std::string_view type_id = "zorv_core::models::inventory::InstalledModelsReport";
  static const auto& fields() {
    using R = models::InstalledModelsReport;
    static const auto f =
        std::tuple{uint64_field(required("total_disk_bytes", &R::total_disk_bytes)),
                   required("total_disk_display", &R::total_disk_display),
                   required("active_mode", &R::active_mode),
                   required("active_model_name", &R::active_model_name),
                   required("loaded_in_memory", &R::loaded_in_memory),
                   required("models", &R::models)};
    return f;
  }
};

}  // namespace zorv::record_kit

namespace zorv::handler {

// The live model status with the memory totals of the shared database and the built-in
// agent's, as tool_get_model_status and the dashboard report them.
ToolGetModelStatusResult model_status_with_totals(const ZorvAppState& state);

}  // namespace zorv::handler
