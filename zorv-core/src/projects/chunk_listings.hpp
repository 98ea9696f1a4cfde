#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "storage/chunk_catalog.hpp"
#include "util/json.hpp"

// The window's chat and chunk catalogs: the newest chunks of the shared database, read by the
// store's catalog listings from the filters the window gives.
namespace zorv::projects {

// Chat chunks (doc_path "chat://..."), newest first, at most 100, whose content, path or agent
// contains the filter (ASCII case ignored; "%" and "_" are wildcards). Empty without shared.db.
Result<std::vector<storage::ChatChunkEntry>> search_chat_chunks(const core::HomeLayout& home,
                                                                std::optional<std::string> filter);
// Chunks of every kind, newest first, at most 120, filtered by kind ("all" in any case or blank:
// any) and by a substring of content, path or project.
Result<std::vector<storage::MemoryChunkEntry>> list_memory_chunks(const core::HomeLayout& home,
                                                                  std::optional<std::string> filter,
                                                                  std::optional<std::string> kind);

json::Value serialize_catalog_chat_row(const storage::ChatChunkEntry& row);
json::Value serialize_catalog_chunk_row(const storage::MemoryChunkEntry& row);

}  // namespace zorv::projects
