#include <fmt/format.h>

#include <system_error>

#include "core/settings_files.hpp"
#include "models/inventory/folder_measures.hpp"
#include "models/model_config.hpp"
#include "storage/settings_mirror.hpp"
#include "util/files.hpp"

namespace zorv::models {

namespace fs = std::filesystem;

namespace {

// The API key to hand to the credential store: a non-empty key in api mode, else nothing.
std::optional<std::string> key_to_store(const ModelConfig& config) {
  if (const auto* api = std::get_if<ApiModelConfig>(&config.mode)) {
    if (api->api_key && !api->api_key->empty()) return api->api_key;
  }
  return std::nullopt;
}

Status store_api_key(const core::HomeLayout& home, const std::optional<std::string>& key) {
  const fs::path path = api_key_store_path(home);
  if (!key) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return fail(CoreError::config("Credential store unavailable: " + ec.message()));
    return {};
  }
  auto written = util::write_file_atomic(path, *key, util::kSecretFileMode);
  if (!written) {
    return fail(CoreError::config("Credential store unavailable: " + written.error().message()));
  }
  return {};
}

// Stored text without the key; the key goes to the credential store first. A store failure
// stops the write so the key is never dropped from the only place that holds it.
Result<std::string> prepare_stored_text(const ModelConfig& config, const core::HomeLayout& home) {
  auto text = model_config_to_json(config);
  if (!text) return text;
  if (auto st = store_api_key(home, key_to_store(config)); !st) return fail(st.error());
  return text;
}

// Why a models.json text does not read, if it does not.
std::optional<std::string> models_json_refusal(std::string_view text) {
  auto parsed = parse_model_config_text(text);
  if (parsed) return std::nullopt;
  return core::settings_text_problem(parsed.error());
}

// models.json is derived here only: the stored text of the row, with a line feed.
constexpr storage::SettingsMirror kModelsMirror{
    .file_name = "models.json",
    .setting_key = kModelsConfigSetting,
    .refusal = models_json_refusal,
    .kept_elsewhere = "the model configuration is kept in the settings database",
    .stored_instead = kModelConfigStoredInstead,
    .defaults_instead = kModelConfigDefaultsInstead};

}  // namespace

fs::path api_key_store_path(const core::HomeLayout& home) {
  return home.root() / ".model_api_key";
}

Result<std::optional<std::string>> read_stored_api_key(const core::HomeLayout& home) {
  const fs::path path = api_key_store_path(home);
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    if (ec) return fail(CoreError::config("Credential store unavailable: " + ec.message()));
    return std::optional<std::string>{};
  }
  auto text = util::read_file(path);
  if (!text)
    return fail(CoreError::config("Credential store unavailable: " + text.error().message()));
  if (text->empty()) return std::optional<std::string>{};
  return std::optional<std::string>{*text};
}

namespace {

// Which api configuration the stored key may fill: any loaded in place of the one it was stored
// with, or, once another configuration has replaced that one wholesale, only one naming the
// endpoint the key was stored for.
struct KeyHolder {
  bool any = true;
  std::optional<std::string> endpoint;

  [[nodiscard]] bool accepts(const ApiModelConfig& api) const {
    return any || (endpoint && api.endpoint_url == *endpoint);
  }
};

// Fills a missing key of an api configuration from the credential store. A store that cannot
// be read makes the caller skip every write of this load. A configuration the key may not go
// to is left without it, so the next write of the configuration drops it from the store.
bool fill_api_key(ModelConfig& config, const core::HomeLayout& home, const KeyHolder& holder) {
  auto* api = std::get_if<ApiModelConfig>(&config.mode);
  auto stored = read_stored_api_key(home);
  if (!stored) return false;
  if (api && !api->api_key && *stored && holder.accepts(*api)) api->api_key = *stored;
  return true;
}

// Loads with the stored setting already read, so a caller that has looked at it does not read
// the settings database a second time.
Result<ModelConfig> load_with_setting(const core::HomeLayout& home,
                                      const Result<std::optional<std::string>>& setting,
                                      const KeyHolder& holder = {}) {
  if (setting && *setting) {
    if (auto parsed = parse_model_config_text(**setting)) {
      const bool store_ok = fill_api_key(parsed->config, home, holder);
      if (parsed->needs_rewrite && store_ok) (void)save_model_config(parsed->config, home);
      return parsed->config;
    }
  }
  const fs::path file = kModelsMirror.file(home);
  if (!kModelsMirror.file_present(home)) return ModelConfig{};
  auto text = util::read_file(file);
  if (!text) return fail(text.error());
  auto parsed = parse_model_config_text(*text);
  if (!parsed) {
    // The reader's text has the position (line and column) but not the file.
    const CoreError& e = parsed.error();
    if (e.kind() != CoreError::Kind::Json) return fail(e);
    return fail(
        CoreError::config(fmt::format("{}: {}", file.string(), core::settings_text_problem(e))));
  }
  if (!fill_api_key(parsed->config, home, holder)) return parsed->config;
  auto stored = prepare_stored_text(parsed->config, home);
  if (!stored) return parsed->config;
  if (parsed->needs_rewrite) (void)kModelsMirror.write_file(home, *stored + "\n");
  (void)kModelsMirror.write_setting(home, *stored);
  return parsed->config;
}

}  // namespace

Result<ModelConfig> load_model_config(const core::HomeLayout& home) {
  return load_with_setting(home, kModelsMirror.read_setting(home));
}

std::optional<std::string> api_key_endpoint(const core::HomeLayout& home) {
  auto loaded = load_model_config(home);
  if (!loaded) return std::nullopt;
  const auto* api = std::get_if<ApiModelConfig>(&loaded->mode);
  if (api == nullptr || !api->api_key) return std::nullopt;
  return api->endpoint_url;
}

Result<ModelConfig> load_replacing_model_config(const core::HomeLayout& home,
                                                const std::optional<std::string>& key_endpoint) {
  return load_with_setting(home, kModelsMirror.read_setting(home), KeyHolder{false, key_endpoint});
}

Result<ModelConfig> load_or_init_model_config(const core::HomeLayout& home,
                                              const compute::MachineProfile& profile) {
  auto lock = lock_model_config_updates();
  const auto setting = kModelsMirror.read_setting(home);
  kModelsMirror.keep_file_if_unreadable(home, setting);
  if (kModelsMirror.stored(home, setting)) {
    return load_with_setting(home, setting);
  }
  ModelConfig cfg = default_model_config(home, profile);
  if (auto st = save_model_config(cfg, home); !st) return fail(st.error());
  return cfg;
}

ModelConfig default_model_config(const core::HomeLayout& home,
                                 const compute::MachineProfile& profile) {
  const fs::path embed = home.root() / "models" / "embed";
  if (!has_local_embed_model(embed)) return ModelConfig{};
  LocalModelConfig local;
  local.embed_path = embed;
  if (profile.recommended_compute_mode == "cpu") {
    local.compute_mode = ComputeMode::CpuOnly;
  } else if (profile.recommended_compute_mode == "directml") {
    local.compute_mode = ComputeMode::DirectMl;
  } else {
    local.compute_mode = ComputeMode::CudaFirst;
  }
  const fs::path rerank = home.root() / "models" / "rerank";
  if (has_local_embed_model(rerank)) local.rerank_path = rerank;
  return ModelConfig{std::move(local), std::nullopt, false};
}

Status save_model_config(const ModelConfig& config, const core::HomeLayout& home) {
  if (auto st = util::create_dirs(home.root()); !st) return st;
  // Serialised before the credential store is touched, so a bad path changes nothing.
  auto text = prepare_stored_text(config, home);
  if (!text) return fail(text.error());
  return kModelsMirror.save(home, *text + "\n", *text);
}

std::unique_lock<std::recursive_mutex> lock_model_config_updates() {
  static std::recursive_mutex updates;
  return std::unique_lock(updates);
}

}  // namespace zorv::models
