#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "record_kit/record.hpp"
#include "storage/catalog_ops.hpp"
#include "storage/writer_queue.hpp"
#include "util/json.hpp"

// The project catalog of the shared database: listing, full-text search, the storage
// overview's counts, and its maintenance (de-duplication, memorize flag, privacy tier). A call
// given the home opens its own connection and none creates shared.db; the listing and the
// search also read through the shared store's readers when the caller has that store open.
namespace zorv::projects {

struct ProjectCatalogEntry : storage::RepoFacts {
  std::vector<std::string> submodules;
  std::vector<std::string> worktrees;
  std::string privacy_tier;
  std::int64_t file_count = 0;
  std::int64_t chunk_count = 0;
  bool memorize_enabled = false;
  std::string index_status;
  std::optional<std::string> last_indexed_at;

  friend bool operator==(const ProjectCatalogEntry&, const ProjectCatalogEntry&) = default;
};

struct ProjectFtsHit {
  std::string project_id;
  std::string display_name;
  std::string root_path;
  std::string primary_stack;
  std::string active_branch;
  std::string summary;

  friend bool operator==(const ProjectFtsHit&, const ProjectFtsHit&) = default;
};

// The eighteen keys in field order, none left out.
json::Value project_catalog_entry_to_json(const ProjectCatalogEntry& entry);

// Entries whose name, root or stack contains the trimmed, ASCII-lower-cased filter ("%" and
// "_" keep their LIKE meaning); a blank filter lists all. Empty without shared.db.
Result<std::vector<ProjectCatalogEntry>> list_project_catalog(
    const core::HomeLayout& home, const std::optional<std::string>& filter);
// The same rows from the open shared store.
Result<std::vector<ProjectCatalogEntry>> list_project_catalog(
    const storage::SqliteStore& shared, const std::optional<std::string>& filter);

// The query's pieces of more than one byte, split at every character that is not a letter,
// digit, "_" or "-".
std::vector<std::string> catalog_query_pieces(std::string_view query);
// The pieces quoted and joined by " OR "; empty when there is no piece.
std::string catalog_match_expression(std::string_view query);
// Best matches first; empty when nothing can be searched or read.
std::vector<ProjectFtsHit> search_project_catalog_fts(const core::HomeLayout& home,
                                                      std::string_view query, std::int64_t limit);
// The same hits from the open shared store, on one reader connection.
std::vector<ProjectFtsHit> search_project_catalog_fts(const storage::SqliteStore& shared,
                                                      std::string_view query, std::int64_t limit);

struct CatalogOverview {
  std::int64_t chat_chunks = 0;
  std::int64_t graph_nodes = 0;
  std::int64_t graph_edges = 0;
};
CatalogOverview catalog_overview_counts(const core::HomeLayout& home);

// Folds rows of one repository into the kept row and returns the number of rows deleted.
Result<std::uint64_t> deduplicate_projects(const core::HomeLayout& home);
// Whether a catalog row of that id changed.
Result<bool> set_project_memorize(const core::HomeLayout& home, std::string_view project_id,
                                  bool enabled);
// "work", "locked" and "work_locked" (trimmed, any ASCII case) are "work_locked"; anything
// else is "personal".
std::string normalize_privacy_tier(std::string_view tier);
// Sets the tier and mirrors it into the registry's isolation flag; whether a catalog row of
// that id changed.
Result<bool> set_project_privacy_tier(const core::HomeLayout& home, std::string_view project_id,
                                      std::string_view tier);

}  // namespace zorv::projects

namespace zorv::record_kit {

// The repository's facts come first, as the base record holds them; every key is written.
template <>
struct RecordInfo<projects::ProjectCatalogEntry> : NamedRecord<"ProjectCatalogEntry"> {
  static const auto& fields() {
    using R = projects::ProjectCatalogEntry;
    using Text = std::string;
    using OptionalText = std::optional<std::string>;
    static const auto f =
        std::tuple{required<R, Text>("project_id", &R::project_id),
                   required<R, Text>("root_path", &R::root_path),
                   required<R, Text>("display_name", &R::display_name),
                   nullable<R, OptionalText>("remote_url", &R::remote_url),
                   nullable<R, OptionalText>("default_branch", &R::default_branch),
                   nullable<R, OptionalText>("active_branch", &R::active_branch),
                   nullable<R, OptionalText>("head_sha", &R::head_sha),
                   nullable<R, OptionalText>("last_commit_at", &R::last_commit_at),
                   required<R, bool>("is_dirty", &R::is_dirty),
                   required<R, Text>("primary_stack", &R::primary_stack),
                   required("submodules", &R::submodules),
                   required("worktrees", &R::worktrees),
                   required("privacy_tier", &R::privacy_tier),
                   required("file_count", &R::file_count),
                   required("chunk_count", &R::chunk_count),
                   required("memorize_enabled", &R::memorize_enabled),
                   required("index_status", &R::index_status),
                   nullable("last_indexed_at", &R::last_indexed_at)};
    return f;
  }
};

}  // namespace zorv::record_kit
