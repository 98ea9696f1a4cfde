#pragma once

// Context retrieval: one request in, one cited and token-budgeted context brief out.

#include "error/core_error.hpp"
#include "models/model_config.hpp"
#include "retrieval/retrieval_records.hpp"
#include "retrieval/retrieval_services.hpp"
#include "storage/db_router.hpp"

namespace zorv::retrieval {

inline constexpr std::uint64_t kMinMaxTokens = 300;
inline constexpr std::uint64_t kMaxMaxTokens = 700;
inline constexpr std::uint64_t kMaxHits = 15;
inline constexpr std::uint64_t kChatImportBudgetMs = 150;
inline constexpr std::uint64_t kCapsuleTokens = 250;

// The document paths of the candidates each stage handed on, in its order: "recall" (every
// database searched), "scope" (cross-project and work-locked rules), "graph" (superseded
// removed, related chunks added), "band" (scored, ordered and cut by the confidence band),
// "verified" (snippets no longer found in their file removed) and "hits" (limit and budget).
// Filled only when asked for; it lets a measurement say which stage lost a document.
struct RetrievalTrace {
  struct Stage {
    std::string name;
    std::vector<std::string> doc_paths;
  };
  std::vector<Stage> stages;
};

// Blocking: database reads, git, the query embedding and reranking all run on the caller's
// thread, so callers on the network threads move it to the blocking pool.
Result<CtxRetrieveResult> retrieve_context(storage::DbRouter& router, models::ModelConfig config,
                                           CtxRetrieveRequest request,
                                           const RetrievalServices& services,
                                           RetrievalTrace* trace = nullptr);

}  // namespace zorv::retrieval
