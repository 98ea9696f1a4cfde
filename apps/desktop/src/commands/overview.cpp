/*
 * Gathers the figures of one overview record from separate sources: database file sizes, the
 * project list, skills, tools, MCP servers, the shared store and the catalog counts. Each source
 * is asked in turn and fills only its own fields, so one that fails does not stop those after it.
 * The finished record is turned into JSON as the command's answer.
 */
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "commands/bodies.hpp"
#include "commands/catalog.hpp"
#include "core/default_home.hpp"
#include "desktop_state.hpp"
#include "projects/catalog.hpp"
#include "skills_engine/external_bridge.hpp"
#include "storage/common_ops.hpp"

namespace zorv::desktop::commands {

namespace {

// The error-code overload keeps a missing file from throwing; its size then counts as 0.
std::uint64_t file_length(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

}  // namespace

json::Value dbms_catalog_overview_to_json(const DbmsCatalogOverview& overview) {
  return record_kit::write_record_ordered(overview);
}

// Every figure whose source cannot be read keeps its default; the overview itself never fails.
CommandResult get_dbms_catalog_overview_cmd(DesktopState& state) {
  DbmsCatalogOverview o;
  const auto db_path = state.home.shared_db_path();
  o.shared_db_bytes = file_length(db_path);
  // The suffix is appended to the whole file name, as SQLite does for its write-ahead log: `a.db`
  // gives `a.db-wal`.
  o.wal_bytes = file_length(std::filesystem::path(db_path.string() + "-wal"));

  if (auto projects = projects::list_project_catalog(state.home, std::nullopt)) {
    o.projects_total = projects->size();
    for (const auto& p : *projects) {
      // With the statuses "cached", "indexed" and anything else, the total is 3 and this count 2.
      if (p.index_status == "cached" || p.index_status == "indexed") ++o.projects_indexed;
    }
  }

  const app::ServiceContext& app = context_of(state);
  // What the catalog holds now: only the skill list rescans it.
  o.skills_count = app.skill_catalog->snapshot()->skills.size();
  // External skills are added only for the default home; any other home reports the snapshot's
  // count alone.
  if (core::is_default_home(state.home)) {
    if (const auto repo = skills_engine::skills_repo_path()) {
      o.skills_count += skills_engine::discover_external_skills(*repo).size();
    }
  }
  o.tools_count = catalog_tool_rows().size();
  o.mcps_count = mcp_servers::discover_mcp_servers(state.home, false).size();

  if (auto shared = app.db->get_shared_store()) {
    // Only the page's totals and vector dimension are used, not its rows.
    if (auto page =
            storage::list_persisted_memories(*(*shared)->store, std::nullopt, std::nullopt, 1, 0)) {
      o.vec_dim = page->vec_dim;
      o.chunks_total = page->total_chunks;
      o.vectors_total = page->total_vectors;
    }
  }

  const auto counts = projects::catalog_overview_counts(state.home);
  // The counts are signed: without the clamp, -1 would turn into 18446744073709551615 in the cast.
  o.chats_count = static_cast<std::uint64_t>(std::max<std::int64_t>(counts.chat_chunks, 0));
  o.graph_nodes = static_cast<std::uint64_t>(std::max<std::int64_t>(counts.graph_nodes, 0));
  o.graph_edges = static_cast<std::uint64_t>(std::max<std::int64_t>(counts.graph_edges, 0));
  return dbms_catalog_overview_to_json(o);
}

constinit const CommandRoute route::get_dbms_catalog_overview_cmd =
    without_args<commands::get_dbms_catalog_overview_cmd>;

}  // namespace zorv::desktop::commands
