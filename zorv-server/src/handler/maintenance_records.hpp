/*
 * Describes the two storage records that make up a page of saved-memory results, so the record kit
 * can produce both their JSON and their schema. The summary covers one document and the page adds
 * database-wide totals around its items.
 */
#pragma once

// The result records of the memory maintenance tools: one database's persisted-memory page;
// the report of the noise cleaning is described beside its struct in the importers.

#include <string_view>
#include <tuple>

#include "importers/noise_filter.hpp"
#include "record_kit/record.hpp"
#include "storage/common_ops.hpp"

namespace zorv::record_kit {

template <>
struct RecordInfo<storage::PersistedMemorySummary> {
  static constexpr std::string_view name = "PersistedMemorySummary";
  static constexpr std::string_view type_id = "zorv_core::storage::PersistedMemorySummary";
  static const auto& fields() {
    using R = storage::PersistedMemorySummary;
    // These required keys have no description text. The order of the tuple is independent of the
    // struct, since entries are bound by member pointer rather than by position.
    static const auto f = std::tuple{
        required("doc_path", &R::doc_path),         required("kind", &R::kind),
        required("agent_id", &R::agent_id),         required("project_id", &R::project_id),
        required("visibility", &R::visibility),     required("chunk_count", &R::chunk_count),
        required("vector_count", &R::vector_count), required("total_tokens", &R::total_tokens),
        required("preview", &R::preview),           required("updated_at", &R::updated_at)};
    return f;
  }
};

template <>
struct RecordInfo<storage::PersistedMemoryPage> {
  static constexpr std::string_view name = "PersistedMemoryPage";
  static constexpr std::string_view type_id = "zorv_core::storage::PersistedMemoryPage";
  static const auto& fields() {
    using R = storage::PersistedMemoryPage;
    // The totals sit beside items as separate values, so a client should not work them out from
    // the number of items, which the requested limit can cut short.
    static const auto f = std::tuple{
        required("total_chunks", &R::total_chunks), required("total_vectors", &R::total_vectors),
        required("total_docs", &R::total_docs), required("vec_dim", &R::vec_dim),
        required("items", &R::items)};
    return f;
  }
};

}  // namespace zorv::record_kit
