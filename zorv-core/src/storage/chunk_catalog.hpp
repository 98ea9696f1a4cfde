#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "storage/sqlite.hpp"

// The window's chat and chunk catalogs: the newest chunks of the shared database, read on a
// connection of their own (outside the file's store), so a listing works before the router is
// up. Both are empty, and nothing is created, when shared.db is absent.
namespace zorv::storage {

// A connection of its own to shared.db, with the pragmas and schema in place; nothing, and
// nothing created, when the file is absent.
Result<std::optional<Connection>> open_catalog_db(const core::HomeLayout& home);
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

// Chat chunks (doc_path "chat://...", ASCII case ignored), newest first, at most 100, whose
// lower-cased content, path or agent is LIKE the pattern; no pattern: all of them.
Result<std::vector<ChatChunkEntry>> list_chat_chunks(const core::HomeLayout& home,
                                                     std::optional<std::string> like_pattern);
// Chunks of every kind, newest first, at most 120, of this lower-case kind (nothing: any) and
// whose lower-cased content, path or project is LIKE the pattern.
Result<std::vector<MemoryChunkEntry>> list_recent_chunks(const core::HomeLayout& home,
                                                         std::optional<std::string> kind,
                                                         std::optional<std::string> like_pattern);

}  // namespace zorv::storage
