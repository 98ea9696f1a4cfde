#pragma once

// The parts of the model configuration in force that diagnostics and tool_get_config show.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/core_error.hpp"
#include "models/model_config.hpp"

namespace zorv::diagnostics {

enum class ModelModeKind : std::uint8_t { instant_light, api, local_path };

struct ModelConfigView {
  ModelModeKind kind = ModelModeKind::instant_light;
  std::string endpoint_url;                         // api
  std::optional<std::filesystem::path> embed_path;  // local_path
  // The mode as the pass message shows it, e.g. LocalPath(LocalModelConfig { ... }); a set
  // API key reads Some("[REDACTED]").
  std::string mode_debug = "InstantLight";
  // The mode's JSON report form: "mode" and that mode's settings, a set key redacted.
  nlohmann::json mode_json = nlohmann::json{{"mode", "instant_light"}};
};

// Reads the mode's report text (an object with "mode" and that mode's fields).
Result<ModelConfigView> parse_model_config_view(std::string_view text);
// The view of a configuration; the light mode when its report form cannot be written.
ModelConfigView model_config_view(const models::ModelConfig& config);

// What keeps the configuration from serving embeddings, if anything.
std::optional<std::string> model_issue(const ModelConfigView& config);

}  // namespace zorv::diagnostics
