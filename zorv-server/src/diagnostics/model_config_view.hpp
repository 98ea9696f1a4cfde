#pragma once

// The parts of the model configuration that diagnostics and tool_get_config read. The model
// module keeps the configuration itself; until it is wired into the server state, the stored
// configuration (the `models_config` setting, else models.json) is read here.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"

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

inline constexpr std::string_view kModelsConfigSetting = "models_config";
inline constexpr std::string_view kModelsJsonFile = "models.json";

// Reads the stored configuration text (an object with "mode" and that mode's fields).
Result<ModelConfigView> parse_model_config_view(std::string_view text);
// The stored configuration; the light mode when nothing is stored or it cannot be read.
ModelConfigView load_model_config_view(const HomeLayout& home);

// What keeps the configuration from serving embeddings, if anything.
std::optional<std::string> model_issue(const ModelConfigView& config);

}  // namespace zorv::diagnostics
