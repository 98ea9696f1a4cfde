#pragma once

#include <string_view>
#include <vector>

#include "storage/common_ops.hpp"

// Splits a markdown document into heading sections (parent chunks) and, for long sections,
// overlapping word windows under them (child chunks).
namespace zorv::storage {

// A section longer than this many estimated tokens also gets word windows.
inline constexpr std::uint64_t kChildWindowMinTokens = 260;
inline constexpr std::size_t kChildWindowWords = 180;
inline constexpr std::size_t kChildWindowStride = 150;

// Pure: no I/O, no clock, no failure. Blank text gives no chunks. Each chunk's doc_hash is the
// SHA-256 of `text`; chunk ids are keyed by the document path and its text together, so the
// same text stored under two paths gives two sets of ids that never clash.
std::vector<MemoryChunk> chunk_markdown(std::string_view doc_path, std::string_view text,
                                        std::string_view agent_id, std::string_view project_id,
                                        std::string_view kind, std::string_view visibility);

// The key the chunk ids of one document start with.
std::string chunk_id_key(std::string_view doc_path, std::string_view text);

}  // namespace zorv::storage
