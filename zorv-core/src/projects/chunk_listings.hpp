#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "util/json.hpp"

// The window's chat and chunk catalogs: the newest chunks of the shared database, read on a
// connection of their own.
namespace zorv::projects {

struct ChatChunkEntry {
  std::string id;
  std::string agent_id;
  std::string doc_path;
  std::int64_t token_count = 0;
  std::string updated_at;
  std::string content;
  std::string metadata_json;  // stored JSON text, not parsed

  friend bool operator==(const ChatChunkEntry&, const ChatChunkEntry&) = default;
};

struct MemoryChunkEntry {
  std::string id;
  std::string kind;
  std::string project_id;
  std::string agent_id;
  std::string doc_path;
  std::int64_t token_count = 0;
  std::string updated_at;
  std::string content;

  friend bool operator==(const MemoryChunkEntry&, const MemoryChunkEntry&) = default;
};

// Chat chunks (doc_path "chat://..."), newest first, at most 100, whose content, path or agent
// contains the filter (ASCII case ignored; "%" and "_" are wildcards). Empty without shared.db.
Result<std::vector<ChatChunkEntry>> search_chat_chunks(const HomeLayout& home,
                                                       std::optional<std::string> filter);
// Chunks of every kind, newest first, at most 120, filtered by kind ("all" in any case or blank:
// any) and by a substring of content, path or project.
Result<std::vector<MemoryChunkEntry>> list_memory_chunks(const HomeLayout& home,
                                                         std::optional<std::string> filter,
                                                         std::optional<std::string> kind);

json::Value serialize_catalog_chat_row(const ChatChunkEntry& row);
json::Value serialize_catalog_chunk_row(const MemoryChunkEntry& row);

}  // namespace zorv::projects
