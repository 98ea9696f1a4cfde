#include "diagnostics/model_config_view.hpp"

#include <fmt/format.h>

#include <array>
#include <system_error>

#include "diagnostics/debug_form.hpp"
#include "records/text_util.hpp"

namespace zorv::diagnostics {

namespace {

using Json = nlohmann::json;

constexpr std::array<std::string_view, 5> kHintNames = {"auto", "open_ai_compat", "ollama",
                                                        "lm_studio", "llama_server"};
constexpr std::array<std::string_view, 5> kHintVariants = {"Auto", "OpenAiCompat", "Ollama",
                                                           "LmStudio", "LlamaServer"};
constexpr std::array<std::string_view, 3> kComputeNames = {"cuda_first", "cpu_only", "direct_ml"};
constexpr std::array<std::string_view, 3> kComputeVariants = {"CudaFirst", "CpuOnly", "DirectMl"};
constexpr std::string_view kRedacted = "[REDACTED]";

Result<std::optional<std::string>> opt_text(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(CoreError::json(fmt::format("`{}` must be a string", key)));
  return std::optional<std::string>{it->get<std::string>()};
}

// The position of a stored enumeration name; a name given as {"name": null} counts too.
template <std::size_t N>
Result<std::size_t> enum_index(const Json& obj, const char* key,
                               const std::array<std::string_view, N>& names) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::size_t{0};
  std::string name;
  if (it->is_string()) {
    name = it->get<std::string>();
  } else if (it->is_object() && it->size() == 1) {
    name = it->begin().key();
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return i;
  }
  return fail(CoreError::json(fmt::format("unknown `{}` value", key)));
}

Json opt_json(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

Result<ModelConfigView> parse_model_config_view(std::string_view text) {
  Json obj;
  try {
    obj = Json::parse(text);
    // The setting may hold the configuration as a JSON text of its own.
    if (obj.is_string()) obj = Json::parse(obj.get<std::string>());
  } catch (const Json::exception& e) {
    return fail(CoreError::json(e.what()));
  }
  if (!obj.is_object()) return fail(CoreError::json("model configuration must be an object"));
  auto mode = opt_text(obj, "mode");
  if (!mode) return fail(mode.error());
  ModelConfigView view;
  if (!*mode || **mode == "instant_light") return view;

  if (**mode == "api") {
    std::array<std::optional<std::string>, 6> t;
    constexpr std::array<const char*, 6> keys = {"endpoint_url", "api_key",      "api_key_env",
                                                 "embed_model",  "rerank_model", "vision_model"};
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto v = opt_text(obj, keys[i]);
      if (!v) return fail(v.error());
      t[i] = std::move(*v);
    }
    auto hint = enum_index(obj, "provider_hint", kHintNames);
    if (!hint) return fail(hint.error());
    // A key held in the configuration is never shown.
    const std::optional<std::string> key_shown =
        t[1] ? std::optional<std::string>(std::string(kRedacted)) : std::nullopt;
    view.kind = ModelModeKind::api;
    view.endpoint_url = t[0].value_or("");
    view.mode_debug = fmt::format(
        "Api(ApiModelConfig {{ endpoint_url: {}, api_key: {}, api_key_env: {}, embed_model: {}, "
        "rerank_model: {}, vision_model: {}, provider_hint: {} }})",
        debug_quote(view.endpoint_url), debug_option(key_shown), debug_option(t[2]),
        debug_quote(t[3].value_or("")), debug_option(t[4]), debug_option(t[5]),
        kHintVariants[*hint]);
    view.mode_json = Json{{"mode", "api"},
                          {"endpoint_url", view.endpoint_url},
                          {"api_key", opt_json(key_shown)},
                          {"api_key_env", opt_json(t[2])},
                          {"embed_model", t[3].value_or("")},
                          {"rerank_model", opt_json(t[4])},
                          {"vision_model", opt_json(t[5])},
                          {"provider_hint", kHintNames[*hint]}};
    return view;
  }
  if (**mode == "local_path") {
    auto embed = opt_text(obj, "embed_path");
    if (!embed) return fail(embed.error());
    auto rerank = opt_text(obj, "rerank_path");
    if (!rerank) return fail(rerank.error());
    auto compute = enum_index(obj, "compute_mode", kComputeNames);
    if (!compute) return fail(compute.error());
    view.kind = ModelModeKind::local_path;
    if (*embed) view.embed_path = std::filesystem::path(**embed);
    view.mode_debug = fmt::format(
        "LocalPath(LocalModelConfig {{ embed_path: {}, rerank_path: {}, compute_mode: {} }})",
        debug_option(*embed), debug_option(*rerank), kComputeVariants[*compute]);
    view.mode_json = Json{{"mode", "local_path"},
                          {"embed_path", opt_json(*embed)},
                          {"rerank_path", opt_json(*rerank)},
                          {"compute_mode", kComputeNames[*compute]}};
    return view;
  }
  return fail(CoreError::json(fmt::format("unknown model mode `{}`", **mode)));
}

ModelConfigView model_config_view(const models::ModelConfig& config) {
  // The report form already redacts a set API key.
  auto text = models::model_mode_report_json(config.mode);
  if (!text) return ModelConfigView{};
  auto view = parse_model_config_view(*text);
  return view ? *view : ModelConfigView{};
}

std::optional<std::string> model_issue(const ModelConfigView& config) {
  switch (config.kind) {
    case ModelModeKind::instant_light:
      return std::nullopt;
    case ModelModeKind::api:
      if (handler::trim_unicode_whitespace(config.endpoint_url).empty()) {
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
                           lossy_path(*config.embed_path));
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace zorv::diagnostics
