#include "storage/indexing/indexer.hpp"
#include "core/isolation_marker.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "compute/compute_pool.hpp"
#include "core/contained_path.hpp"
#include "core/home_file_lock.hpp"
#include "core/memory_blocks.hpp"
#include "platform/machine_info.hpp"
#include "storage/common_ops.hpp"
#include "storage/db_router.hpp"
#include "storage/indexing/markdown_chunker.hpp"
#include "util/files.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::storage {

namespace fs = std::filesystem;

namespace {

struct MemoryRoot {
  fs::path dir;
  std::string_view kind;
  std::string_view visibility;
  bool commit_files = false;  // the memory folder, whose commit files are read under their lock
};

struct FileEntry {
  fs::path path;
  std::string_view kind;
  std::string_view visibility;
  // A file commits append to: it is read under the lock a commit holds until its rows are
  // committed, so no block is read while its commit is in flight.
  std::optional<fs::path> lock_path;
};

// Files read, chunked and checked against the store at once: enough to keep every core of the
// pool busy and the check to one query, few enough to hold little.
constexpr std::size_t kReadBatchFiles = 512;
// Changed documents gathered for one write, counted in the bytes their chunks hold. Every
// write flushes a segment of the full-text index that later writes merge, so small writes
// cost far more than their rows; this many bytes keep that cost low while a home of any size
// is indexed in bounded memory (two such batches at most: one being written, one gathered).
constexpr std::size_t kWriteBatchBytes = std::size_t{64} << 20;
// A pass that read this much text hands the allocator's freed heap back to the system: the
// freed blocks of one large memory file (a commit appends to it) would otherwise stay part of
// the process's memory while it idles.
constexpr std::size_t kReleaseHeapAfterBytes = std::size_t{8} << 20;

struct IndexedDocument {
  std::string doc_path;
  std::string doc_hash;
  std::vector<MemoryChunk> chunks;
};

bool has_hidden_component(const fs::path& relative) {
  for (const fs::path& part : relative) {
    if (part.native().starts_with('.')) return true;
  }
  return false;
}

bool is_markdown(const fs::path& path) {
  return util::ascii_lower(path.extension().native()) == ".md";
}

// A folder holding .zorv/isolated or a file named "isolated" is a project kept out of the
// shared memory, and so is everything beneath it.
class IsolationCache {
 public:
  bool folder_is_isolated(const fs::path& dir) {
    if (auto it = known_.find(dir); it != known_.end()) return it->second;
    const bool isolated = core::folder_holds_isolation_marker(dir);
    known_.emplace(dir, isolated);
    return isolated;
  }
  // `relative_parent` is the file's folder below `root`. The answer is kept per folder, since
  // a folder's files mostly come one after another.
  bool under_isolated_folder(const fs::path& root, const fs::path& relative_parent) {
    if (auto it = folders_.find(relative_parent.native()); it != folders_.end()) {
      return it->second;
    }
    fs::path dir = root;
    bool isolated = false;
    for (const fs::path& part : relative_parent) {
      dir /= part;
      if (folder_is_isolated(dir)) {
        isolated = true;
        break;
      }
    }
    folders_.emplace(relative_parent.native(), isolated);
    return isolated;
  }

 private:
  std::map<fs::path, bool> known_;
  std::unordered_map<std::string, bool> folders_;
};

// The walk does not descend through links to folders, so only a link entry can lead outside
// the root: every other file's real path is the root's real path and its relative path.
void walk_root(const MemoryRoot& root, std::vector<FileEntry>& entries, MemoryIndexReport& report) {
  std::error_code ec;
  if (!fs::is_directory(root.dir, ec)) return;
  const fs::path real_root = fs::canonical(root.dir, ec);
  if (ec) return;
  IsolationCache isolation;
  fs::recursive_directory_iterator it(root.dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    const fs::path& path = entry.path();
    std::error_code entry_ec;
    const bool link = entry.is_symlink(entry_ec);
    if (link && !core::resolve_contained_path(root.dir, path)) {
      ++report.paths_rejected;
      continue;
    }
    if (!entry.is_regular_file(entry_ec)) continue;
    const fs::path relative = path.lexically_relative(root.dir);
    if (has_hidden_component(relative)) continue;
    if (isolation.under_isolated_folder(root.dir, relative.parent_path())) continue;
    if (!is_markdown(path)) continue;
    ++report.files_found;
    std::optional<fs::path> lock_path;
    if (root.commit_files && relative.parent_path().empty() &&
        std::ranges::find(core::kCommitMemoryFiles, relative.native()) !=
            core::kCommitMemoryFiles.end()) {
      lock_path = root.dir / relative;
    }
    if (!link) {
      entries.push_back({real_root / relative, root.kind, root.visibility, std::move(lock_path)});
      continue;
    }
    auto resolved = core::resolve_contained_path(root.dir, path);
    if (!resolved) {
      ++report.paths_rejected;
      continue;
    }
    entries.push_back({std::move(*resolved), root.kind, root.visibility, std::move(lock_path)});
  }
}

std::optional<std::string> read_utf8(const fs::path& path) {
  auto text = util::read_file(path);
  if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::string path_text(const fs::path& path) {
  return util::to_valid_utf8(path.native());
}

// Unchanged: a stored hash equal to the new one, with at least as many chunks as now.
bool stored_is_current(const std::pair<std::string, std::int64_t>& stored,
                       const std::string& doc_hash, std::size_t chunk_count) {
  return stored.first == doc_hash && stored.second >= static_cast<std::int64_t>(chunk_count);
}

Result<bool> is_unchanged(const SqliteStore& store, const std::string& doc_path,
                          const std::string& doc_hash, std::size_t chunk_count) {
  auto stored = document_hash_and_count(store, doc_path);
  if (!stored) return fail(stored.error());
  return stored->has_value() && stored_is_current(**stored, doc_hash, chunk_count);
}

// A memory file's cleaned text with the ways its commit blocks can be read.
struct ReadText {
  std::string text;
  std::vector<core::MemoryBlockReading> blocks;
};

std::optional<ReadText> read_text(const FileEntry& entry, const IndexerServices& services) {
  std::optional<std::string> text;
  if (entry.lock_path) {
    std::lock_guard lock(core::home_file_lock(*entry.lock_path));
    text = read_utf8(entry.path);
  } else {
    text = read_utf8(entry.path);
  }
  if (!text) return std::nullopt;
  std::string cleaned =
      services.strip_page_snapshots ? services.strip_page_snapshots(*text) : std::move(*text);
  if (util::is_blank(cleaned)) return std::nullopt;
  ReadText read;
  read.blocks = core::read_memory_blocks(cleaned);
  read.text = std::move(cleaned);
  return read;
}

bool is_shared_visibility(std::string_view visibility) {
  return visibility == "shared" || visibility == "global";
}

// The text without the blocks of memories the stores hold as chunks of their own: a search or
// a listing finds such a memory once, as itself, not a second time as part of its file. A
// marked block is its memory whatever its bytes became; one whose marker says private is never
// the file's shared text, stored or not (its commit may be in flight, or the home rebuilt from
// its files alone): the blocks of `agent_id`'s own go to `own_private`, the others' nowhere.
std::string without_stored_memories(const ReadText& read,
                                    const std::unordered_map<std::string, std::string>& stored,
                                    std::string_view agent_id, std::string& own_private) {
  std::string text;
  std::size_t kept_from = 0;
  std::size_t skip_block = std::string::npos;  // the begin of a block already taken out
  for (const auto& block : read.blocks) {
    if (block.begin == skip_block || block.begin < kept_from) continue;
    const auto it = stored.find(block.chunk_id);
    std::size_t end = block.end;
    if (block.marker) {
      if (it != stored.end()) {
        end = core::marked_block_end(read.text, block, it->second);
      } else if (is_shared_visibility(block.marker->visibility)) {
        continue;
      } else if (block.marker->agent_id == agent_id) {
        own_private.append(read.text, block.begin, block.end - block.begin);
      }
    } else if (it == stored.end() || it->second != block.content) {
      continue;
    }
    text.append(read.text, kept_from, block.begin - kept_from);
    kept_from = end;
    skip_block = block.begin;
  }
  if (kept_from == 0) return read.text;
  text.append(read.text, kept_from);
  return text;
}

// A document with no chunks is a file whose every block is a stored memory: its chunks, if
// any were stored before, go.
IndexedDocument make_document(const FileEntry& entry, const ReadText& read,
                              const std::unordered_map<std::string, std::string>& stored,
                              std::string_view agent_id, const std::string& project_id) {
  IndexedDocument doc;
  doc.doc_path = path_text(entry.path);
  std::string own_private;
  const std::string text = without_stored_memories(read, stored, agent_id, own_private);
  if (!util::is_blank(text)) {
    doc.chunks =
        chunk_markdown(doc.doc_path, text, agent_id, project_id, entry.kind, entry.visibility);
    doc.doc_hash = doc.chunks.front().doc_hash;
  }
  if (util::is_blank(own_private)) return doc;
  // The agent's own private blocks no store holds, found by it alone.
  std::vector<MemoryChunk> kept_private =
      chunk_markdown(doc.doc_path, own_private, agent_id, project_id, entry.kind, "private");
  doc.doc_hash =
      util::sha256_hex(fmt::format("{}\n{}", doc.doc_hash, kept_private.front().doc_hash));
  const auto offset = static_cast<std::int64_t>(doc.chunks.size());
  for (MemoryChunk& c : kept_private) {
    c.chunk_index += offset;
    doc.chunks.push_back(std::move(c));
  }
  for (MemoryChunk& c : doc.chunks) c.doc_hash = doc.doc_hash;
  return doc;
}

// The other agents of the home, listed once per run and only when a block is held by neither
// the target store nor the shared one. Their databases are taken from the router one at a
// time, so a home of many agents keeps no more of them open than the router's cache.
class OtherAgentStores {
 public:
  OtherAgentStores(DbRouter& router, std::string_view agent_id)
      : router_(router), agent_id_(agent_id) {}

  // Adds to `found` the memories of `ids` that another agent's database holds.
  Status look_up(std::vector<std::string> ids,
                 std::unordered_map<std::string, std::string>& found) {
    if (!agents_) {
      auto listed = router_.list_agent_ids();
      if (!listed) return fail(listed.error());
      std::erase(*listed, agent_id_);
      agents_ = std::move(*listed);
    }
    for (const auto& id : *agents_) {
      if (ids.empty()) break;
      auto agent = router_.get_agent_store(id);
      if (!agent) return fail(agent.error());
      auto more = committed_memory_contents(*(*agent)->store, ids);
      if (!more) return fail(more.error());
      if (more->empty()) continue;
      std::erase_if(ids, [&](const std::string& chunk_id) { return more->contains(chunk_id); });
      found.merge(*more);
    }
    return {};
  }

 private:
  DbRouter& router_;
  std::string agent_id_;
  std::optional<std::vector<std::string>> agents_;
};

// The committed memories among the blocks' readings that any store holds, with their
// contents: the target store, the shared one, or any other agent's database. A block is the
// file's record of a memory committed somewhere; the memory is found in its own store, as
// itself, with its own agent and visibility (a private one only by its agent), and never a
// second time as shared text of the file.
Result<std::unordered_map<std::string, std::string>> stored_memories(
    const SqliteStore& store, const SqliteStore* shared, OtherAgentStores& others,
    const std::vector<std::optional<ReadText>>& reads) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> ids;
  for (const auto& read : reads) {
    if (!read) continue;
    for (const auto& block : read->blocks) {
      if (seen.insert(block.chunk_id).second) ids.push_back(block.chunk_id);
    }
  }
  auto found = committed_memory_contents(store, ids);
  if (!found) return fail(found.error());
  const auto missing = [&] {
    std::vector<std::string> left;
    for (const auto& id : ids) {
      if (!found->contains(id)) left.push_back(id);
    }
    return left;
  };
  if (shared != nullptr && shared != &store && !ids.empty()) {
    auto more = committed_memory_contents(*shared, missing());
    if (!more) return fail(more.error());
    found->merge(*more);
  }
  std::vector<std::string> left = missing();
  if (left.empty()) return found;
  if (auto done = others.look_up(std::move(left), *found); !done) return fail(done.error());
  return found;
}

// The documents of one batch whose stored chunks are not current. A document written earlier
// in this run (a second link to the same file) counts as changed again, as it would have
// against the store as it was when the run began.
Result<std::vector<DocumentChunks>> changed_documents(
    const SqliteStore& store, std::vector<std::optional<IndexedDocument>>& docs, bool full_rebuild,
    const std::unordered_set<std::string>& written, MemoryIndexReport& report) {
  std::unordered_map<std::string, std::pair<std::string, std::int64_t>> stored;
  if (!full_rebuild) {
    std::vector<std::string> paths;
    paths.reserve(docs.size());
    for (const auto& doc : docs) {
      if (doc) paths.push_back(doc->doc_path);
    }
    auto found = document_hashes_and_counts(store, paths);
    if (!found) return fail(found.error());
    stored = std::move(*found);
  }
  std::vector<DocumentChunks> pending;
  for (auto& doc : docs) {
    if (!doc) continue;
    if (doc->chunks.empty()) {
      // Nothing of the file is left to index: only chunks stored for it before need to go.
      if (full_rebuild || !stored.contains(doc->doc_path)) continue;
      ++report.docs_reindexed;
      pending.push_back({std::move(doc->doc_path), {}});
      continue;
    }
    if (!full_rebuild && !written.contains(doc->doc_path)) {
      const auto it = stored.find(doc->doc_path);
      if (it != stored.end() && stored_is_current(it->second, doc->doc_hash, doc->chunks.size())) {
        ++report.docs_unchanged;
        continue;
      }
    }
    ++report.docs_reindexed;
    pending.push_back({std::move(doc->doc_path), std::move(doc->chunks)});
  }
  docs.clear();
  return pending;
}

// About what a document's chunks hold on the heap.
std::size_t held_bytes(const DocumentChunks& doc) {
  std::size_t bytes = doc.doc_path.size();
  for (const MemoryChunk& c : doc.chunks) {
    bytes += sizeof(MemoryChunk) + c.id.size() + (c.parent_id ? c.parent_id->size() : 0) +
             c.doc_path.size() + c.doc_hash.size() + c.content.size() + c.metadata_json.size();
  }
  return bytes;
}

// One batch's chunk writes, running on the store's writer while the next batch is read.
class BatchWriter {
 public:
  explicit BatchWriter(const SqliteStore& store) : store_(store) {}
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;
  ~BatchWriter() { (void)finish(); }

  void start(std::vector<DocumentChunks> documents) {
    documents_ = documents.size();
    reply_.emplace(run_write_job(store_,
                                 [documents = std::move(documents), now = util::now_rfc3339()](
                                     Connection& conn) -> Result<std::uint64_t> {
                                   return write_document_chunks(conn, documents, now);
                                 }));
  }

  // Waits for the batch in flight, if any; its chunk count goes into the report.
  Status finish(MemoryIndexReport* report = nullptr) {
    if (!reply_) return {};
    auto written = reply_->get();
    reply_.reset();
    if (!written) {
      // Callers may drop the error; the failed batch must still leave a trace.
      spdlog::warn("Memory index batch of {} documents failed: {}", documents_,
                   written.error().message());
      return fail(written.error());
    }
    if (report != nullptr) report->chunks_written += *written;
    return {};
  }

 private:
  const SqliteStore& store_;
  std::optional<Reply<std::uint64_t>> reply_;
  std::size_t documents_ = 0;
};

// The files are read, chunked and checked a batch at a time and the changed ones written in
// batches of bounded size, so memory holds at most two write batches of chunks whatever the
// size of the home; the writer's transaction of one batch overlaps the reading of the next.
// Work done before an error stays done.
Status index_home_memory(const core::HomeLayout& home, const SqliteStore& store,
                         const SqliteStore* shared, OtherAgentStores& others,
                         std::string_view agent_id, const std::string& project_id,
                         bool full_rebuild, const IndexerServices& services,
                         MemoryIndexReport& report) {
  const std::array<MemoryRoot, 4> roots{{
      {home.core_dir(), "memory", "global"},
      {home.memory_dir(), "memory", "shared", true},
      {home.domains_dir(), "doc", "global"},
      {home.skills_dir(), "skill", "global"},
  }};
  std::vector<FileEntry> entries;
  for (const MemoryRoot& root : roots) walk_root(root, entries, report);

  std::unordered_set<std::string> written;
  BatchWriter writer(store);
  std::vector<DocumentChunks> gathered;
  std::size_t gathered_bytes = 0;
  std::size_t read_bytes = 0;
  auto write_gathered = [&]() -> Status {
    if (auto done = writer.finish(&report); !done) return done;
    if (!gathered.empty()) writer.start(std::move(gathered));
    gathered = {};
    gathered_bytes = 0;
    return {};
  };
  for (std::size_t begin = 0; begin < entries.size(); begin += kReadBatchFiles) {
    const std::size_t count = std::min(kReadBatchFiles, entries.size() - begin);
    std::vector<std::optional<ReadText>> reads(count);
    compute::compute_pool()->parallel_for(
        count, [&](std::size_t i) { reads[i] = read_text(entries[begin + i], services); });
    for (const auto& read : reads) read_bytes += read ? read->text.size() : 0;
    auto stored = stored_memories(store, shared, others, reads);
    if (!stored) {
      if (auto done = writer.finish(&report); !done) return done;
      return fail(stored.error());
    }
    std::vector<std::optional<IndexedDocument>> docs(count);
    compute::compute_pool()->parallel_for(count, [&](std::size_t i) {
      if (reads[i]) {
        docs[i] = make_document(entries[begin + i], *reads[i], *stored, agent_id, project_id);
      }
    });
    reads.clear();
    auto changed = changed_documents(store, docs, full_rebuild, written, report);
    if (!changed) {
      if (auto done = writer.finish(&report); !done) return done;
      return fail(changed.error());
    }
    for (DocumentChunks& doc : *changed) {
      written.insert(doc.doc_path);
      gathered_bytes += held_bytes(doc);
      gathered.push_back(std::move(doc));
    }
    if (gathered_bytes >= kWriteBatchBytes) {
      if (auto done = write_gathered(); !done) return done;
    }
  }
  if (auto done = write_gathered(); !done) return done;
  if (auto done = writer.finish(&report); !done) return done;
  // A large pass leaves the allocator's heaps grown by every batch it read.
  if (entries.size() > kReadBatchFiles || read_bytes >= kReleaseHeapAfterBytes) {
    platform::release_free_heap();
  }
  return {};
}

Status index_capsule(const SqliteStore& store, const fs::path& project_root,
                     std::string_view agent_id, const std::string& project_id, bool full_rebuild,
                     MemoryIndexReport& report) {
  const fs::path capsule = project_root / ".zorv" / "HANDOFF.md";
  std::error_code ec;
  if (!fs::exists(capsule, ec)) return {};
  ++report.files_found;
  auto resolved = core::resolve_contained_path(project_root, capsule);
  if (!resolved) return {};
  auto text = read_utf8(*resolved);
  if (!text || util::is_blank(*text)) return {};

  const std::string doc_path = path_text(*resolved);
  std::vector<MemoryChunk> chunks =
      chunk_markdown(doc_path, *text, agent_id, project_id, "memory", "private");
  if (!full_rebuild) {
    auto unchanged = is_unchanged(store, doc_path, chunks.front().doc_hash, chunks.size());
    if (!unchanged) return fail(unchanged.error());
    if (*unchanged) {
      ++report.docs_unchanged;
      return {};
    }
  }
  if (auto deleted = delete_document_chunks(store, doc_path); !deleted) {
    return fail(deleted.error());
  }
  for (MemoryChunk& chunk : chunks) {
    auto written = upsert_chunk_with_vector(store, std::move(chunk), std::nullopt);
    if (!written) return fail(written.error());
    ++report.chunks_written;
  }
  ++report.docs_reindexed;
  return {};
}

}  // namespace

IndexerServices default_indexer_services() {
  IndexerServices services;
  services.sync_skill_catalog = [](const core::HomeLayout&, DbRouter&, std::string_view) -> Status {
    return {};
  };
  services.strip_page_snapshots = [](std::string_view text) { return std::string(text); };
  return services;
}

Result<MemoryIndexReport> reindex_memory_files(const core::HomeLayout& home, DbRouter& router,
                                               std::string_view agent_id,
                                               const std::optional<fs::path>& project_root,
                                               bool full_rebuild, const IndexerServices& services) {
  auto routed = router.route_db(agent_id, project_root);
  if (!routed) return fail(routed.error());
  const bool federated = std::holds_alternative<FederatedRoute>(*routed);
  const StorePtr store = federated ? std::get<FederatedRoute>(*routed).agent->store
                                   : std::get<IsolatedRoute>(*routed).db->store;

  // A full rebuild keeps the committed memories: no file holds those of some tiers, and the
  // blocks of the others are read against them.
  if (full_rebuild) {
    if (auto cleared = clear_indexed_chunks(*store); !cleared) return fail(cleared.error());
  }
  const std::string project_id = core::project_key(project_root);
  MemoryIndexReport report;

  if (federated) {
    const SqliteStore* shared = std::get<FederatedRoute>(*routed).shared->store.get();
    OtherAgentStores others(router, agent_id);
    if (auto done = index_home_memory(home, *store, shared, others, agent_id, project_id,
                                      full_rebuild, services, report);
        !done) {
      return fail(done.error());
    }
    if (services.sync_skill_catalog) {
      if (auto synced = services.sync_skill_catalog(home, router, agent_id); !synced) {
        return fail(synced.error());
      }
    }
  }
  if (project_root) {
    if (auto done =
            index_capsule(*store, *project_root, agent_id, project_id, full_rebuild, report);
        !done) {
      return fail(done.error());
    }
    if (auto done = import_code_graph(*store, *project_root, project_id, agent_id, report); !done) {
      return fail(done.error());
    }
  }
  return report;
}

}  // namespace zorv::storage
