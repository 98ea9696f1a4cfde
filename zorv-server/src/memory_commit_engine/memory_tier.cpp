/*
 * Maps memory tiers to names, URIs and markdown files, and appends, finds, removes and takes back
 * blocks in those files. Lookups go through a process-wide cache keyed by path and guarded by one
 * mutex. A successful append leaves that cache alone, because the next lookup reads the added
 * bytes; undo and removal drop the file's entry, since ids are not withdrawn one by one. An append
 * returns the file's earlier state, and undo needs exactly that record to restore it.
 */
#include "memory_commit_engine/memory_tier.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>
#include <span>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "core/contained_path.hpp"
#include "core/memory_blocks.hpp"
#include "platform/file_io.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/unicode_space.hpp"

namespace zorv::memory_commit_engine {

namespace {

// What this process has read of one memory file: the chunk ids its blocks stand for, and the
// file as it was then (its identity, its length and its last bytes). A file that has only grown
// since is read from where the last reading stopped, so a commit costs the bytes appended since
// the last one, not the whole file; any other change (rewritten, cut, replaced) reads it anew.
struct KnownBlocks {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // Bytes parsed so far, and so the offset where the next reading starts; zero means nothing is
  // known and forces a fresh start.
  std::uint64_t size = 0;
  std::string edge;  // the last bytes before `size`
  // Ids are only ever added here; a block that leaves the file is forgotten by dropping the whole
  // entry.
  std::unordered_set<std::string> ids;
};

// Upper bound on `edge`. A shorter file keeps all its bytes there, so `edge` is never longer than
// `size`.
constexpr std::size_t kEdgeBytes = 64;

std::mutex& known_mutex() {
  // A function-local static is built on first use, so no static constructor elsewhere can reach it
  // too early.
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

// Reads the bytes from `from` up to but not including `to`, looping because one read may return
// fewer than asked. Callers keep `from` <= `to`, as the unsigned subtraction would wrap otherwise.
// A file that ends early gives a shorter string and no error.
Result<std::string> read_range(platform::FileHandle& file, std::uint64_t from, std::uint64_t to) {
  std::string out(to - from, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = file.read_at(std::span<char>(out.data() + got, out.size() - got), from + got);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

// Answers from the cached ids after bringing them up to date with the file. A missing file is a
// plain "no" and also drops its entry, so a file created later at that path is read from the
// start.
Result<bool> file_holds_memory(const std::filesystem::path& path, const std::string& chunk_id) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(CoreError::io(ec, path));
    // Has to run before the lock below is taken: `forget_known` locks the same mutex, which is not
    // recursive.
    forget_known(path);
    return false;
  }
  auto file = platform::FileHandle::open_for_read(path);
  if (!file) return fail(file.error());
  // Taken from the open handle, so it describes the very file the reads below use, even if the
  // path is replaced meanwhile.
  auto id = file->identity();
  if (!id) return fail(id.error());
  std::lock_guard lock(known_mutex());
  KnownBlocks& known = known_files()[path.string()];
  bool grown = known.size > 0 && known.device == id->device && known.inode == id->inode &&
               id->size >= known.size;
  if (grown) {
    // The same inode with no smaller length may still have been rewritten in place, so the
    // remembered last bytes are compared too. With 1000 bytes known and a 64-byte edge, that is
    // bytes 936 to 999.
    auto edge = read_range(*file, known.size - known.edge.size(), known.size);
    if (!edge) return fail(edge.error());
    grown = *edge == known.edge;
  }
  // The reset puts `size` back to 0, which makes the tail read below cover the whole file.
  if (!grown) known = KnownBlocks{};
  known.device = id->device;
  known.inode = id->inode;
  if (id->size > known.size) {
    auto tail = read_range(*file, known.size, id->size);
    if (!tail) return fail(tail.error());
    for (const auto& reading : core::read_memory_blocks(*tail)) known.ids.insert(reading.chunk_id);
    known.edge += *tail;
    if (known.edge.size() > kEdgeBytes) known.edge.erase(0, known.edge.size() - kEdgeBytes);
    // Advances by the bytes really read, not to `id->size`, so the next call picks up whatever a
    // short read left out.
    known.size += tail->size();
  }
  return known.ids.contains(chunk_id);
}

}  // namespace

std::string_view tier_name(MemoryTier tier) {
  // The enumerator's value is the index, so `kMemoryTierNames` must keep the order of the enum;
  // `parse_memory_tier` casts the index back.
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

// A valid explicit tier wins. Both "auto" and text that does not parse fall through to the keyword
// tests, so the caller gets a tier and never an error.
MemoryTier resolve_memory_tier(std::string_view requested, std::string_view key,
                               std::string_view content) {
  if (util::ascii_lower(util::trim_unicode_whitespace(requested)) != "auto") {
    if (auto parsed = parse_memory_tier(requested)) return *parsed;
  }
  // The first matching test decides, so their order is the priority. Key "global" with content
  // "release procedure" becomes skill_candidate, because "procedure" is tested before "global".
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
    // These two tiers have no markdown file; the empty view returned below is how a caller can
    // tell.
    case MemoryTier::short_term:
    case MemoryTier::project:
      break;
  }
  return {};
}

std::string memory_markdown_block(std::string_view title, std::string_view recorded_at,
                                  std::string_view content,
                                  const std::vector<std::string>& evidence) {
  return core::memory_block(title, recorded_at, content, evidence);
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
                                              const std::vector<std::string>& evidence) {
  // The folder must exist before containment can be judged against it.
  if (auto made = util::create_dirs(memory_dir); !made) return fail(made.error());
  auto path = core::resolve_contained_path(memory_dir, std::filesystem::path(file_name));
  if (!path) return fail(path.error());
  if (auto made = util::create_dirs(path->parent_path()); !made) return fail(made.error());
  // The state before the write is recorded first, because undo cuts the file back to `size_before`
  // or removes it when it did not exist.
  MarkdownAppend appended;
  appended.path = *path;
  std::error_code ec;
  appended.existed = std::filesystem::exists(*path, ec);
  if (ec) return fail(CoreError::io(ec, *path));
  if (appended.existed) {
    appended.size_before = std::filesystem::file_size(*path, ec);
    if (ec) return fail(CoreError::io(ec, *path));
  }
  const std::string block = memory_markdown_block(title, util::now_rfc3339(), content, evidence);
  if (auto written = util::append_file(*path, block); !written) {
    // A short write leaves the first part of the block behind; a re-index would read it.
    (void)undo_memory_markdown(appended);
    return fail(written.error());
  }
  return appended;
}

// Must get the record of the latest append to that file: everything past `size_before` goes,
// including blocks that were added afterwards.
Status undo_memory_markdown(const MarkdownAppend& appended) {
  forget_known(appended.path);
  std::error_code ec;
  if (!appended.existed) {
    // Removing a file that is already gone sets no error, so repeating the undo of a new file
    // succeeds.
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
                                       std::string_view file_name, std::string_view key,
                                       std::string_view content) {
  auto path = core::resolve_contained_path(memory_dir, std::filesystem::path(file_name));
  if (!path) return fail(path.error());
  return file_holds_memory(*path, core::memory_chunk_id(key, content));
}

// Cuts at most one block per call and returns false when the file or the block is not there,
// leaving the file untouched.
Result<bool> remove_memory_markdown_block(const std::filesystem::path& memory_dir,
                                          std::string_view file_name, std::string_view title,
                                          std::string_view content) {
  auto path = core::resolve_contained_path(memory_dir, std::filesystem::path(file_name));
  if (!path) return fail(path.error());
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*path, ec)) return false;
  auto text = util::read_file(*path);
  if (!text) return fail(text.error());
  const auto block = core::find_memory_block(*text, title, content);
  if (!block) return false;
  // The cached ids still include the block being cut, so the next lookup has to read the file
  // anew.
  forget_known(*path);
  // Joins what lies before and after the block: cutting bytes 100 to 180 from a 300-byte file
  // leaves 220.
  std::string kept = text->substr(0, block->begin);
  kept.append(*text, block->end);
  if (auto written = util::write_file_atomic(*path, kept); !written) return fail(written.error());
  return true;
}

}  // namespace zorv::memory_commit_engine
