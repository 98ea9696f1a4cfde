#include "projects/chunk_listings.hpp"

#include "storage/common_ops.hpp"
#include "util/text.hpp"
#include "util/unicode_space.hpp"

namespace zorv::projects {

namespace {

std::optional<std::string> kind_filter(const std::optional<std::string>& kind) {
  if (!kind) return std::nullopt;
  const std::string lowered = util::ascii_lower(util::trim_unicode_whitespace(*kind));
  if (lowered.empty() || lowered == "all") return std::nullopt;
  return lowered;
}

}  // namespace

Result<std::vector<storage::ChatChunkEntry>> search_chat_chunks(const core::HomeLayout& home,
                                                                std::optional<std::string> filter) {
  return storage::list_chat_chunks(home, storage::like_filter_pattern(filter));
}

Result<std::vector<storage::MemoryChunkEntry>> list_memory_chunks(const core::HomeLayout& home,
                                                                  std::optional<std::string> filter,
                                                                  std::optional<std::string> kind) {
  return storage::list_recent_chunks(home, kind_filter(kind), storage::like_filter_pattern(filter));
}

json::Value serialize_catalog_chat_row(const storage::ChatChunkEntry& row) {
  return json::Value{
      {"id", row.id},
      {"agent_id", row.agent_id},
      {"doc_path", row.doc_path},
      {"token_count", row.token_count},
      {"updated_at", row.updated_at},
      {"content", row.content},
      {"metadata_json", row.metadata_json},
  };
}

json::Value serialize_catalog_chunk_row(const storage::MemoryChunkEntry& row) {
  return json::Value{
      {"id", row.id},
      {"kind", row.kind},
      {"project_id", row.project_id},
      {"agent_id", row.agent_id},
      {"doc_path", row.doc_path},
      {"token_count", row.token_count},
      {"updated_at", row.updated_at},
      {"content", row.content},
  };
}

}  // namespace zorv::projects
