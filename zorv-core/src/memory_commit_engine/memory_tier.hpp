#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/memory_blocks.hpp"
#include "error/core_error.hpp"

namespace zorv::memory_commit_engine {

enum class MemoryTier : std::uint8_t {
  short_term,
  long_term,
  project,
  global,
  hybrid,
  skill_candidate,
};

inline constexpr std::array<std::string_view, 6> kMemoryTierNames = {
    "short_term", "long_term", "project", "global", "hybrid", "skill_candidate"};

std::string_view tier_name(MemoryTier tier);
// Exactly the six names, after trimming and ASCII lower-casing; "auto" is not one of them.
Result<MemoryTier> parse_memory_tier(std::string_view text);
// A valid name as given; "auto" or anything else is inferred from keywords of the text.
MemoryTier resolve_memory_tier(std::string_view requested, std::string_view key,
                               std::string_view content);
using core::memory_key_slug;
// "memory://<tier>/<slug>".
std::string memory_uri(MemoryTier tier, std::string_view key);

// The markdown file a tier records to outside isolated projects; empty for none.
std::string_view tier_markdown_file(MemoryTier tier);

// The path of a tier's markdown file inside `memory_dir`, as text.
Result<std::string> memory_markdown_path(const std::filesystem::path& memory_dir,
                                         std::string_view file_name);

// A block appended to a memory file, with what it takes to take it back.
struct MarkdownAppend {
  std::filesystem::path path;
  std::uint64_t size_before = 0;
  bool existed = true;
};

// Appends one block to `file_name` inside `memory_dir` in a single write, with `marker` after
// its heading. A write that fails
// or lands only in part (a full disk) is cut back off before the error returns, so the file
// is as before. The caller holds the file's `home_file_lock`: the importers rewrite these
// files whole under it, and an append during such a rewrite would be lost.
Result<MarkdownAppend> append_memory_markdown(const std::filesystem::path& memory_dir,
                                              std::string_view file_name, std::string_view title,
                                              std::string_view content,
                                              const std::vector<std::string>& evidence,
                                              const core::MemoryMarker& marker);

// Takes an appended block back off: the file gets its former length again (a file the append
// created is removed). Still under the file's `home_file_lock`, so nothing was added after it.
Status undo_memory_markdown(const MarkdownAppend& appended);

// Whether the file already holds a block of the memory `chunk_id` (read as the indexer reads
// blocks, whatever their time stamp and evidence); a missing file holds none. The caller holds
// the file's `home_file_lock`.
Result<bool> memory_markdown_has_block(const std::filesystem::path& memory_dir,
                                       std::string_view file_name, const std::string& chunk_id);

// Cuts every block of the memory `chunk_id` (committed with `content`) out of the file,
// rewriting the rest as it was; the number cut, 0 when the file holds none. The caller holds
// the file's `home_file_lock`.
Result<std::size_t> remove_memory_markdown_blocks(const std::filesystem::path& memory_dir,
                                                  std::string_view file_name,
                                                  std::string_view chunk_id,
                                                  std::string_view content);

// The block as appended; `recorded_at` is the RFC 3339 time of the append.
std::string memory_markdown_block(std::string_view title, std::string_view recorded_at,
                                  std::string_view content,
                                  const std::vector<std::string>& evidence,
                                  const std::optional<core::MemoryMarker>& marker = std::nullopt);

}  // namespace zorv::memory_commit_engine
