/*
 * Defines the records that describe model folders and declares the operations that produce them or
 * change the saved model configuration. Scanning yields one entry per folder, and the report wraps
 * those entries with totals and the active mode. The functions returning a ModelConfig hand back
 * what they saved, which a caller passes to `make_live` to put in force. The field tables at the
 * end tie record keys to members for the entry and the report.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "models/model_config.hpp"
#include "record_kit/record.hpp"

namespace zorv::models {

// One model folder on disk, as the window and the model tools list it.
struct InstalledModelInfo {
  // "<kind>:<name>", such as "llm:foo". A configured folder outside the models folder can share it
  // with one inside, so `path` is what tells them apart.
  std::string id;
  std::string name;
  std::string kind;
  std::string path;
  // "ONNX", "ONNX+ExtData", "GGUF", "SafeTensors" or "Incomplete".
  std::string format;
  std::uint64_t actual_bytes = 0;
  std::string actual_size_display;
  // Taken from a config.json in the folder; empty when none gives a usable size.
  std::optional<std::uint64_t> dimensions;
  // True exactly when `format` is not "Incomplete".
  bool complete = false;
  bool is_active = false;
  // This flag and the next can be true only together with `is_active`.
  bool loaded_in_memory = false;
  bool idle_unloaded = false;

  friend bool operator==(const InstalledModelInfo&, const InstalledModelInfo&) = default;
};

struct InstalledModelsReport {
  // Sum of `actual_bytes` over `models`; the display text is derived from it.
  std::uint64_t total_disk_bytes = 0;
  std::string total_disk_display;
  // The running engine's mode while one is loaded, otherwise "instant_light", "local_path" or
  // "api" from the configuration.
  std::string active_mode;
  std::string active_model_name;
  bool loaded_in_memory = false;
  std::vector<InstalledModelInfo> models;
};

struct ModelFolderValidation {
  bool valid = false;
  bool has_onnx = false;
  bool has_gguf = false;
  bool has_tokenizer = false;
  // File names without their folders, in walk order, so a name found in two subfolders appears
  // twice.
  std::vector<std::string> detected_files;
  std::string message;
};

// The error text for both location checks in `delete_installed_model`.
inline constexpr std::string_view kDeleteOutsideModels =
    "Can only delete models inside ~/.zorv/models/";

InstalledModelInfo inspect_model_dir(const std::filesystem::path& dir, const std::string& kind,
                                     const std::optional<std::filesystem::path>& active_a,
                                     const std::optional<std::filesystem::path>& active_b,
                                     bool loaded, bool idle);
// Every model folder under <home>/models/<kind>/ plus the configured local folders outside it:
// active first, then complete, then larger.
std::vector<InstalledModelInfo> scan_installed_models(const core::HomeLayout& home,
                                                      const ModelConfig& config);
InstalledModelsReport installed_models_report(const core::HomeLayout& home,
                                              const ModelConfig& config);
ModelFolderValidation check_model_folder(const std::filesystem::path& dir);

// Removes a model folder strictly below <home>/models/<kind>/, deactivating it first when it is
// the active embedding model; returns the bytes it held.
Result<std::uint64_t> delete_installed_model(const core::HomeLayout& home,
                                             const std::filesystem::path& path);
// This and the two vision functions save under the configuration lock they take themselves.
Result<ModelConfig> set_rerank_enabled(const core::HomeLayout& home, bool enabled);
Result<ModelConfig> activate_vision_model(const core::HomeLayout& home,
                                          const std::filesystem::path& path);
Result<ModelConfig> deactivate_vision_model(const core::HomeLayout& home);

}  // namespace zorv::models

namespace zorv::record_kit {

// The strings are the record's keys and stand apart from the member names, so renaming a member
// need not change a key. A new member has to be added here to become part of the record. The tuple
// is built on the first call and shared afterwards.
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

// `models` nests the entries described by the table above, so a change to their keys shows up in
// this record too.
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
