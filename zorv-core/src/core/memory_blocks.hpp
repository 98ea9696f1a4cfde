#pragma once

#include <array>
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
// The files of the memory folder commits append their blocks to, under the file's
// `home_file_lock`.
inline constexpr std::array<std::string_view, 3> kCommitMemoryFiles = {
    "reflexes.md", "decisions.md", "staging_review.md"};

// [a-z0-9_-], at most 48 characters, "item" when nothing is left.
std::string memory_key_slug(std::string_view key);
// "mem:<slug>:<first 12 hex digits of SHA-256 of key:content>": the id chunks of memories had
// before their agent and tier were part of it. Blocks without a marker are read by it.
std::string memory_chunk_id(std::string_view key, std::string_view content);
// "mem:<slug>:<first 12 hex digits of SHA-256 of agent:tier:key:content>", the id of the chunk
// of the memory of this agent, tier, key and content: the same key and text committed by two
// agents or in two tiers are two memories with two ids.
std::string memory_chunk_id(std::string_view agent_id, std::string_view tier, std::string_view key,
                            std::string_view content);

// Who a block is the record of, written as an HTML comment right after its heading.
struct MemoryMarker {
  std::string chunk_id;
  std::string agent_id;
  std::string visibility;
};
// "<!-- zorv-memory id=<chunk id> agent=<agent> visibility=<visibility> -->".
std::string memory_marker_line(const MemoryMarker& marker);
// The marker a line (without its line feed) is; nothing when it is none.
std::optional<MemoryMarker> parse_memory_marker(std::string_view line);

// "\n## <title>\n[<marker>\n]- **Recorded:** `<recorded_at>`[\n- **Evidence:** <a; b>]\n\n
// <content>\n".
std::string memory_block(std::string_view title, std::string_view recorded_at,
                         std::string_view content, const std::vector<std::string>& evidence,
                         const std::optional<MemoryMarker>& marker = std::nullopt);

// One way to read a stretch of text as a commit's block: [begin, end) of the text, and the id
// and content of the memory it would be the copy of.
// A block with a marker is read once: it is the memory its marker names, whatever its bytes
// became, and it runs to the next marked block (or the text's end), since its content may hold
// anything, a copied block head included.
struct MemoryBlockReading {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string chunk_id;
  std::string content;
  std::optional<MemoryMarker> marker;
  std::size_t body = 0;  // where the content begins
};

// Every reading of the blocks in `text`. A content may itself hold headings, so an unmarked
// block may end before any later heading; each such end is one reading, in order, and so is
// each key a title may stand for (a skill candidate's title, or the title itself).
std::vector<MemoryBlockReading> read_memory_blocks(std::string_view text);

// Where the marked block `reading` ends when its bytes still end with `content` as committed:
// there, so that text written after it in the file stays the file's; else `reading.end`.
std::size_t marked_block_end(std::string_view text, const MemoryBlockReading& reading,
                             std::string_view content);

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

// Every block of the memory `chunk_id` in `text`, in order: the marked ones that name it and
// the unmarked ones read as it (a retry of an older build may have doubled one). `content` is
// the memory's content as committed, which a marked block's end is judged by.
std::vector<MemoryBlockSpan> find_memory_blocks(std::string_view text, std::string_view chunk_id,
                                                std::string_view content);

}  // namespace zorv::core
