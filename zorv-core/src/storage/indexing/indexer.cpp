#include "storage/indexing/indexer.hpp"

#include <array>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "compute/compute_pool.hpp"
#include "core/contained_path.hpp"
#include "storage/common_ops.hpp"
#include "storage/db_router.hpp"
#include "storage/indexing/markdown_chunker.hpp"
#include "util/files.hpp"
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
};

struct FileEntry {
  fs::path path;
  std::string_view kind;
  std::string_view visibility;
};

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
    std::error_code ec;
    const bool isolated = is_isolated_project(dir) || fs::is_regular_file(dir / "isolated", ec);
    known_.emplace(dir, isolated);
    return isolated;
  }
  bool under_isolated_folder(const fs::path& root, const fs::path& file) {
    fs::path dir = root;
    const fs::path relative_parent = file.lexically_relative(root).parent_path();
    for (const fs::path& part : relative_parent) {
      dir /= part;
      if (folder_is_isolated(dir)) return true;
    }
    return false;
  }

 private:
  std::map<fs::path, bool> known_;
};

void walk_root(const MemoryRoot& root, std::vector<FileEntry>& entries, MemoryIndexReport& report) {
  std::error_code ec;
  if (!fs::is_directory(root.dir, ec)) return;
  IsolationCache isolation;
  fs::recursive_directory_iterator it(root.dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    const fs::path& path = entry.path();
    std::error_code entry_ec;
    if (entry.is_symlink(entry_ec)) {
      if (!core::resolve_contained_path(root.dir, path)) {
        ++report.paths_rejected;
        continue;
      }
    }
    if (!entry.is_regular_file(entry_ec)) continue;
    if (has_hidden_component(path.lexically_relative(root.dir))) continue;
    if (isolation.under_isolated_folder(root.dir, path)) continue;
    if (!is_markdown(path)) continue;
    ++report.files_found;
    auto resolved = core::resolve_contained_path(root.dir, path);
    if (!resolved) {
      ++report.paths_rejected;
      continue;
    }
    entries.push_back({std::move(*resolved), root.kind, root.visibility});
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
Result<bool> is_unchanged(const SqliteStore& store, const std::string& doc_path,
                          const std::string& doc_hash, std::size_t chunk_count) {
  auto stored = document_hash_and_count(store, doc_path);
  if (!stored) return fail(stored.error());
  return stored->has_value() && (*stored)->first == doc_hash &&
         (*stored)->second >= static_cast<std::int64_t>(chunk_count);
}

Status index_home_memory(const core::HomeLayout& home, const SqliteStore& store,
                         std::string_view agent_id, const std::string& project_id,
                         bool full_rebuild, const IndexerServices& services,
                         MemoryIndexReport& report) {
  const std::array<MemoryRoot, 4> roots{{
      {home.core_dir(), "memory", "global"},
      {home.memory_dir(), "memory", "shared"},
      {home.domains_dir(), "doc", "global"},
      {home.skills_dir(), "skill", "global"},
  }};
  std::vector<FileEntry> entries;
  for (const MemoryRoot& root : roots) walk_root(root, entries, report);

  std::vector<std::optional<IndexedDocument>> docs(entries.size());
  compute::compute_pool()->parallel_for(entries.size(), [&](std::size_t i) {
    const FileEntry& entry = entries[i];
    auto text = read_utf8(entry.path);
    if (!text) return;
    std::string cleaned =
        services.strip_page_snapshots ? services.strip_page_snapshots(*text) : std::move(*text);
    if (util::is_blank(cleaned)) return;
    IndexedDocument doc;
    doc.doc_path = path_text(entry.path);
    doc.chunks =
        chunk_markdown(doc.doc_path, cleaned, agent_id, project_id, entry.kind, entry.visibility);
    doc.doc_hash = doc.chunks.front().doc_hash;
    docs[i] = std::move(doc);
  });

  std::vector<DocumentChunks> pending;
  for (auto& doc : docs) {
    if (!doc) continue;
    if (!full_rebuild) {
      auto unchanged = is_unchanged(store, doc->doc_path, doc->doc_hash, doc->chunks.size());
      if (!unchanged) return fail(unchanged.error());
      if (*unchanged) {
        ++report.docs_unchanged;
        continue;
      }
    }
    ++report.docs_reindexed;
    pending.push_back({std::move(doc->doc_path), std::move(doc->chunks)});
  }
  if (!pending.empty()) {
    const std::size_t batch = pending.size();
    auto written = replace_document_chunks(store, std::move(pending), util::now_rfc3339());
    if (!written) {
      // Callers may drop the error; the failed batch must still leave a trace.
      spdlog::warn("Memory index batch of {} documents failed: {}", batch,
                   written.error().message());
      return fail(written.error());
    }
    report.chunks_written += *written;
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

  if (full_rebuild) {
    if (auto cleared = clear_all_chunks(*store); !cleared) return fail(cleared.error());
  }
  const std::string project_id = core::project_key(project_root);
  MemoryIndexReport report;

  if (federated) {
    if (auto done =
            index_home_memory(home, *store, agent_id, project_id, full_rebuild, services, report);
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
