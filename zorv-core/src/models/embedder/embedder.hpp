#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "error/core_error.hpp"
#include "models/embedder/onnx_engine.hpp"
#include "models/model_config.hpp"

namespace zorv::models {

inline constexpr std::chrono::seconds kEmbedApiTimeout{30};
inline constexpr std::chrono::seconds kGgufEmbedTimeout{60};

// Built from one configuration for one unit of work; later changes of the stored configuration
// do not reach it.
class Embedder {
 public:
  [[nodiscard]] const ModelConfig& config() const noexcept { return config_; }
  [[nodiscard]] std::chrono::milliseconds api_timeout() const noexcept { return api_timeout_; }

 private:
  friend Result<Embedder> new_embedder(ModelConfig config);
  friend Result<Embedder> new_embedder_with_timeout(ModelConfig config,
                                                    std::chrono::milliseconds api_timeout);
  ModelConfig config_;
  std::chrono::milliseconds api_timeout_{kEmbedApiTimeout};
};

Result<Embedder> new_embedder(ModelConfig config);
// The same with another time limit for API requests (tests of the time-out path).
Result<Embedder> new_embedder_with_timeout(ModelConfig config,
                                           std::chrono::milliseconds api_timeout);

// Vectors for the texts, one per text in input order; nothing (not an error) when no embedding
// model is configured. Blocking: callers on the async runtime move it to the blocking pool.
Result<std::optional<std::vector<Vector>>> embed_texts(const Embedder& embedder,
                                                       const std::vector<std::string>& texts);

// The key to send in API mode: a stored non-blank key, else a non-blank variable named by
// `api_key_env`; read anew on every call.
std::optional<std::string> resolve_api_key(const ApiModelConfig& api);

// The endpoint URL with every trailing "/" removed.
std::string trim_trailing_slashes(std::string_view url);
std::string embed_endpoint_url(const ApiModelConfig& api);
// Whether anything answers HTTP at an API endpoint before it is stored: any reply, whatever its
// status, is an answer; a failure says why nothing did (refused, no such host, timed out). No
// key is sent: the endpoint is not trusted with one before the user stored it.
inline constexpr std::chrono::seconds kEndpointCheckTimeout{5};
Status check_api_endpoint(const std::string& endpoint_url,
                          std::chrono::milliseconds timeout = kEndpointCheckTimeout);

// The name a local set-up shows: its model folder's name, "local-model" without a usable one.
std::string local_model_name(const LocalModelConfig& local);

// Orders reply vectors by their `index` members (by position when the reply sends none);
// fewer or more vectors than inputs, or an index out of range or repeated, is an error.
Result<std::vector<Vector>> decode_embedding_reply(std::string_view body, bool ollama,
                                                   std::size_t input_count);

}  // namespace zorv::models
