#include "projects/scan/deep_indexer.hpp"
#include "core/isolation_marker.hpp"
#include "platform/mounts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "compute/compute_pool.hpp"
#include "core/ids.hpp"
#include "core/memory_text.hpp"
#include "mcp_log/mcp_log.hpp"
#include "platform/file_status.hpp"
#include "projects/identity.hpp"
#include "redact/sanitize.hpp"
#include "storage/catalog_ops.hpp"
#include "storage/chunk_catalog.hpp"
#include "storage/db_router.hpp"
#include "util/files.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::projects::scan {

namespace fs = std::filesystem;

namespace {

constexpr int kIndexDepth = 5;
constexpr std::size_t kMaxFolderNames = 40;
constexpr std::size_t kReadmeExcerptChars = 280;
constexpr auto kPauseSleep = std::chrono::milliseconds(180);

struct ExtensionKind {
  std::string_view extension;
  std::string_view kind;
};

constexpr std::array<ExtensionKind, 15> kExtensions = {{
    {"md", "doc"},
    {"txt", "doc"},
    {"toml", "doc"},
    {"json", "doc"},
    {"rs", "ast"},
    {"ts", "ast"},
    {"tsx", "ast"},
    {"js", "ast"},
    {"jsx", "ast"},
    {"py", "ast"},
    {"go", "ast"},
    {"kt", "ast"},
    {"java", "ast"},
    {"yaml", "ast"},
    {"yml", "ast"},
}};

std::optional<std::string_view> kind_of(const fs::path& file) {
  const std::string ext = file.extension().native();
  if (ext.size() < 2 || !util::is_valid_utf8(ext)) return std::nullopt;
  const std::string lower = util::ascii_lower(std::string_view(ext).substr(1));
  for (const auto& e : kExtensions) {
    if (e.extension == lower) return e.kind;
  }
  return std::nullopt;
}

// The first `n` Unicode scalar values of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
  return std::string(util::utf8_prefix(text, n));
}

bool is_inside(const fs::path& canonical_root, const fs::path& real) {
  const fs::path rel = real.lexically_relative(canonical_root);
  return !rel.empty() && *rel.begin() != "..";
}

// A repository file as the scan may read it: a regular file, through a link only when it
// lands inside the repository, and never more than the indexing cap, counted as read (files
// of /proc report a size of 0 and never end).
std::optional<std::string> read_repo_file(const fs::path& file, const fs::path& canonical_root) {
  platform::BoundedReadOptions options;
  options.max_bytes = kMaxIndexedFileBytes;
  options.follow_final_link = true;
  options.inside = [&](const fs::path& real) { return is_inside(canonical_root, real); };
  auto read = platform::read_bounded_file(file, options);
  if (!read) return std::nullopt;
  return std::move(read->bytes);
}

struct Walk {
  const fs::path& root;
  const fs::path& canonical_root;
  const std::vector<std::string>& excluded;
  // The machine's mount points: a folder bound into the repository may come from elsewhere.
  std::vector<fs::path> mount_points;
  std::vector<std::string> folder_names;
  std::vector<fs::path> files;
  bool full = false;

  // A folder that isolates itself, or leads into an isolated project from inside this one: a
  // nested worktree of an isolated repository, a folder of one bound here.
  bool leads_into_isolation(const fs::path& folder) const {
    if (core::folder_holds_isolation_marker(folder)) return true;
    std::error_code ec;
    const bool nested_repo =
        fs::symlink_status(folder / ".git", ec).type() != fs::file_type::not_found;
    const bool mounted =
        std::ranges::find(mount_points, folder.lexically_normal()) != mount_points.end();
    return (nested_repo || mounted) && core::isolated_project_root(folder).has_value();
  }

  void note_folder(const fs::path& folder, bool is_root) {
    if (!is_root && is_ignored_scan_dir(folder, excluded)) return;
    const std::string name = folder.filename().native();
    if (!util::is_valid_utf8(name)) return;
    if (!name.starts_with('.') && folder_names.size() < kMaxFolderNames) {
      folder_names.push_back(name);
    }
  }

  void note_file(const fs::path& path) {
    if (!kind_of(path)) return;
    // A link is listed only when it ends on a regular file inside the repository: one to
    // ~/.netrc or /proc/self/environ would otherwise become a shared chunk. The read checks
    // again on the open file, since the link can change in between.
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    if (ec || !is_inside(canonical_root, real)) return;
    const auto st = fs::status(real, ec);
    if (ec || !fs::is_regular_file(st)) return;
    const auto size = fs::file_size(real, ec);
    if (!ec && size > kMaxIndexedFileBytes) return;
    files.push_back(path);
    if (files.size() >= kMaxFilesPerRepo) full = true;
  }

  void walk(const fs::path& folder, int depth) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; !full && it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return;
      const fs::path child = it->path();
      std::error_code st_ec;
      const auto st = it->symlink_status(st_ec);
      if (st_ec) continue;
      if (st.type() == fs::file_type::directory) {
        // A folder that isolates itself (a nested isolated repository, say) is left out whole,
        // its name included, as the memory indexer leaves it out.
        if (leads_into_isolation(child)) continue;
        note_folder(child, false);
        // Ignored folders are still walked: only their names are left out.
        if (depth + 1 < kIndexDepth) walk(child, depth + 1);
      } else {
        note_file(child);
      }
    }
  }
};

}  // namespace

RepoIndexResult index_repo_files(const DiscoveredRepo& repo, const MemoryScopeConfig& config) {
  const fs::path root(repo.root_path);
  std::error_code canonical_ec;
  fs::path canonical_root = fs::canonical(root, canonical_ec);
  if (canonical_ec) canonical_root = root;
  Walk w{root, canonical_root, config.excluded_paths, {}, {}, {}, false};
  for (const auto& entry : platform::read_mountinfo()) {
    w.mount_points.push_back(fs::path(entry.mount_point).lexically_normal());
  }
  {
    std::error_code ec;
    if (fs::is_directory(root, ec)) {
      // The folder's own name (normally the first folder name): trailing separators dropped.
      fs::path own = root;
      while (own.has_relative_path() && own.filename().empty()) own = own.parent_path();
      w.note_folder(own, true);
      w.walk(root, 0);
    }
  }
  RepoIndexResult result;
  result.file_count = w.files.size();
  std::string readme_excerpt;
  bool have_readme = false;
  const std::string project_key = core::project_key(root);
  for (const auto& file : w.files) {
    const auto kind = kind_of(file);
    if (!kind) continue;
    const bool gate = *kind == "doc" ? config.memorize_docs_markdown : config.memorize_code_ast;
    if (!gate) continue;
    auto raw = read_repo_file(file, canonical_root);
    if (!raw || !util::is_valid_utf8(*raw)) continue;
    const std::string sanitized = redact::redact_free_text(*raw);
    std::string text = first_chars(sanitized, kKeptCharsPerFile);
    if (util::trim_unicode_whitespace(text).empty()) continue;
    if (!have_readme && util::ascii_lower(file.filename().native()) == "readme.md") {
      readme_excerpt = first_chars(text, kReadmeExcerptChars);
      have_readme = true;
    }
    const std::string digest = util::sha256_hex(text);
    storage::MemoryChunk chunk;
    chunk.id = fmt::format("{}{}:{}", kScannedChunkPrefix, repo.project_id, digest.substr(0, 12));
    chunk.doc_path = util::to_valid_utf8(file.native());
    chunk.doc_hash = digest;
    chunk.chunk_index = 0;
    chunk.kind = std::string(*kind);
    chunk.agent_id = std::string(core::kBuiltInAgentId);
    // Retrieval, the memory indexer and memory commit name a project by its root the same way;
    // the catalog's own id (in the chunk id) tells apart repositories of the same name.
    chunk.project_id = project_key;
    chunk.visibility = "shared";
    chunk.token_count = static_cast<std::int64_t>(core::estimate_tokens(text));
    json::Value meta = json::Value::object();
    meta["source_type"] = "git_project_file";
    meta["repo"] = repo.display_name;
    meta["rel_path"] = util::to_valid_utf8(file.lexically_relative(root).native());
    meta["stack"] = repo.primary_stack;
    chunk.metadata_json = json::write_compact(meta);
    chunk.content = std::move(text);
    result.chunks.push_back(std::move(chunk));
  }
  std::string folders;
  for (const auto& n : w.folder_names) {
    if (!folders.empty()) folders += ", ";
    folders += n;
  }
  result.summary =
      fmt::format("{} ({}) branch={} folders=[{}] {}", repo.display_name, repo.primary_stack,
                  repo.active_branch.value_or("main"), folders, readme_excerpt);
  return result;
}

std::vector<ScannedRepo> index_discovered_repos(const std::vector<DiscoveredRepo>& repos,
                                                const MemoryScopeConfig& config,
                                                std::size_t threads,
                                                const std::atomic<bool>* cancel) {
  std::vector<std::optional<ScannedRepo>> slots(repos.size());
  auto body = [&](std::size_t i) {
    if (cancel != nullptr && cancel->load()) return;
    slots[i] = ScannedRepo{repos[i], index_repo_files(repos[i], config)};
  };
  std::unique_ptr<compute::ComputePool> pool;
  try {
    pool = std::make_unique<compute::ComputePool>(std::max<std::size_t>(threads, 1), false);
  } catch (...) {
    pool.reset();
  }
  if (pool) {
    pool->parallel_for(repos.size(), body);
  } else {
    compute::compute_pool()->parallel_for(repos.size(), body);
  }
  std::vector<ScannedRepo> out;
  for (auto& s : slots) {
    if (s) out.push_back(std::move(*s));
  }
  return out;
}

namespace {

// Scans of one process run one after another: two at once would interleave their writes and
// their progress in the one published record.
std::mutex& scan_lock() {
  static std::mutex m;
  return m;
}

// The record of a scan that a stop ended, published as the last word of the run.
IndexingProgress stopped(IndexingProgress& working, const ScanControl* control) {
  working.cancelled = true;
  working.active = false;
  working.paused = false;
  working.current_repo.reset();
  working.phase = fmt::format("Stopped ({}/{})", working.repos_done, working.repos_total);
  publish_scan_progress(working, control);
  return working;
}

bool has_isolation_marker(const std::string& root) {
  return core::folder_holds_isolation_marker(fs::path(root)) ||
         core::isolated_project_root(fs::path(root)).has_value();
}

Result<IndexingProgress> run_scan_locked(const core::HomeLayout& home,
                                         const std::optional<std::vector<std::string>>& roots,
                                         storage::DbRouter& router, ScanControl* control,
                                         IndexingProgress& working) {
  const MemoryScopeConfig config = load_memory_scope_config(home);
  const std::size_t cores = logical_cores();
  const std::size_t threads = scan_thread_count(cores, config.hardware_pct);
  const auto start = std::chrono::steady_clock::now();
  working = IndexingProgress{};
  working.phase = std::string(kDiscoveringPhase);
  working.threads_used = threads;
  working.total_cores = cores;
  working.active = true;
  working.hardware_pct = config.hardware_pct;
  publish_scan_progress(working, control);

  std::vector<fs::path> scan_roots;
  if (roots) {
    for (const auto& r : *roots) scan_roots.emplace_back(r);
  } else {
    if (config.scan_fixed_drives_auto) scan_roots = list_fixed_drives();
    for (const auto& r : config.custom_roots) {
      if (!util::trim_unicode_whitespace(r).empty()) scan_roots.emplace_back(r);
    }
  }

  std::vector<DiscoveredRepo> repos;
  try {
    repos = discover_git_repos(scan_roots, config.excluded_paths, config.hardware_pct);
  } catch (...) {
    repos.clear();
  }
  if (control != nullptr && control->cancel.load()) {
    working.cancelled = true;
    working.active = false;
    working.paused = false;
    working.phase = "Stopped";
    publish_scan_progress(working, control);
    return working;
  }
  working.repos_total = repos.size();
  working.phase = fmt::format("Indexing {} discovered Git repo(s)...", working.repos_total);
  publish_scan_progress(working, control);

  auto shared = router.get_shared_store();
  if (!shared) return std::unexpected(shared.error());
  const std::string now = util::now_rfc3339();

  // Repositories are analysed a window at a time and written before the next window is read,
  // so a scan of thousands of repositories holds the chunks of one window only.
  const std::size_t window = std::max<std::size_t>(threads * 4, 32);
  for (std::size_t begin = 0; begin < repos.size(); begin += window) {
    // A stop that came after the last window's writes would leave this window unanalysed and
    // unnoticed by the loop below.
    if (begin > 0 && control != nullptr && control->cancel.load()) {
      return stopped(working, control);
    }
    const std::vector<DiscoveredRepo> part(
        repos.begin() + static_cast<std::ptrdiff_t>(begin),
        repos.begin() + static_cast<std::ptrdiff_t>(std::min(repos.size(), begin + window)));
    std::vector<ScannedRepo> scanned;
    try {
      scanned = index_discovered_repos(part, config, threads,
                                       control != nullptr ? &control->cancel : nullptr);
    } catch (...) {
      scanned.clear();
    }

    for (auto& item : scanned) {
      const DiscoveredRepo& repo = item.repo;
      if (control != nullptr) {
        bool slept = false;
        while (true) {
          if (control->cancel.load()) {
            return stopped(working, control);
          }
          if (!control->pause.load()) break;
          working.paused = true;
          working.phase = paused_scan_phase(working);
          publish_scan_progress(working, control);
          std::this_thread::sleep_for(kPauseSleep);
          slept = true;
        }
        if (slept) {
          working.phase = indexing_scan_phase(working);
        }
      }
      working.paused = false;
      working.current_repo = repo.display_name;

      std::optional<storage::CatalogStoredState> stored;
      bool isolated = has_isolation_marker(repo.root_path);
      {
        auto conn = storage::open_catalog_db(home);
        if (!conn) return std::unexpected(conn.error());
        if (*conn) {
          auto state = storage::lookup_catalog_state(**conn, repo.project_id);
          if (!state) return std::unexpected(state.error());
          stored = std::move(*state);
          auto reg = storage::registry_isolated(**conn, repo.project_id, repo.root_path);
          if (!reg) return std::unexpected(reg.error());
          isolated = isolated || *reg || (stored && stored->work_locked);
        }
      }
      const bool memorize = !stored || stored->memorize_enabled != 0;
      // An isolated project's files never reach the shared database.
      const bool writes_allowed = memorize && !isolated;
      bool unchanged =
          stored && stored->head_sha && repo.head_sha && *stored->head_sha == *repo.head_sha;
      if (unchanged && writes_allowed && config.memorize_git_projects) {
        // Chunks written before the project was named by its root's key are written again
        // under it, so that retrieval finds them; their ids stay the same.
        auto legacy = storage::chunks_held_under(
            *(*shared)->store, fmt::format("{}{}:", kScannedChunkPrefix, repo.project_id),
            repo.project_id);
        if (!legacy) return std::unexpected(legacy.error());
        unchanged = !*legacy || repo.project_id == core::project_key(fs::path(repo.root_path));
      }
      std::uint64_t written = 0;
      if (writes_allowed && config.memorize_git_projects && !unchanged) {
        for (const auto& chunk : item.result.chunks) {
          auto w = storage::upsert_chunk_with_vector(*(*shared)->store, chunk, std::nullopt);
          if (!w) return std::unexpected(w.error());
          ++written;
        }
      }

      {
        auto conn = storage::open_catalog_db(home);
        if (!conn) return std::unexpected(conn.error());
        if (*conn) {
          storage::CatalogRegistration reg;
          static_cast<storage::RepoFacts&>(reg) = repo;
          reg.submodules_json = string_list_json(repo.submodules);
          reg.worktrees_json = string_list_json(repo.worktrees);
          reg.file_count = static_cast<std::int64_t>(item.result.file_count);
          reg.chunk_count = static_cast<std::int64_t>(written);
          reg.memorize = memorize;
          reg.index_status = !writes_allowed ? "excluded" : unchanged ? "cached" : "indexed";
          // The summary quotes the README: a project kept apart keeps it out of the catalog.
          reg.summary = isolated ? std::string() : item.result.summary;
          reg.now = now;
          if (auto s = storage::write_catalog_registration(**conn, reg); !s) {
            return std::unexpected(s.error());
          }
        }
      }

      working.repos_done += 1;
      working.files_processed += item.result.file_count;
      working.chunks_written += written;
      const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
      working.chunks_per_sec =
          static_cast<double>(working.chunks_written) / std::max(elapsed.count(), 0.05);
      publish_scan_progress(working, control);
    }
  }

  // A stop during the last window's analysis can leave nothing analysed for the loop to see.
  if (control != nullptr && control->cancel.load() && working.repos_done < working.repos_total) {
    return stopped(working, control);
  }
  working.active = false;
  working.current_repo.reset();
  working.phase = fmt::format("Indexed {} repo(s), {} file(s), {} chunk(s)", working.repos_done,
                              working.files_processed, working.chunks_written);
  publish_scan_progress(working, control);
  nlohmann::json detail = {{"repos_done", working.repos_done},
                           {"files_processed", working.files_processed},
                           {"chunks_written", working.chunks_written},
                           {"threads_used", working.threads_used},
                           {"hardware_pct", working.hardware_pct}};
  (void)mcp_log::append_mcp_log(home, mcp_log::McpLogLevel::Info, "GIT", "project_indexer",
                                working.phase, std::move(detail));
  return working;
}

}  // namespace

Result<IndexingProgress> run_project_scan(const core::HomeLayout& home,
                                          const std::optional<std::vector<std::string>>& roots,
                                          storage::DbRouter& router, ScanControl* control) {
  std::lock_guard guard(scan_lock());
  IndexingProgress working;
  auto result = run_scan_locked(home, roots, router, control, working);
  if (!result) {
    // The record must leave the active state, or the window would refuse every later start.
    working.active = false;
    working.paused = false;
    working.phase = fmt::format("Scan failed: {}", result.error().message());
    publish_scan_progress(working, control);
  }
  return result;
}

}  // namespace zorv::projects::scan
