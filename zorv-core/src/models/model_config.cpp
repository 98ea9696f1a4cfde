/*
 * Converts model configuration between JSON and the typed structs, and decides how the API key
 * appears in each output. Reading goes through parse_json_text and then decode_config for a stored
 * configuration, or set_model_config_input_from_value for a change request, which is more lenient
 * about null. Writing goes through mode_json and config_json, where a KeyForm controls the key,
 * and ends in dump. Enum values and mode tags are translated by position in the name tables, so
 * the order of those tables is part of the format's logic.
 */
#include "models/model_config.hpp"

#include <spdlog/spdlog.h>
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>
#include <vector>

namespace zorv::models {

namespace fs = std::filesystem;

namespace {

// mode_tag indexes this with the variant's index(), and decode_config tests for positions 1 (api)
// and 2 (local_path). Reordering the entries, or the alternatives of ModelMode, breaks both
// directions.
constexpr std::string_view kModeTags[] = {"instant_light", "api", "local_path"};
// The position equals the enumerator's value: "ollama" is entry 2, so it reads as ApiProviderHint
// value 2 and is written back from it. A new enumerator needs its name at the same position here
// and in kHintVariants.
constexpr std::string_view kHintNames[] = {"auto", "open_ai_compat", "ollama", "lm_studio",
                                           "llama_server"};
constexpr std::string_view kComputeNames[] = {"cuda_first", "cpu_only", "direct_ml"};

// The stored names and the variant names the diagnostic form shows, in enumeration order.
constexpr std::string_view kHintVariants[] = {"Auto", "OpenAiCompat", "Ollama", "LmStudio",
                                              "LlamaServer"};
constexpr std::string_view kComputeVariants[] = {"CudaFirst", "CpuOnly", "DirectMl"};

std::string invalid_type(const Json& v, std::string_view expected) {
  return json::invalid_type_text(json::describe(v), expected);
}

// Parses one JSON value with nothing but JSON whitespace around it. `duplicate` reports a key
// given twice in the top-level object (the later value is kept).
Result<Json> parse_json_text(std::string_view text, bool* duplicate) {
  // The JSON library skips a leading byte order mark, so it has to be rejected here by hand.
  if (text.starts_with("\xEF\xBB\xBF"))
    return fail(CoreError::json("expected value at line 1 column 1"));
  // One key set per open object. Sets of nested objects are popped when the object ends, so back()
  // is the top-level set again when its next key arrives.
  std::vector<std::set<std::string>> keys;
  bool dup = false;
  auto cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) keys.emplace_back();
    if (event == Json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
    // Keys of the top-level object arrive at depth 1. {"mode":"api","mode":"api"} sets `dup`,
    // while {"mode":"api","x":{"mode":1}} does not, because the inner key has depth 2.
    if (event == Json::parse_event_t::key && depth == 1 && !keys.empty()) {
      if (!keys.back().insert(parsed.get<std::string>()).second) dup = true;
    }
    // Returning true keeps the value; the callback only watches and filters nothing.
    return true;
  };
  try {
    Json v = Json::parse(text.begin(), text.end(), cb);
    if (duplicate) *duplicate = dup;
    return v;
  } catch (const Json::exception& e) {
    return fail(CoreError::json(e.what()));
  }
}

// Absent and null both give an empty optional, but a value of another type is an error rather than
// being ignored.
Result<std::optional<std::string>> opt_string(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(CoreError::json(invalid_type(*it, "a string")));
  return std::optional<std::string>{it->get<std::string>()};
}

// Null fails here as a wrong type. An empty string passes.
Result<std::string> req_string(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) return fail(json::missing_field(key));
  if (!it->is_string()) return fail(CoreError::json(invalid_type(*it, "a string")));
  return it->get<std::string>();
}

// Matching is exact, including case, and the position found is cast to E. decode_config uses
// std::size_t as E to get the plain table index of the mode.
template <class E>
Result<E> enum_from(const Json& v, std::span<const std::string_view> names) {
  if (!v.is_string()) return fail(CoreError::json(invalid_type(v, "a string")));
  const auto s = v.get<std::string>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (s == names[i]) return static_cast<E>(i);
  }
  return fail(json::unknown_variant(s, names));
}

Result<std::optional<fs::path>> opt_path(const Json& obj, const char* key) {
  auto s = opt_string(obj, key);
  if (!s) return fail(s.error());
  if (!*s) return std::optional<fs::path>{};
  return std::optional<fs::path>{fs::path(**s)};
}

// Accepts the name as a string or as the only key of an object with a null value:
// {"cpu_only":null} reads the same as "cpu_only". Other objects fall through to enum_from, which
// rejects them as not being a string.
Result<ComputeMode> compute_mode_from(const Json& v) {
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    return enum_from<ComputeMode>(Json(v.begin().key()), kComputeNames);
  }
  return enum_from<ComputeMode>(v, kComputeNames);
}

// The layout is flat: the fields of the mode sit beside the shared ones at the top level. Only the
// fields of the tagged mode are read, so an embed_path next to "mode":"api" is ignored, as are
// unknown keys. For "instant_light" neither branch runs and cfg.mode keeps its default.
Result<ModelConfig> decode_config(const Json& obj) {
  if (!obj.is_object()) return fail(CoreError::json(invalid_type(obj, "struct ModelConfig")));
  ModelConfig cfg;
  const auto mode_it = obj.find("mode");
  if (mode_it == obj.end()) return fail(json::missing_field("mode"));
  auto tag = enum_from<std::size_t>(*mode_it, kModeTags);
  if (!tag) return fail(tag.error());
  if (*tag == 1) {
    ApiModelConfig api;
    auto url = req_string(obj, "endpoint_url");
    if (!url) return fail(url.error());
    api.endpoint_url = *url;
    auto key = opt_string(obj, "api_key");
    if (!key) return fail(key.error());
    api.api_key = *key;
    auto env = opt_string(obj, "api_key_env");
    if (!env) return fail(env.error());
    api.api_key_env = *env;
    auto embed = req_string(obj, "embed_model");
    if (!embed) return fail(embed.error());
    api.embed_model = *embed;
    auto rerank = opt_string(obj, "rerank_model");
    if (!rerank) return fail(rerank.error());
    api.rerank_model = *rerank;
    auto vision = opt_string(obj, "vision_model");
    if (!vision) return fail(vision.error());
    api.vision_model = *vision;
    // An absent key keeps the struct's default, but null is an error here because enum_from wants
    // a string. The same holds for compute_mode, and rerank_enabled must likewise be a boolean if
    // present.
    if (const auto it = obj.find("provider_hint"); it != obj.end()) {
      auto hint = enum_from<ApiProviderHint>(*it, kHintNames);
      if (!hint) return fail(hint.error());
      api.provider_hint = *hint;
    }
    cfg.mode = std::move(api);
  } else if (*tag == 2) {
    LocalModelConfig local;
    auto embed = opt_path(obj, "embed_path");
    if (!embed) return fail(embed.error());
    local.embed_path = *embed;
    auto rerank = opt_path(obj, "rerank_path");
    if (!rerank) return fail(rerank.error());
    local.rerank_path = *rerank;
    if (const auto it = obj.find("compute_mode"); it != obj.end()) {
      auto cm = compute_mode_from(*it);
      if (!cm) return fail(cm.error());
      local.compute_mode = *cm;
    }
    cfg.mode = std::move(local);
  }
  // Shared by all modes, unlike vision_model, which belongs to the API mode alone.
  auto vision = opt_path(obj, "vision_path");
  if (!vision) return fail(vision.error());
  cfg.vision_path = *vision;
  if (const auto it = obj.find("rerank_enabled"); it != obj.end()) {
    if (!it->is_boolean()) return fail(CoreError::json(invalid_type(*it, "a boolean")));
    cfg.rerank_enabled = it->get<bool>();
  }
  return cfg;
}

// JSON text must be UTF-8, while a Linux path may hold any bytes. Such a path fails the whole
// conversion instead of being written altered, since an altered path would no longer name the
// file.
Result<OrderedJson> path_json(const std::optional<fs::path>& p) {
  if (!p) return OrderedJson(nullptr);
  if (!util::is_valid_utf8(p->native())) {
    return fail(CoreError::json("path contains invalid UTF-8 characters"));
  }
  return OrderedJson(p->native());
}

OrderedJson opt_json(const std::optional<std::string>& s) {
  return s ? OrderedJson(*s) : OrderedJson(nullptr);
}

// With Null the output does not show whether a key is held. Redacted does: a held key becomes
// kRedacted, and no key stays null.
enum class KeyForm { Null, AsHeld, Redacted };

// OrderedJson keeps insertion order, so the order of these assignments is the order of keys in the
// output. For "instant_light" the result has just the "mode" key.
Result<OrderedJson> mode_json(const ModelMode& mode, KeyForm key_form) {
  OrderedJson out = OrderedJson::object();
  out["mode"] = std::string(mode_tag(mode));
  if (const auto* api = std::get_if<ApiModelConfig>(&mode)) {
    out["endpoint_url"] = api->endpoint_url;
    switch (key_form) {
      case KeyForm::Null:
        out["api_key"] = nullptr;
        break;
      case KeyForm::AsHeld:
        out["api_key"] = opt_json(api->api_key);
        break;
      case KeyForm::Redacted:
        out["api_key"] = api->api_key ? OrderedJson(std::string(kRedacted)) : OrderedJson(nullptr);
        break;
    }
    out["api_key_env"] = opt_json(api->api_key_env);
    out["embed_model"] = api->embed_model;
    out["rerank_model"] = opt_json(api->rerank_model);
    out["vision_model"] = opt_json(api->vision_model);
    out["provider_hint"] = std::string(provider_hint_name(api->provider_hint));
  } else if (const auto* local = std::get_if<LocalModelConfig>(&mode)) {
    auto embed = path_json(local->embed_path);
    if (!embed) return fail(embed.error());
    auto rerank = path_json(local->rerank_path);
    if (!rerank) return fail(rerank.error());
    out["embed_path"] = *embed;
    out["rerank_path"] = *rerank;
    out["compute_mode"] = std::string(compute_mode_name(local->compute_mode));
  }
  return out;
}

// Adds the two shared fields after those of the mode, giving the flat layout that decode_config
// reads.
Result<OrderedJson> config_json(const ModelConfig& config, KeyForm key_form) {
  auto out = mode_json(config.mode, key_form);
  if (!out) return out;
  auto vision = path_json(config.vision_path);
  if (!vision) return fail(vision.error());
  (*out)["vision_path"] = *vision;
  (*out)["rerank_enabled"] = config.rerank_enabled;
  return out;
}

// Strings such as endpoint_url are not checked for UTF-8 beforehand; the library throws on invalid
// bytes, and this turns that into an error result. An indent of -1 gives a single line.
Result<std::string> dump(const OrderedJson& j, int indent) {
  try {
    return j.dump(indent);
  } catch (const OrderedJson::exception& e) {
    return fail(CoreError::json(e.what()));
  }
}

}  // namespace

std::string_view mode_tag(const ModelMode& mode) noexcept {
  return kModeTags[mode.index()];
}
// The lookup has no bounds check, so each enumerator must have an entry in the table. The same
// goes for the other name functions here.
std::string_view provider_hint_name(ApiProviderHint hint) noexcept {
  return kHintNames[static_cast<std::size_t>(hint)];
}
std::string_view compute_mode_name(ComputeMode mode) noexcept {
  return kComputeNames[static_cast<std::size_t>(mode)];
}
std::string_view compute_mode_variant(ComputeMode mode) noexcept {
  return kComputeVariants[static_cast<std::size_t>(mode)];
}
std::string_view provider_hint_variant(ApiProviderHint hint) noexcept {
  return kHintVariants[static_cast<std::size_t>(hint)];
}

// Takes JSON, not a bare name: the text "cpu_only" must include its quotes.
Result<ComputeMode> parse_compute_mode_json(std::string_view json_text) {
  auto v = parse_json_text(json_text, nullptr);
  if (!v) return fail(v.error());
  return compute_mode_from(*v);
}

// Writes api_key as null even when the config holds one, so reading this text back yields no key.
// The key has to be kept elsewhere before the config is dropped.
Result<std::string> model_config_to_json(const ModelConfig& config) {
  auto j = config_json(config, KeyForm::Null);
  if (!j) return fail(j.error());
  return dump(*j, 2);
}

// Differs from model_config_to_json in showing that a key is held, through the kRedacted marker,
// and in being one line. It is not meant to be read back as a configuration: the marker would be
// taken for the key.
Result<std::string> model_config_window_json(const ModelConfig& config) {
  auto j = config_json(config, KeyForm::Redacted);
  if (!j) return fail(j.error());
  return dump(*j, -1);
}

// Covers the fields of the mode only; vision_path and rerank_enabled are added by config_json.
Result<OrderedJson> model_mode_report(const ModelMode& mode) {
  return mode_json(mode, KeyForm::Redacted);
}

Result<std::string> model_mode_report_json(const ModelMode& mode) {
  auto j = model_mode_report(mode);
  if (!j) return fail(j.error());
  return dump(*j, -1);
}

// Passes on, besides the config, whether a top-level key was given twice. Text written by
// model_config_to_json has a null api_key, so it does not trigger the rewrite below.
Result<ParsedModelConfig> parse_model_config_text(std::string_view text) {
  bool duplicate = false;
  auto v = parse_json_text(text, &duplicate);
  if (!v) return fail(v.error());
  if (!v->is_object()) return fail(CoreError::json(invalid_type(*v, "struct ModelConfig")));
  auto cfg = decode_config(*v);
  if (!cfg) return fail(cfg.error());
  ParsedModelConfig out{*cfg, duplicate};
  // A key found in a stored text is moved into the credential store by the next write.
  if (const auto* api = std::get_if<ApiModelConfig>(&out.config.mode); api && api->api_key) {
    out.needs_rewrite = true;
  }
  return out;
}

Result<SetModelConfigInput> parse_set_model_config_input(std::string_view json_text) {
  auto v = parse_json_text(json_text, nullptr);
  if (!v) return fail(v.error());
  return set_model_config_input_from_value(*v);
}

// Only `mode` is required, and it is kept as given without being matched against kModeTags. All
// other fields stay empty when absent or null, so the caller can tell "not given" from a value.
Result<SetModelConfigInput> set_model_config_input_from_value(const Json& value) {
  const Json* v = &value;
  if (!v->is_object()) return fail(CoreError::json(invalid_type(*v, "struct SetModelConfigInput")));
  SetModelConfigInput in;
  auto mode = req_string(*v, "mode");
  if (!mode) return fail(mode.error());
  in.mode = *mode;
  // Pairs each key with the member of `in` it fills, so all optional strings share one loop. Paths
  // are read as plain strings here, not as fs::path.
  struct Field {
    const char* key;
    std::optional<std::string>* out;
  };
  const Field fields[] = {{"endpoint_url", &in.endpoint_url}, {"api_key", &in.api_key},
                          {"embed_model", &in.embed_model},   {"rerank_model", &in.rerank_model},
                          {"vision_model", &in.vision_model}, {"embed_path", &in.embed_path},
                          {"rerank_path", &in.rerank_path},   {"vision_path", &in.vision_path}};
  for (const auto& f : fields) {
    auto s = opt_string(*v, f.key);
    if (!s) return fail(s.error());
    *f.out = *s;
  }
  // Null counts as absent here, whereas decode_config rejects it for the same key. An unknown name
  // is an error in both.
  if (const auto it = v->find("provider_hint"); it != v->end() && !it->is_null()) {
    auto hint = enum_from<ApiProviderHint>(*it, kHintNames);
    if (!hint) return fail(hint.error());
    in.provider_hint = *hint;
  }
  if (const auto it = v->find("compute_mode"); it != v->end() && !it->is_null()) {
    auto cm = compute_mode_from(*it);
    if (!cm) return fail(cm.error());
    in.compute_mode = *cm;
  }
  if (const auto it = v->find("rerank_enabled"); it != v->end() && !it->is_null()) {
    if (!it->is_boolean()) return fail(CoreError::json(invalid_type(*it, "a boolean")));
    in.rerank_enabled = it->get<bool>();
  }
  return in;
}

// The Ollama hint settles it at once, but another hint does not rule Ollama out: LmStudio with
// port 11434, Ollama's default, still gives true. The texts match anywhere in the lowercased URL,
// so a path of "/api/v1" matches while one ending in "/api" does not.
bool is_ollama_endpoint(std::string_view endpoint_url, ApiProviderHint hint) {
  if (hint == ApiProviderHint::Ollama) return true;
  const std::string lower = util::ascii_lower(endpoint_url);
  return lower.find(":11434") != std::string::npos || lower.find("ollama") != std::string::npos ||
         lower.find("/api/") != std::string::npos;
}

}  // namespace zorv::models
