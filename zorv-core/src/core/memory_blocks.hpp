#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The block a committed memory leaves in its markdown file, and the names a commit derives from
// its key and content. The commit writes both the block and a chunk of its own; the indexer
// reads the blocks back to tell a file's copy of a stored memory from text only the file holds.
namespace zorv::core {

// The title of a skill candidate's block is this followed by its key.
inline constexpr std::string_view kSkillCandidateTitlePrefix = "Skill Candidate: ";
// Where a committed memory's own chunk lives: "memory://<tier>/<slug>".
inline constexpr std::string_view kMemoryDocPrefix = "memory://";

// [a-z0-9_-], at most 48 characters, "item" when nothing is left.
std::string memory_key_slug(std::string_view key);
// "mem:<slug>:<first 12 hex digits of SHA-256 of key:content>", the id of the memory's chunk.
std::string memory_chunk_id(std::string_view key, std::string_view content);

// "\n## <title>\n- **Recorded:** `<recorded_at>`[\n- **Evidence:** <a; b>]\n\n<content>\n".
std::string memory_block(std::string_view title, std::string_view recorded_at,
                         std::string_view content, const std::vector<std::string>& evidence);

// One way to read a stretch of text as a commit's block: [begin, end) of the text, and the id
// and content of the memory it would be the copy of.
struct MemoryBlockReading {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string chunk_id;
  std::string content;
};

// Every reading of the blocks in `text`. A content may itself hold headings, so a block may end
// before any later heading; each such end is one reading, in order, and so is each key a title
// may stand for (a skill candidate's title, or the title itself).
std::vector<MemoryBlockReading> read_memory_blocks(std::string_view text);

// Where the last block of `text` begins; npos when it holds none. A head is known only once its
// heading lines are whole, and every block before it ends where the next begins, so
// `read_memory_blocks` of the text up to there and of the text from there read together as
// that of the whole: a long file can be read piece by piece, cut at such a begin.
std::size_t last_memory_block_begin(std::string_view text);

// Where [begin, end) of `text` is the block of the memory with this title and content, written
// at any time and with any evidence; the first such block, nothing when there is none.
struct MemoryBlockSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};
std::optional<MemoryBlockSpan> find_memory_block(std::string_view text, std::string_view title,
                                                 std::string_view content);

}  // namespace zorv::core
