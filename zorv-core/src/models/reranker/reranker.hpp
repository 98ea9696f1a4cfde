/*
 * Declares the reranking entry points and the Reranker that carries their configuration and API
 * timeout. rerank_candidates is the road with fallbacks; run_local_rerank and lexical_rerank are
 * single roads that can be called on their own.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/core_error.hpp"
#include "models/model_config.hpp"

namespace zorv::models {

inline constexpr std::chrono::seconds kRerankApiTimeout{20};

using RerankHit = std::pair<std::uint64_t, float>;  // document index, score

// Callers get read access only; the two friend functions fill the fields. The reference from
// `config()` lives no longer than the Reranker.
class Reranker {
 public:
  [[nodiscard]] const ModelConfig& config() const noexcept { return config_; }
  [[nodiscard]] std::chrono::milliseconds timeout() const noexcept { return timeout_; }

 private:
  friend Result<Reranker> new_reranker(ModelConfig config);
  friend Result<Reranker> new_reranker_with_timeout(ModelConfig config,
                                                    std::chrono::milliseconds timeout);
  ModelConfig config_;
  std::chrono::milliseconds timeout_{kRerankApiTimeout};
};

Result<Reranker> new_reranker(ModelConfig config);
Result<Reranker> new_reranker_with_timeout(ModelConfig config, std::chrono::milliseconds timeout);

// Best first. Never fails: any failure of the API or local road is logged as a warning and the
// lexical order is returned instead. Blocking.
std::vector<RerankHit> rerank_candidates(const Reranker& reranker, std::string_view query,
                                         const std::vector<std::string>& documents);
// Unlike rerank_candidates, this hands a failure to the caller as an error and does not fall back.
Result<std::vector<RerankHit>> run_local_rerank(const LocalModelConfig& local,
                                                std::string_view query,
                                                const std::vector<std::string>& documents);
// Gives one hit per document, including those that share no term with the query, which score 0.
std::vector<RerankHit> lexical_rerank(std::string_view query,
                                      const std::vector<std::string>& documents);
std::set<std::string> lexical_terms(std::string_view text);
std::string rerank_endpoint_url(std::string_view endpoint_url);

}  // namespace zorv::models
