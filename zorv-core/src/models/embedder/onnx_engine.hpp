#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error/core_error.hpp"
#include "models/model_config.hpp"

namespace zorv::models {

using Vector = std::vector<float>;

// The library tag of device labels for the packed-model engine.
inline constexpr std::string_view kEmbedLibraryTag = "(zorv-embed)";

struct OnnxDevice {
  std::vector<std::string> providers;  // in append order
  std::string label;
};

OnnxDevice select_onnx_device(ComputeMode mode);

// Texts per model run of the packed-model engine: a published size (0 = automatic) is raised
// to 16 and capped at 1024; automatic is 8 per logical CPU within 32..192 on the CPU (32 when
// the count is unknown) and 512 otherwise.
std::size_t embed_batch_size_for(std::uint64_t published, ComputeMode mode, unsigned logical_cpus);
std::size_t local_embed_batch_size(ComputeMode mode);

// Embeds texts with the local ONNX model of `config.embed_path`, keeping the loaded model in
// the process-wide cache. Blocking: callers run it on the blocking-work pool.
Result<std::vector<Vector>> run_local_onnx_embedding(const LocalModelConfig& config,
                                                     const std::vector<std::string>& texts);

// Drops the cached engine when forced or idle for at least `idle_secs` whole seconds, then runs
// `while_locked` still holding the cache lock (which keeps the lock order cache, model servers,
// status); true when dropped. Waits for a running embedding.
bool drop_local_embed_cache(std::uint64_t idle_secs, bool force,
                            const std::function<void()>& while_locked = {});
bool local_embed_cache_loaded();

// A cross-encoder run for local reranking: raw scores of (query, document) pairs, in input
// order. Builds and drops its model on every call.
Result<std::vector<float>> score_pairs_with_onnx(const std::filesystem::path& model_file,
                                                 std::string_view tokenizer_json,
                                                 std::string_view query,
                                                 const std::vector<std::string>& documents);

}  // namespace zorv::models
