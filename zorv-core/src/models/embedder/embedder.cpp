/*
 * Turns texts into embedding vectors through the mode held in an Embedder's configuration: an HTTP
 * API, a local llama server for GGUF weights, or the in-process ONNX road. embed_texts picks the
 * road and records the outcome as the active model status, while the helpers only return errors.
 * Both HTTP roads build their body with request_body and read the answer with
 * decode_embedding_reply, which accepts exactly one vector per input. The URL chosen by
 * embed_endpoint_url also decides which reply shape is expected, so the two must change together.
 */
#include "models/embedder/embedder.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <set>

#include "models/embedder/model_files.hpp"
#include "models/inventory/folder_measures.hpp"
#include "models/llama_runtime/model_server.hpp"
#include "models/runtime_state/active_model_status.hpp"
#include "platform/http_client.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::models {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// One non-number, null included, rejects the whole vector, so a reply never yields a shortened
// one.
Result<Vector> read_vector(const Json& v) {
  if (!v.is_array()) return fail(CoreError::http("embedding is not an array of numbers"));
  Vector out;
  out.reserve(v.size());
  for (const auto& x : v) {
    if (!x.is_number()) return fail(CoreError::http("embedding is not an array of numbers"));
    out.push_back(x.get<float>());
  }
  return out;
}

std::string request_body(const std::string& model, const std::vector<std::string>& texts) {
  nlohmann::ordered_json body;
  body["model"] = model;
  body["input"] = texts;
  // The replace handler swaps invalid UTF-8 for U+FFFD; the default handler would throw out of
  // this function, which has no Result to carry an error.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::vector<Vector>> api_embed(const Embedder& e, const ApiModelConfig& api,
                                      const std::vector<std::string>& texts) {
  const std::string url = embed_endpoint_url(api);
  // Ollama's own route answers in its own shape; its OpenAI-style route does not.
  const bool ollama_reply = url.ends_with("/api/embed");
  auto reply = platform::http_post_json(url, request_body(api.embed_model, texts),
                                        resolve_api_key(api), e.api_timeout());
  if (!reply) return fail(reply.error());
  // The status is checked before decoding, so an error page is reported with its status and body
  // rather than as a JSON parse failure.
  if (reply->status < 200 || reply->status > 299) {
    return fail(CoreError::model(fmt::format("Embedding API returned {}: {}",
                                             platform::status_line(reply->status), reply->body)));
  }
  return decode_embedding_reply(reply->body, ollama_reply, texts.size());
}

// Returns the server's device label beside the vectors because embed_texts needs it for the loaded
// status.
Result<std::pair<std::vector<Vector>, std::string>> gguf_embed(
    const LocalModelConfig& local, const fs::path& weight, const std::vector<std::string>& texts) {
  const bool cpu_only = local.compute_mode == ComputeMode::CpuOnly;
  auto server = ensure_llama_server(embed_llama_servers(), weight, std::nullopt, true, cpu_only);
  if (!server) return fail(server.error());
  auto reply = platform::http_post_json(
      fmt::format("http://127.0.0.1:{}/v1/embeddings", server->port),
      request_body("local-gguf", texts), std::nullopt,
      std::chrono::duration_cast<std::chrono::milliseconds>(kGgufEmbedTimeout));
  if (!reply) return fail(reply.error());
  if (reply->status < 200 || reply->status > 299) {
    return fail(CoreError::model(fmt::format("GGUF embedding error {}: {}",
                                             platform::status_line(reply->status), reply->body)));
  }
  // The request went to the /v1/embeddings route, hence the `data` shape and not Ollama's.
  auto vectors = decode_embedding_reply(reply->body, false, texts.size());
  if (!vectors) return fail(vectors.error());
  return std::pair{std::move(*vectors), server->device_label};
}

// The dimension shown in the status comes from the first vector alone; 0 stands for no vectors.
std::size_t first_dim(const std::vector<Vector>& v) {
  return v.empty() ? 0 : v.front().size();
}

}  // namespace

Result<Embedder> new_embedder(ModelConfig config) {
  return new_embedder_with_timeout(
      std::move(config), std::chrono::duration_cast<std::chrono::milliseconds>(kEmbedApiTimeout));
}

Result<Embedder> new_embedder_with_timeout(ModelConfig config,
                                           std::chrono::milliseconds api_timeout) {
  Embedder e;
  e.config_ = std::move(config);
  e.api_timeout_ = api_timeout;
  return e;
}

std::optional<std::string> resolve_api_key(const ApiModelConfig& api) {
  // Trimming serves only the blank test: a key that passes is returned as stored, with any
  // surrounding spaces. A blank stored key falls through to the environment variable.
  if (api.api_key && !util::trim_unicode_whitespace(*api.api_key).empty()) return api.api_key;
  if (api.api_key_env) {
    const char* value = std::getenv(api.api_key_env->c_str());
    if (value != nullptr) {
      const std::string_view v(value);
      // A value that is not valid UTF-8 counts as absent, like a blank one.
      if (util::is_valid_utf8(v) && !util::trim_unicode_whitespace(v).empty())
        return std::string(v);
    }
  }
  return std::nullopt;
}

std::string trim_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

Status check_api_endpoint(const std::string& endpoint_url, std::chrono::milliseconds timeout) {
  const std::string url = trim_trailing_slashes(util::trim_unicode_whitespace(endpoint_url));
  if (url.empty()) return fail(CoreError::config("API endpoint URL is required"));
  platform::HttpRequest request;
  request.url = url;
  request.timeout = timeout;
  request.connect_timeout = timeout;
  // The first bytes of a reply are the answer; a long one is cut off, not waited for.
  request.max_body_bytes = 64 * 1024;
  auto reply = platform::http_request(request);
  // The status is not looked at, so a 404 passes. Exceeding the body limit also passes, because
  // bytes had to arrive for that error to occur.
  if (reply || reply.error().code() == platform::kReplyTooLongCode) return {};
  return fail(reply.error());
}

std::string local_model_name(const LocalModelConfig& local) {
  if (!local.embed_path) return "local-model";
  // A path with a trailing slash has an empty filename: for "/m/bge/" the parent is "/m/bge",
  // which gives "bge". For "/" both are empty and the fallback name below applies.
  const fs::path name = local.embed_path->filename().empty()
                            ? local.embed_path->parent_path().filename()
                            : local.embed_path->filename();
  const std::string& raw = name.native();
  if (raw.empty() || !util::is_valid_utf8(raw)) return "local-model";
  return raw;
}

std::string embed_endpoint_url(const ApiModelConfig& api) {
  const std::string base = trim_trailing_slashes(api.endpoint_url);
  if (base.ends_with("/v1")) return base + "/embeddings";
  if (is_ollama_endpoint(base, api.provider_hint)) return base + "/api/embed";
  return base + "/v1/embeddings";
}

Result<std::vector<Vector>> decode_embedding_reply(std::string_view body, bool ollama,
                                                   std::size_t input_count) {
  Json j;
  try {
    j = Json::parse(body.begin(), body.end());
  } catch (const Json::exception& e) {
    return fail(CoreError::http(fmt::format("error decoding response body: {}", e.what())));
  }
  std::vector<Vector> out;
  if (ollama) {
    if (!j.is_object() || !j.contains("embeddings") || !j["embeddings"].is_array()) {
      return fail(CoreError::http("error decoding response body: missing field `embeddings`"));
    }
    for (const auto& v : j["embeddings"]) {
      auto vec = read_vector(v);
      if (!vec) return fail(vec.error());
      out.push_back(std::move(*vec));
    }
  } else {
    if (!j.is_object() || !j.contains("data") || !j["data"].is_array()) {
      return fail(CoreError::http("error decoding response body: missing field `data`"));
    }
    const Json& data = j["data"];
    // A single item with an `index` switches the whole reply to indexed order; an item without one
    // is then an error, so the two orders never mix.
    const bool indexed = std::any_of(data.begin(), data.end(), [](const Json& item) {
      return item.is_object() && item.contains("index");
    });
    // Indexed replies fill preset slots in whatever order they arrive, while positional ones
    // append to an empty list. With 3 inputs and indexes 2, 0, 1, the first item lands in out[2].
    out.resize(indexed ? input_count : 0);
    std::set<std::size_t> seen;
    for (std::size_t pos = 0; pos < data.size(); ++pos) {
      const Json& item = data[pos];
      // The member must be known to exist before item["embedding"], because operator[] on a const
      // object does not insert a missing key and is undefined there.
      if (!item.is_object() || !item.contains("embedding")) {
        return fail(CoreError::http("error decoding response body: missing field `embedding`"));
      }
      auto vec = read_vector(item["embedding"]);
      if (!vec) return fail(vec.error());
      if (!indexed) {
        out.push_back(std::move(*vec));
        continue;
      }
      const auto idx = item.find("index");
      // The parser stores non-negative integers as unsigned, so -1, 1.0 and "1" are all refused
      // here.
      if (idx == item.end() || !idx->is_number_unsigned()) {
        return fail(CoreError::model("Embedding reply item without a valid `index`"));
      }
      const auto i = idx->get<std::size_t>();
      // The range test guards the write to out[i], and the failed insert catches a repeat that
      // would overwrite an earlier vector. For 2 inputs, index 2 fails the first test and a second
      // 0 fails the other.
      if (i >= input_count || !seen.insert(i).second) {
        return fail(CoreError::model(fmt::format(
            "Embedding reply index {} is out of range or repeated for {} inputs", i, input_count)));
      }
      out[i] = std::move(*vec);
    }
    // out already has input_count slots here, so its size cannot reveal a gap; the count of
    // distinct indexes can. Indexes 0 and 2 for 3 inputs give 2 against 3 and fail.
    if (indexed && seen.size() != input_count) {
      return fail(CoreError::model(
          fmt::format("Embedding reply holds {} vectors for {} inputs", seen.size(), input_count)));
    }
  }
  // This is the count check for positional and Ollama replies, whose lists grow with what was
  // sent.
  if (out.size() != input_count) {
    return fail(CoreError::model(
        fmt::format("Embedding reply holds {} vectors for {} inputs", out.size(), input_count)));
  }
  return out;
}

Result<std::optional<std::vector<Vector>>> embed_texts(const Embedder& embedder,
                                                       const std::vector<std::string>& texts) {
  using Out = std::optional<std::vector<Vector>>;
  // Comes before the mode is examined, so no texts means an empty list in every mode, with no
  // request made and no status changed. An empty optional is kept for the mode without a model.
  if (texts.empty()) return Out{std::vector<Vector>{}};
  const ModelMode& mode = embedder.config().mode;
  if (std::holds_alternative<InstantLight>(mode)) {
    record_status_instant_light();
    return Out{};
  }
  if (const auto* api = std::get_if<ApiModelConfig>(&mode)) {
    auto vectors = api_embed(embedder, *api, texts);
    if (!vectors) {
      record_status_api_error(api->embed_model, vectors.error().message());
      return fail(vectors.error());
    }
    record_status_api_loaded(api->embed_model, first_dim(*vectors));
    return Out{std::move(*vectors)};
  }
  // std::get throws if the variant holds something else, so a newly added mode needs its own
  // branch above this line.
  const auto& local = std::get<LocalModelConfig>(mode);
  const std::string name = local_model_name(local);
  // A folder with an ONNX weight takes the ONNX road; the GGUF search walks the folder tree, so
  // it only runs when the cheaper ONNX look-up finds nothing.
  const auto gguf_weight = local.embed_path && !find_onnx_model_file(*local.embed_path)
                               ? find_gguf_weight(*local.embed_path)
                               : std::nullopt;
  // Once a GGUF weight is found its result is final: a failure is recorded and returned, with no
  // second try through ONNX.
  if (gguf_weight) {
    auto result = gguf_embed(local, *gguf_weight, texts);
    if (!result) {
      record_status_local_error(name, result.error().message());
      return fail(result.error());
    }
    record_status_local_loaded(name, result->second, first_dim(result->first));
    return Out{std::move(result->first)};
  }
  // Reached when an ONNX weight exists, when no embed_path is set, or when neither search finds a
  // weight; in the last two cases the engine is still called with the configuration as it stands.
  auto vectors = run_local_onnx_embedding(local, texts);
  if (!vectors) {
    record_status_local_error(name, vectors.error().message());
    return fail(vectors.error());
  }
  return Out{std::move(*vectors)};
}

}  // namespace zorv::models
