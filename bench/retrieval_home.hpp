// The generated home the retrieval benchmarks ask: one agent's store of Zipf-worded chunks,
// and the query they send it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "bench_corpus.hpp"
#include "bench_support.hpp"
#include "storage/common_ops.hpp"
#include "storage/db_router.hpp"

namespace zorv::bench {

inline constexpr std::size_t kRetrievalWordsPerChunk = 40;
inline constexpr std::size_t kRetrievalVocabulary = 5000;
inline constexpr const char* kRetrievalAgent = "vovoreroder";
inline constexpr const char* kRetrievalQuery = "w17 w123 w2048";

// `size` chunks in the agent's store, written in batches; the same chunks for the same size.
inline void write_retrieval_home(storage::DbRouter& router, std::size_t size) {
  constexpr std::size_t kBatch = 5000;
  auto db = router.get_agent_store(kRetrievalAgent);
  if (!db) die(db.error().message());
  std::mt19937 rng(static_cast<std::uint32_t>(size));
  ZipfText text(kRetrievalVocabulary, kRetrievalWordsPerChunk);
  for (std::size_t start = 0; start < size; start += kBatch) {
    std::vector<storage::MemoryChunk> chunks;
    for (std::size_t i = start; i < std::min(size, start + kBatch); ++i) {
      auto c = corpus_chunk(i, text.next(rng), kRetrievalWordsPerChunk, "memory://doc");
      c.agent_id = kRetrievalAgent;
      c.project_id = "global";
      c.visibility = "private";
      chunks.push_back(std::move(c));
    }
    auto r = storage::upsert_chunks(*(*db)->store, std::move(chunks), "2024-05-01T10:00:00Z");
    if (!r) die(r.error().message());
  }
}

}  // namespace zorv::bench
