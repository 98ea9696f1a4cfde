#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/home_layout.hpp"
#include "mcp_servers/mcp_combiner.hpp"
#include "record_kit/record.hpp"
#include "util/json.hpp"

// The records of the window's catalog view and quick search, the text filter of the catalog
// lists and the quick search over the catalog, the lessons, the suggestions and the chats.
namespace zorv::desktop::commands {

// One hit of the quick search; `nav_tab` names the window tab that shows such records.
struct QuickSearchHit {
  std::string kind;
  std::string id;
  std::string title;
  std::string subtitle;
  std::string nav_tab;

  friend bool operator==(const QuickSearchHit&, const QuickSearchHit&) = default;
};

struct CatalogSkillRow {
  std::string name;
  std::string source;  // "zorv" for the skill catalog's, else the repository entry's kind
  std::string description;
  std::string path;
};

struct CatalogToolRow {
  std::string name;
  std::string server;
  std::string mode;  // "headless" or "visual-ui"
};

struct DbmsCatalogOverview {
  std::uint64_t shared_db_bytes = 0;
  std::uint64_t wal_bytes = 0;
  std::uint64_t vec_dim = 384;
  std::uint64_t projects_total = 0;
  std::uint64_t projects_indexed = 0;
  std::uint64_t skills_count = 0;
  std::uint64_t tools_count = 0;
  std::uint64_t mcps_count = 0;
  std::uint64_t chats_count = 0;
  std::uint64_t chunks_total = 0;
  std::uint64_t vectors_total = 0;
  std::uint64_t graph_nodes = 0;
  std::uint64_t graph_edges = 0;
};

json::Value quick_search_hit_to_json(const QuickSearchHit& hit);
json::Value catalog_skill_row_to_json(const CatalogSkillRow& row);
json::Value catalog_tool_row_to_json(const CatalogToolRow& row);
json::Value dbms_catalog_overview_to_json(const DbmsCatalogOverview& overview);

// The filter term of a catalog list: the query trimmed of white space with ASCII A-Z
// lower-cased; none when the query is absent or blank.
std::optional<std::string> catalog_query_term(const std::optional<std::string>& query);
// Whether the entry's name or its second field (a skill's description, a server's harness),
// ASCII-lower-cased, contains `needle` literally; an empty needle lets every entry pass.
bool catalog_entry_matches_query(std::string_view needle, const CatalogSkillRow& row);
bool catalog_entry_matches_query(std::string_view needle,
                                 const mcp_servers::DiscoveredMcpServer& server);

// Every tool the server's router knows, whatever mode it runs in: the headless ones first,
// then those that drive the window, each part in the router's order.
std::vector<CatalogToolRow> catalog_tool_rows();

// Up to 6 catalog projects, then lessons and suggestions while the list holds fewer than 24
// and 28 hits, then up to 5 chats; a source that cannot be read adds nothing.
std::vector<QuickSearchHit> search_everything(const core::HomeLayout& home, std::string_view query);

}  // namespace zorv::desktop::commands

namespace zorv::record_kit {

ZORV_RECORD(desktop::commands::QuickSearchHit, "QuickSearchHit", required("kind", &R::kind),
            required("id", &R::id), required("title", &R::title),
            required("subtitle", &R::subtitle), required("nav_tab", &R::nav_tab));

ZORV_RECORD(desktop::commands::CatalogSkillRow, "CatalogSkillRow", required("name", &R::name),
            required("source", &R::source), required("description", &R::description),
            required("path", &R::path));

ZORV_RECORD(desktop::commands::CatalogToolRow, "CatalogToolRow", required("name", &R::name),
            required("server", &R::server), required("mode", &R::mode));

ZORV_RECORD(desktop::commands::DbmsCatalogOverview, "DbmsCatalogOverview",
            uint64_field(required("shared_db_bytes", &R::shared_db_bytes)),
            uint64_field(required("wal_bytes", &R::wal_bytes)), required("vec_dim", &R::vec_dim),
            required("projects_total", &R::projects_total),
            required("projects_indexed", &R::projects_indexed),
            required("skills_count", &R::skills_count), required("tools_count", &R::tools_count),
            required("mcps_count", &R::mcps_count), required("chats_count", &R::chats_count),
            required("chunks_total", &R::chunks_total),
            required("vectors_total", &R::vectors_total), required("graph_nodes", &R::graph_nodes),
            required("graph_edges", &R::graph_edges));

}  // namespace zorv::record_kit
