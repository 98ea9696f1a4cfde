#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/home_layout.hpp"
#include "core/ids.hpp"
#include "error/core_error.hpp"
#include "projects/indexing_progress.hpp"
#include "projects/scan/scanner.hpp"
#include "projects/scanned_chunks.hpp"
#include "projects/scope_config.hpp"
#include "storage/common_ops.hpp"

namespace zorv::storage {
class DbRouter;
}

// The analysis of repositories into memory chunks and the scan run that registers them.
namespace zorv::projects::scan {

inline constexpr std::size_t kMaxFilesPerRepo = 160;
inline constexpr std::uintmax_t kMaxIndexedFileBytes = kMaxScannedFileBytes;
inline constexpr std::size_t kKeptCharsPerFile = 1200;

struct RepoIndexResult {
  std::vector<storage::MemoryChunk> chunks;
  std::uint64_t file_count = 0;
  std::string summary;
};

struct ScannedRepo {
  DiscoveredRepo repo;
  RepoIndexResult result;
};

// One chunk per selected source or documentation file (at most 160 files, each at most
// 256 KiB, its first 1200 characters after redaction); never fails.
RepoIndexResult index_repo_files(const DiscoveredRepo& repo, const MemoryScopeConfig& config);
// index_repo_files for every repository on a pool of `threads`, in input order; repositories
// not started when `cancel` is set are left out.
std::vector<ScannedRepo> index_discovered_repos(const std::vector<DiscoveredRepo>& repos,
                                                const MemoryScopeConfig& config,
                                                std::size_t threads,
                                                const std::atomic<bool>* cancel);

// One scan: discovery below `roots` (the configured roots when none are given), analysis,
// then per repository the chunk writes and the catalog rows, publishing progress throughout.
// Scans of the process run one at a time. A failing scan publishes an inactive record whose
// phase names the error before it returns the error.
Result<IndexingProgress> run_project_scan(const core::HomeLayout& home,
                                          const std::optional<std::vector<std::string>>& roots,
                                          storage::DbRouter& router, ScanControl* control);

}  // namespace zorv::projects::scan
