#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/common_ops.hpp"
#include "storage_test_support.hpp"

namespace zorv::storage::testing {

inline constexpr std::size_t kDim = 384;
inline constexpr const char* kNow = "2024-05-01T10:00:00Z";

inline MemoryChunk make_chunk(std::string id, std::string doc_path, std::string content,
                              std::int64_t index = 0) {
  MemoryChunk c;
  c.id = std::move(id);
  c.doc_path = std::move(doc_path);
  c.doc_hash = "h-" + c.doc_path;
  c.chunk_index = index;
  c.kind = "memory";
  c.content = std::move(content);
  c.agent_id = "codex";
  c.project_id = "proj";
  c.visibility = "shared";
  c.token_count = 3;
  return c;
}

// A vector pointing mostly along one axis, so distances between seeds are easy to predict.
inline std::vector<float> unit_vector(std::size_t axis, std::size_t dim = kDim) {
  std::vector<float> v(dim, 0.0f);
  v[axis % dim] = 1.0f;
  return v;
}

// A store on a real file in its own temporary directory (core schema plus the shared extras).
struct StoreFixture {
  TempDir dir;
  StorePtr store;

  StoreFixture() {
    auto opened = open_store_full(dir.path() / "shared.db", 2);
    if (!opened) throw std::runtime_error(opened.error().message());
    store = *opened;
  }
  std::int64_t count(const std::string& sql) const { return read_int(*store, sql); }
};

}  // namespace zorv::storage::testing
