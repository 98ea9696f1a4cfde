#include "memory_commit_engine/memory_tier.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <span>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "core/contained_path.hpp"
#include "core/memory_blocks.hpp"
#include "platform/file_io.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/unicode_space.hpp"

namespace zorv::memory_commit_engine {

namespace {

// Where one reading of a block stands in its file, found by a hash of the chunk id it is read
// as: a few bytes per memory, where the ids themselves would cost a string each.
struct BlockSpot {
  std::uint64_t id_hash = 0;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  friend bool operator<(const BlockSpot& a, const BlockSpot& b) { return a.id_hash < b.id_hash; }
};

// What this process has read of one memory file: where its blocks are, and the file as it was
// then (its identity, its length and its last bytes). A file that has only grown since is read
// from where the last reading stopped, so a commit costs the bytes appended since the last one,
// not the whole file; any other change (rewritten, cut, replaced) reads it anew.
struct KnownBlocks {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::string edge;               // the last bytes before `size`
  std::vector<BlockSpot> sorted;  // by id_hash
  std::vector<BlockSpot> recent;  // read since the last merge into `sorted`
};

constexpr std::size_t kEdgeBytes = 64;
// A file is read this much at a time, cut at the last block begun, so that what one reading
// holds is bounded by the largest block, not by the file.
constexpr std::uint64_t kPieceBytes = std::uint64_t{4} << 20;
// Blocks read since the last merge, beyond which they are sorted into the rest.
constexpr std::size_t kRecentSpots = 1024;

std::mutex& known_mutex() {
  static std::mutex mu;
  return mu;
}
// Guarded by known_mutex().
std::unordered_map<std::string, KnownBlocks>& known_files() {
  static std::unordered_map<std::string, KnownBlocks> files;
  return files;
}

void forget_known(const std::filesystem::path& path) {
  std::lock_guard lock(known_mutex());
  known_files().erase(path.string());
}

std::uint64_t id_hash(std::string_view chunk_id) {
  return std::hash<std::string_view>{}(chunk_id);
}

Status read_range_into(platform::FileHandle& file, std::uint64_t from, std::uint64_t to,
                       std::string& out) {
  const std::size_t kept = out.size();
  out.resize(kept + (to - from));
  std::size_t got = 0;
  while (got < to - from) {
    auto n = file.read_at(std::span<char>(out.data() + kept + got, to - from - got), from + got);
    if (!n) {
      out.resize(kept);
      return fail(n.error());
    }
    if (*n == 0) break;
    got += *n;
  }
  out.resize(kept + got);
  return {};
}

void keep_edge(KnownBlocks& known, std::string_view read) {
  // Only the last bytes stay; the string never holds more than twice as many.
  if (read.size() >= kEdgeBytes) {
    known.edge.assign(read.substr(read.size() - kEdgeBytes));
    return;
  }
  known.edge.append(read);
  if (known.edge.size() > kEdgeBytes) known.edge.erase(0, known.edge.size() - kEdgeBytes);
}

void merge_recent(KnownBlocks& known) {
  std::sort(known.recent.begin(), known.recent.end());
  const auto middle = static_cast<std::ptrdiff_t>(known.sorted.size());
  known.sorted.reserve(known.sorted.size() + known.recent.size());
  known.sorted.insert(known.sorted.end(), known.recent.begin(), known.recent.end());
  std::inplace_merge(known.sorted.begin(), known.sorted.begin() + middle, known.sorted.end());
  known.recent.clear();
  if (known.recent.capacity() > 2 * kRecentSpots) known.recent.shrink_to_fit();
}

// Notes the blocks of `text`, the file's bytes from `known.size` on.
void note_blocks(KnownBlocks& known, std::string_view text) {
  for (const auto& reading : core::read_memory_blocks(text)) {
    known.recent.push_back(
        {id_hash(reading.chunk_id), known.size + reading.begin, known.size + reading.end});
  }
  keep_edge(known, text);
  known.size += text.size();
}

// Reads what the file gained since `known.size`, piece by piece, noting where each block is.
Status read_gained(platform::FileHandle& file, std::uint64_t file_size, KnownBlocks& known) {
  std::string text;  // the bytes from known.size not yet noted
  while (known.size + text.size() < file_size) {
    const std::size_t had = text.size();
    const std::uint64_t from = known.size + had;
    if (auto read = read_range_into(file, from, std::min(file_size, from + kPieceBytes), text);
        !read) {
      return read;
    }
    // At the end (or the file ended early): the rest is read as it is.
    if (text.size() == had || known.size + text.size() >= file_size) {
      note_blocks(known, text);
      break;
    }
    const std::size_t cut = core::last_memory_block_begin(text);
    // One block longer than what is read so far: it is read on.
    if (cut == std::string_view::npos || cut == 0) continue;
    note_blocks(known, std::string_view(text).substr(0, cut));
    text.erase(0, cut);
  }
  if (known.recent.size() >= kRecentSpots) merge_recent(known);
  return {};
}

// Whether a block read at `spot` is the memory of `chunk_id`: its bytes read again, as alone.
Result<bool> spot_holds(platform::FileHandle& file, const BlockSpot& spot,
                        const std::string& chunk_id) {
  std::string block;
  if (auto read = read_range_into(file, spot.begin, spot.end, block); !read) {
    return fail(read.error());
  }
  for (const auto& reading : core::read_memory_blocks(block)) {
    if (reading.chunk_id == chunk_id) return true;
  }
  return false;
}

Result<bool> known_holds(platform::FileHandle& file, const KnownBlocks& known,
                         const std::string& chunk_id) {
  const BlockSpot wanted{id_hash(chunk_id), 0, 0};
  auto [first, last] = std::equal_range(known.sorted.begin(), known.sorted.end(), wanted);
  for (auto it = first; it != last; ++it) {
    auto held = spot_holds(file, *it, chunk_id);
    if (!held || *held) return held;
  }
  for (const BlockSpot& spot : known.recent) {
    if (spot.id_hash != wanted.id_hash) continue;
    auto held = spot_holds(file, spot, chunk_id);
    if (!held || *held) return held;
  }
  return false;
}

Result<bool> file_holds_memory(const std::filesystem::path& path, const std::string& chunk_id) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(CoreError::io(ec, path));
    forget_known(path);
    return false;
  }
  auto file = platform::FileHandle::open_for_read(path);
  if (!file) return fail(file.error());
  auto id = file->identity();
  if (!id) return fail(id.error());
  std::lock_guard lock(known_mutex());
  KnownBlocks& known = known_files()[path.string()];
  bool grown = known.size > 0 && known.device == id->device && known.inode == id->inode &&
               id->size >= known.size;
  if (grown) {
    std::string edge;
    if (auto read = read_range_into(*file, known.size - known.edge.size(), known.size, edge);
        !read) {
      return fail(read.error());
    }
    grown = edge == known.edge;
  }
  if (!grown) known = KnownBlocks{};
  known.device = id->device;
  known.inode = id->inode;
  if (auto read = read_gained(*file, id->size, known); !read) return fail(read.error());
  return known_holds(*file, known, chunk_id);
}

}  // namespace

std::string_view tier_name(MemoryTier tier) {
  return kMemoryTierNames[static_cast<std::size_t>(tier)];
}

Result<MemoryTier> parse_memory_tier(std::string_view text) {
  const std::string name = util::ascii_lower(util::trim_unicode_whitespace(text));
  for (std::size_t i = 0; i < kMemoryTierNames.size(); ++i) {
    if (kMemoryTierNames[i] == name) return static_cast<MemoryTier>(i);
  }
  return fail(CoreError::config(
      fmt::format("Invalid memory tier '{}'; expected short_term, long_term, project, global, "
                  "hybrid, or skill_candidate",
                  name)));
}

MemoryTier resolve_memory_tier(std::string_view requested, std::string_view key,
                               std::string_view content) {
  if (util::ascii_lower(util::trim_unicode_whitespace(requested)) != "auto") {
    if (auto parsed = parse_memory_tier(requested)) return *parsed;
  }
  const std::string text = util::ascii_lower(std::string(key) + " " + std::string(content));
  if (util::contains_any(text, {"workflow", "step 1", "procedure"}))
    return MemoryTier::skill_candidate;
  if (util::contains_any(text, {"skill"})) return MemoryTier::skill_candidate;
  if (util::contains_any(text, {"architecture", "global"})) return MemoryTier::global;
  if (util::contains_any(text, {"across projects"})) return MemoryTier::global;
  if (util::contains_any(text, {"reflex", "always"})) return MemoryTier::long_term;
  if (util::contains_any(text, {"never"})) return MemoryTier::long_term;
  if (util::contains_any(text, {"repo", "crate", "module"})) return MemoryTier::project;
  return MemoryTier::short_term;
}

std::string memory_uri(MemoryTier tier, std::string_view key) {
  return fmt::format("memory://{}/{}", tier_name(tier), memory_key_slug(key));
}

std::string_view tier_markdown_file(MemoryTier tier) {
  switch (tier) {
    case MemoryTier::long_term:
      return "reflexes.md";
    case MemoryTier::global:
    case MemoryTier::hybrid:
      return "decisions.md";
    case MemoryTier::skill_candidate:
      return "staging_review.md";
    case MemoryTier::short_term:
    case MemoryTier::project:
      break;
  }
  return {};
}

std::string memory_markdown_block(std::string_view title, std::string_view recorded_at,
                                  std::string_view content,
                                  const std::vector<std::string>& evidence,
                                  const std::optional<core::MemoryMarker>& marker) {
  return core::memory_block(title, recorded_at, content, evidence, marker);
}

Result<std::string> memory_markdown_path(const std::filesystem::path& memory_dir,
                                         std::string_view file_name) {
  auto path = core::resolve_contained_path(memory_dir, std::filesystem::path(file_name));
  if (!path) return fail(path.error());
  return path->string();
}

Result<MarkdownAppend> append_memory_markdown(const std::filesystem::path& memory_dir,
                                              std::string_view file_name, std::string_view title,
                                              std::string_view content,
                                              const std::vector<std::string>& evidence,
                                              const core::MemoryMarker& marker) {
  // The folder must exist before containment can be judged against it.
  if (auto made = util::create_dirs(memory_dir); !made) return fail(made.error());
  auto path = core::resolve_contained_path(memory_dir, std::filesystem::path(file_name));
  if (!path) return fail(path.error());
  if (auto made = util::create_dirs(path->parent_path()); !made) return fail(made.error());
  MarkdownAppend appended;
  appended.path = *path;
  std::error_code ec;
  appended.existed = std::filesystem::exists(*path, ec);
  if (ec) return fail(CoreError::io(ec, *path));
  if (appended.existed) {
    appended.size_before = std::filesystem::file_size(*path, ec);
    if (ec) return fail(CoreError::io(ec, *path));
  }
  const std::string block =
      memory_markdown_block(title, util::now_rfc3339(), content, evidence, marker);
  if (auto written = util::append_file(*path, block); !written) {
    // A short write leaves the first part of the block behind; a re-index would read it.
    (void)undo_memory_markdown(appended);
    return fail(written.error());
  }
  return appended;
}

Status undo_memory_markdown(const MarkdownAppend& appended) {
  forget_known(appended.path);
  std::error_code ec;
  if (!appended.existed) {
    std::filesystem::remove(appended.path, ec);
    if (ec) return fail(CoreError::io(ec, appended.path));
    return {};
  }
  const auto now = std::filesystem::file_size(appended.path, ec);
  if (ec) return fail(CoreError::io(ec, appended.path));
  // Never lengthen the file: only what this append added goes.
  if (now <= appended.size_before) return {};
  auto file = platform::FileHandle::open_existing_for_write(appended.path);
  if (!file) return fail(file.error());
  return file->resize(appended.size_before);
}

Result<bool> memory_markdown_has_block(const std::filesystem::path& memory_dir,
                                       std::string_view file_name, const std::string& chunk_id) {
  auto path = core::resolve_contained_path(memory_dir, std::filesystem::path(file_name));
  if (!path) return fail(path.error());
  return file_holds_memory(*path, chunk_id);
}

Result<std::size_t> remove_memory_markdown_blocks(const std::filesystem::path& memory_dir,
                                                  std::string_view file_name,
                                                  std::string_view chunk_id,
                                                  std::string_view content) {
  auto path = core::resolve_contained_path(memory_dir, std::filesystem::path(file_name));
  if (!path) return fail(path.error());
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*path, ec)) return std::size_t{0};
  auto text = util::read_file(*path);
  if (!text) return fail(text.error());
  const auto blocks = core::find_memory_blocks(*text, chunk_id, content);
  if (blocks.empty()) return std::size_t{0};
  forget_known(*path);
  std::string kept;
  std::size_t from = 0;
  for (const auto& block : blocks) {
    kept.append(*text, from, block.begin - from);
    from = block.end;
  }
  kept.append(*text, from);
  if (auto written = util::write_file_atomic(*path, kept); !written) return fail(written.error());
  return blocks.size();
}

}  // namespace zorv::memory_commit_engine
