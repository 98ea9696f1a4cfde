#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/home_layout.hpp"
#include "core/ids.hpp"
#include "error/core_error.hpp"
#include "storage/db_router.hpp"

// Brings the chunk rows of one database up to date with the markdown memory on disk, a
// project's handoff capsule and the project's code graph file.
// A memory file's blocks of memories some store holds as chunks of their own (the target
// store, the shared one, then every other agent's database, asked only for blocks the first two
// lack) are left out of its chunks (core/memory_blocks), so such a memory is found and listed
// once, with its own agent and visibility. A full rebuild empties every chunk but the committed
// memories (`memory://`), which no file holds for some tiers.
namespace zorv::storage {

struct MemoryIndexReport {
  std::uint64_t files_found = 0;
  std::uint64_t docs_reindexed = 0;
  std::uint64_t docs_unchanged = 0;
  std::uint64_t paths_rejected = 0;
  std::uint64_t chunks_written = 0;
  std::uint64_t graph_nodes_written = 0;
  std::uint64_t graph_edges_written = 0;

  friend bool operator==(const MemoryIndexReport&, const MemoryIndexReport&) = default;
};

// The services the indexer calls in other subsystems. The defaults stand in until those
// subsystems provide theirs: the skill sync does nothing (a fresh home has no skills) and the
// noise filter returns the text unchanged.
struct IndexerServices {
  // Re-syncs the skill catalog after the home memory was written; its error ends the run.
  std::function<Status(const core::HomeLayout& home, DbRouter& router, std::string_view agent_id)>
      sync_skill_catalog;
  // Removes page-snapshot noise from a memory file's text before it is chunked.
  std::function<std::string(std::string_view text)> strip_page_snapshots;
};

IndexerServices default_indexer_services();

// Federated route: the four memory folders into the agent's database, then the skill sync;
// with a project root also its capsule and code graph. Isolated route: only the capsule and
// the code graph, into the project's database. Work done before an error stays done; a failed
// write is always returned as the error.
Result<MemoryIndexReport> reindex_memory_files(
    const core::HomeLayout& home, DbRouter& router, std::string_view agent_id,
    const std::optional<std::filesystem::path>& project_root, bool full_rebuild,
    const IndexerServices& services = default_indexer_services());

// One step of a run, exposed for the run and its tests: imports
// <project_root>/graphify-out/graph.json into `store`, adding to the report's chunk, node and
// edge counts.
Status import_code_graph(const SqliteStore& store, const std::filesystem::path& project_root,
                         std::string_view project_id, std::string_view agent_id,
                         MemoryIndexReport& report);

}  // namespace zorv::storage
