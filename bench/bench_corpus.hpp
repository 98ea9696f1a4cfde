// The generated chunks the search benchmarks fill their stores with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "storage/common_ops.hpp"

namespace zorv::bench {

// Chunk `i` of a generated corpus: eight chunks a document named
// `<doc_prefix><i / 8><doc_suffix>`, the owner left to the caller.
inline storage::MemoryChunk corpus_chunk(std::size_t i, std::string content, std::size_t words,
                                         const std::string& doc_prefix,
                                         const std::string& doc_suffix = "") {
  storage::MemoryChunk c;
  c.id = "c" + std::to_string(i);
  c.doc_path = doc_prefix + std::to_string(i / 8) + doc_suffix;
  c.doc_hash = "h";
  c.chunk_index = static_cast<std::int64_t>(i % 8);
  c.kind = "memory";
  c.content = std::move(content);
  c.token_count = static_cast<std::int64_t>(words);
  return c;
}

}  // namespace zorv::bench
