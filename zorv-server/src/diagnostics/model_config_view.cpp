#include "diagnostics/model_config_view.hpp"

#include <fmt/format.h>

#include <system_error>
#include <variant>

#include "diagnostics/debug_form.hpp"
#include "util/json.hpp"
#include "util/unicode_space.hpp"

namespace zorv::diagnostics {

namespace {

constexpr std::string_view kRedacted = "[REDACTED]";

std::optional<std::string> path_text(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  return path->native();
}

}  // namespace

Result<ModelConfigView> parse_model_config_view(std::string_view text) {
  // The setting may hold the configuration as a JSON text of its own.
  std::string inner;
  if (auto value = json::parse(text, json::DuplicateKeys::LastWins); value && value->is_string()) {
    inner = value->get<std::string>();
    text = inner;
  }
  auto parsed = models::parse_model_config_text(text);
  if (!parsed) return fail(parsed.error());
  return model_config_view(parsed->config);
}

ModelConfigView model_config_view(const models::ModelConfig& config) {
  // The report form redacts a set API key; a path that is not UTF-8 has none, and the light
  // mode is shown instead.
  auto report = models::model_mode_report(config.mode);
  if (!report) return ModelConfigView{};
  ModelConfigView view;
  view.mode_json = Json(*report);
  if (const auto* api = std::get_if<models::ApiModelConfig>(&config.mode)) {
    const std::optional<std::string> key_shown =
        api->api_key ? std::optional<std::string>(std::string(kRedacted)) : std::nullopt;
    view.kind = ModelModeKind::api;
    view.endpoint_url = api->endpoint_url;
    view.mode_debug = fmt::format(
        "Api(ApiModelConfig {{ endpoint_url: {}, api_key: {}, api_key_env: {}, embed_model: {}, "
        "rerank_model: {}, vision_model: {}, provider_hint: {} }})",
        error::debug_quote(api->endpoint_url), debug_option(key_shown),
        debug_option(api->api_key_env), error::debug_quote(api->embed_model),
        debug_option(api->rerank_model), debug_option(api->vision_model),
        models::provider_hint_variant(api->provider_hint));
  } else if (const auto* local = std::get_if<models::LocalModelConfig>(&config.mode)) {
    view.kind = ModelModeKind::local_path;
    view.embed_path = local->embed_path;
    view.mode_debug = fmt::format(
        "LocalPath(LocalModelConfig {{ embed_path: {}, rerank_path: {}, compute_mode: {} }})",
        debug_option(path_text(local->embed_path)), debug_option(path_text(local->rerank_path)),
        models::compute_mode_variant(local->compute_mode));
  }
  return view;
}

std::optional<std::string> model_issue(const ModelConfigView& config) {
  switch (config.kind) {
    case ModelModeKind::instant_light:
      return std::nullopt;
    case ModelModeKind::api:
      if (util::trim_unicode_whitespace(config.endpoint_url).empty()) {
        return std::string("Model mode is api but endpoint_url is empty");
      }
      return std::nullopt;
    case ModelModeKind::local_path: {
      if (!config.embed_path)
        return std::string("Model mode is local_path but embed_path is unset");
      std::error_code ec;
      const auto st = std::filesystem::status(*config.embed_path, ec);
      if (ec || st.type() == std::filesystem::file_type::not_found)
        return fmt::format("Configured local embed_path missing: {}",
                           error::lossy_path(*config.embed_path));
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace zorv::diagnostics
