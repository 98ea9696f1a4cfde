#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/core_error.hpp"
#include "storage/sqlite.hpp"

// Statements of the project catalog (project_git_catalog, project_catalog_fts,
// project_registry), run on a direct connection to the shared database. Each statement
// commits on its own: none of these opens a transaction.
namespace zorv::storage {

// The roots whose memory is kept apart: registry rows marked isolated and catalog rows of the
// work_locked tier (any ASCII case), in no particular order.
Result<std::vector<std::string>> list_isolated_roots(Connection& conn);

// Empties the stored summary of the project's full-text row.
Status clear_catalog_summary(Connection& conn, std::string_view project_id);

// What a scan needs to know of a repository it has catalogued before.
struct CatalogStoredState {
  std::optional<std::string> head_sha;
  std::int64_t memorize_enabled = 1;
  bool work_locked = false;  // privacy_tier is work_locked
};

// The stored state of the catalog row of `project_id`; nothing when there is no row.
Result<std::optional<CatalogStoredState>> lookup_catalog_state(Connection& conn,
                                                               std::string_view project_id);
// Whether the registry marks the project, or the row holding its root path, as isolated.
Result<bool> registry_isolated(Connection& conn, std::string_view project_id,
                               std::string_view root_path);

// What names a repository and what git and its files say of it: found by a scan, written to
// the catalog and read back alike.
struct RepoFacts {
  std::string project_id;
  std::string root_path;
  std::string display_name;
  std::optional<std::string> remote_url;
  std::optional<std::string> default_branch;
  std::optional<std::string> active_branch;
  std::optional<std::string> head_sha;
  std::optional<std::string> last_commit_at;
  bool is_dirty = false;
  std::string primary_stack;

  friend bool operator==(const RepoFacts&, const RepoFacts&) = default;
};

// One repository's catalog rows as a scan writes them.
struct CatalogRegistration : RepoFacts {
  std::string submodules_json;
  std::string worktrees_json;
  std::int64_t file_count = 0;
  std::int64_t chunk_count = 0;  // 0 keeps the stored count
  bool memorize = true;
  std::string index_status;
  std::string summary;
  std::string now;
};

// Registry upsert, catalog upsert, full-text delete and insert, each its own step; the first
// failure ends the sequence with the steps before it kept. A registry row that already holds
// the root, under whatever id, keeps its id and its isolation; only its name and time change.
Status write_catalog_registration(Connection& conn, const CatalogRegistration& reg);

// One row of project_git_catalog, with the two JSON list columns still as stored text.
struct CatalogRow : RepoFacts {
  std::string submodules_json;
  std::string worktrees_json;  // "[]" when it is not text
  std::string privacy_tier;    // "personal" when it is not text
  std::int64_t file_count = 0;
  std::int64_t chunk_count = 0;
  bool memorize_enabled = false;
  std::string index_status;
  std::optional<std::string> last_indexed_at;
};

// Rows whose lower-cased name, root or stack is LIKE `pattern` (every row when none), newest
// scan first, then by name. The first row that cannot be read fails the whole list.
Result<std::vector<CatalogRow>> list_catalog_rows(Connection& conn,
                                                  const std::optional<std::string>& pattern);

struct CatalogFtsRow {
  std::string project_id;
  std::string display_name;
  std::string root_path;
  std::string primary_stack;
  std::string active_branch;
  std::string summary;
};

// Full-text matches of `match_expression`, best first; a negative limit is none. Rows that
// cannot be read are skipped; a failing step ends the rows with those read so far.
// True when the catalog's full-text table holds no row. A read-only connection keeps the
// answer and asks again only once the store has changed (another connection's commit), so a
// search of an empty catalog costs one version read; any other connection asks every time.
Result<bool> catalog_fts_empty(Connection& conn);
std::vector<CatalogFtsRow> search_catalog_fts(Connection& conn, std::string_view match_expression,
                                              std::int64_t limit);

struct CatalogOverviewCounts {
  std::int64_t chat_chunks = 0;
  std::int64_t graph_nodes = 0;
  std::int64_t graph_edges = 0;
};
// A count that cannot be read is 0.
CatalogOverviewCounts read_catalog_overview_counts(Connection& conn);

// A catalog row as de-duplication groups it.
struct CatalogDedupRow {
  std::string project_id;
  std::string root_path;
  std::string display_name;
  std::optional<std::string> remote_url;
  std::optional<std::string> head_sha;
  std::string worktrees_json;
};
// Every readable row, named checkouts before detached ones, then shorter root paths, then ids.
Result<std::vector<CatalogDedupRow>> read_catalog_dedup_rows(Connection& conn);
Status update_catalog_worktrees(Connection& conn, std::string_view project_id,
                                std::string_view worktrees_json, std::string_view now);
// Deletes the project's full-text row, then its catalog row; returns the catalog rows deleted.
Result<std::int64_t> delete_catalog_project(Connection& conn, std::string_view project_id);

// Each returns whether a catalog row changed.
Result<bool> update_catalog_memorize(Connection& conn, std::string_view project_id, bool enabled,
                                     std::string_view now);
Result<bool> update_catalog_privacy_tier(Connection& conn, std::string_view project_id,
                                         std::string_view tier, std::string_view now);

// Root path and name of the catalog row, nothing when there is none.
Result<std::optional<std::pair<std::string, std::string>>> read_catalog_root_and_name(
    Connection& conn, std::string_view project_id);
// Inserts the registry row as isolated, or marks the existing row of that id or root isolated.
Status mark_registry_isolated(Connection& conn, std::string_view project_id,
                              std::string_view root_path, std::string_view display_name,
                              std::string_view now);
// Marks the registry row that already holds `root_path` isolated; returns whether one did.
Result<bool> mark_registry_root_isolated(Connection& conn, std::string_view root_path,
                                         std::string_view now);
// Clears the isolation of the registry row of that id, or of the one holding its catalog root.
Status clear_registry_isolated(Connection& conn, std::string_view project_id, std::string_view now);

}  // namespace zorv::storage
