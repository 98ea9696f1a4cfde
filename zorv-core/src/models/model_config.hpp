#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "compute/machine_profile.hpp"
#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "util/json.hpp"

namespace zorv::models {

enum class ApiProviderHint : std::uint8_t { Auto, OpenAiCompat, Ollama, LmStudio, LlamaServer };
enum class ComputeMode : std::uint8_t { CudaFirst, CpuOnly, DirectMl };

struct ApiModelConfig {
  std::string endpoint_url;
  std::optional<std::string> api_key;
  std::optional<std::string> api_key_env;
  std::string embed_model;
  std::optional<std::string> rerank_model;
  std::optional<std::string> vision_model;
  ApiProviderHint provider_hint = ApiProviderHint::Auto;

  friend bool operator==(const ApiModelConfig&, const ApiModelConfig&) = default;
};

struct LocalModelConfig {
  std::optional<std::filesystem::path> embed_path;
  std::optional<std::filesystem::path> rerank_path;
  ComputeMode compute_mode = ComputeMode::CudaFirst;

  friend bool operator==(const LocalModelConfig&, const LocalModelConfig&) = default;
};

struct InstantLight {
  friend bool operator==(const InstantLight&, const InstantLight&) = default;
};

// Variant order is the mode order: instant_light, api, local_path.
using ModelMode = std::variant<InstantLight, ApiModelConfig, LocalModelConfig>;

struct ModelConfig {
  ModelMode mode = InstantLight{};
  std::optional<std::filesystem::path> vision_path;
  bool rerank_enabled = false;

  friend bool operator==(const ModelConfig&, const ModelConfig&) = default;
};

struct ParsedModelConfig {
  ModelConfig config;
  bool needs_rewrite = false;
};

// The window's flat input record for a new model set-up.
struct SetModelConfigInput {
  std::string mode;
  std::optional<std::string> endpoint_url;
  std::optional<std::string> api_key;
  std::optional<std::string> embed_model;
  std::optional<std::string> rerank_model;
  std::optional<std::string> vision_model;
  std::optional<ApiProviderHint> provider_hint;
  std::optional<std::string> embed_path;
  std::optional<std::string> rerank_path;
  std::optional<std::string> vision_path;
  std::optional<bool> rerank_enabled;
  std::optional<ComputeMode> compute_mode;
};

inline constexpr std::string_view kModelsConfigSetting = "models_config";
// What the program uses in place of a models.json that does not read, in the words the
// terminal and the doctor both use.
inline constexpr std::string_view kModelConfigStoredInstead =
    "the model configuration stored in the settings database";
inline constexpr std::string_view kModelConfigDefaultsInstead = "the default model configuration";
inline constexpr std::string_view kRedacted = "[REDACTED]";

std::string_view mode_tag(const ModelMode& mode) noexcept;
std::string_view provider_hint_name(ApiProviderHint hint) noexcept;
std::string_view compute_mode_name(ComputeMode mode) noexcept;
// Variant names as the diagnostic form shows them ("CudaFirst", "CpuOnly", "DirectMl";
// "Auto", "OpenAiCompat", ...).
std::string_view compute_mode_variant(ComputeMode mode) noexcept;
std::string_view provider_hint_variant(ApiProviderHint hint) noexcept;
// A compute mode from a JSON text: its name as a string, or an object whose single key is
// the name with a null value.
Result<ComputeMode> parse_compute_mode_json(std::string_view json_text);

// The stored text: pretty-printed, every field written, "api_key" always null.
Result<std::string> model_config_to_json(const ModelConfig& config);
// The compact form sent to the window; a set API key is shown as "[REDACTED]".
Result<std::string> model_config_window_json(const ModelConfig& config);
// The report form of the mode alone; a set API key is shown as "[REDACTED]".
Result<OrderedJson> model_mode_report(const ModelMode& mode);
Result<std::string> model_mode_report_json(const ModelMode& mode);
Result<ParsedModelConfig> parse_model_config_text(std::string_view text);
Result<SetModelConfigInput> parse_set_model_config_input(std::string_view json_text);
// The same from a value already parsed (the window's command argument).
Result<SetModelConfigInput> set_model_config_input_from_value(const Json& value);

bool is_ollama_endpoint(std::string_view endpoint_url, ApiProviderHint hint);

// The file in the home directory that stands in for the per-user credential store: one entry,
// the model configuration's API key, in a file readable by its owner only.
std::filesystem::path api_key_store_path(const core::HomeLayout& home);
Result<std::optional<std::string>> read_stored_api_key(const core::HomeLayout& home);

Result<ModelConfig> load_model_config(const core::HomeLayout& home);
// The endpoint the stored API key belongs to: that of the api configuration in force, the only
// one the key is kept with (any other configuration removes it); none without a key.
std::optional<std::string> api_key_endpoint(const core::HomeLayout& home);
// load_model_config for a configuration that has just replaced the one in force wholesale (a
// restored database): the stored key fills it only when it names `key_endpoint`, the endpoint
// the key belongs to, as a set-up by hand keeps the key only on the same endpoint. Otherwise
// it comes without a key, and saving it drops the key from the store.
Result<ModelConfig> load_replacing_model_config(const core::HomeLayout& home,
                                                const std::optional<std::string>& key_endpoint);
Result<ModelConfig> load_or_init_model_config(const core::HomeLayout& home,
                                              const compute::MachineProfile& profile);
ModelConfig default_model_config(const core::HomeLayout& home,
                                 const compute::MachineProfile& profile);
Status save_model_config(const ModelConfig& config, const core::HomeLayout& home);
// Held across a load, change and save of the configuration, so two changes in the process
// cannot lose one another. Recursive: a change may call another (delete deactivates first).
std::unique_lock<std::recursive_mutex> lock_model_config_updates();

}  // namespace zorv::models
