/*
 * Answers the window's catalog lists as JSON arrays, one command per list, and holds the text
 * filter and row builders behind them. Chunks, chats and projects hand the query to the projects
 * library, which returns the rows to be written out. Servers, tools and skills are gathered here
 * and filtered by catalog_query_term, where no term means that every row passes. The routes at the
 * end tie each command to the record that decodes its arguments.
 */
#include "commands/catalog.hpp"

#include <algorithm>

#include "commands/bodies.hpp"
#include "core/default_home.hpp"
#include "desktop_state.hpp"
#include "mcp_front/mcp_front.hpp"
#include "projects/catalog.hpp"
#include "projects/chunk_listings.hpp"
#include "skills_engine/external_bridge.hpp"
#include "util/text.hpp"
#include "util/unicode_space.hpp"

namespace zorv::desktop::commands {

// The arguments of the commands below, in the order they are checked.
struct ListCatalogChatsCmdArgs {
  std::optional<std::string> query;
};

struct ListCatalogChunksAndGraphCmdArgs {
  std::optional<std::string> query;
  // Sent by the window as "kindFilter" and handed on as received; this code checks no value of it.
  std::optional<std::string> kind_filter;
};

struct ListCatalogMcpsCmdArgs {
  std::optional<std::string> query;
};

struct ListCatalogProjectsCmdArgs {
  std::optional<std::string> query;
};

struct ListCatalogSkillsCmdArgs {
  std::optional<std::string> query;
};

struct ListCatalogToolsCmdArgs {
  std::optional<std::string> query;
};

}  // namespace zorv::desktop::commands

namespace zorv::record_kit {

ZORV_COMMAND_ARGS(desktop::commands::ListCatalogChatsCmdArgs, optional("query", &R::query));

ZORV_COMMAND_ARGS(desktop::commands::ListCatalogChunksAndGraphCmdArgs, optional("query", &R::query),
                  optional("kindFilter", &R::kind_filter));

ZORV_COMMAND_ARGS(desktop::commands::ListCatalogMcpsCmdArgs, optional("query", &R::query));

ZORV_COMMAND_ARGS(desktop::commands::ListCatalogProjectsCmdArgs, optional("query", &R::query));

ZORV_COMMAND_ARGS(desktop::commands::ListCatalogSkillsCmdArgs, optional("query", &R::query));

ZORV_COMMAND_ARGS(desktop::commands::ListCatalogToolsCmdArgs, optional("query", &R::query));

}  // namespace zorv::record_kit

namespace zorv::desktop::commands {

namespace {

// The origin shown on the rows of the skill catalog and on every tool row.
constexpr std::string_view kOwnServer = "zorv";

// Lower-cases the field only, so the needle must arrive in lower case, as catalog_query_term makes
// it: "search" is found in "Web Search", but "Search" would never be.
bool field_holds(std::string_view field, std::string_view needle) {
  return util::ascii_lower(field).find(needle) != std::string::npos;
}

// Starts from an array rather than a null value, so an empty list reaches the window as [].
template <class Row, class Write>
json::Value rows_json(const std::vector<Row>& rows, Write write) {
  json::Value out = json::Value::array();
  for (const auto& row : rows) out.push_back(write(row));
  return out;
}

}  // namespace

json::Value catalog_skill_row_to_json(const CatalogSkillRow& row) {
  return record_kit::write_record_ordered(row);
}

json::Value catalog_tool_row_to_json(const CatalogToolRow& row) {
  return record_kit::write_record_ordered(row);
}

// "  GitHub " gives "github", and a query of three spaces gives none, which callers take as no
// filter rather than as a term to look for. Letters outside A-Z keep their case, so "É" does not
// find "é".
std::optional<std::string> catalog_query_term(const std::optional<std::string>& query) {
  if (!query) return std::nullopt;
  const auto trimmed = util::trim_unicode_whitespace(*query);
  if (trimmed.empty()) return std::nullopt;
  return util::ascii_lower(trimmed);
}

bool catalog_entry_matches_query(std::string_view needle, const CatalogSkillRow& row) {
  return field_holds(row.name, needle) || field_holds(row.description, needle);
}

bool catalog_entry_matches_query(std::string_view needle,
                                 const mcp_servers::DiscoveredMcpServer& server) {
  return field_holds(server.name, needle) || field_holds(server.source_harness, needle);
}

// Every row starts in the router's order, with its mode taken from the tool's ui flag, and is then
// moved by mode.
std::vector<CatalogToolRow> catalog_tool_rows() {
  std::vector<CatalogToolRow> rows;
  for (const auto& tool : mcp_front::known_tools()) {
    rows.push_back({tool.name, std::string(kOwnServer), tool.ui ? "visual-ui" : "headless"});
  }
  // The stable form keeps the router's order within both parts: a(ui), b, c(ui), d becomes b, d,
  // a, c. The predicate compares the mode text written in the loop above, so the two spellings
  // must stay the same.
  std::stable_partition(rows.begin(), rows.end(),
                        [](const CatalogToolRow& r) { return r.mode == "headless"; });
  return rows;
}

// Query and kind filter go on untrimmed and in their original case; catalog_query_term plays no
// part here. A failed listing is answered as an error, not as an empty list.
CommandResult list_catalog_chunks_and_graph_cmd(DesktopState& state,
                                                ListCatalogChunksAndGraphCmdArgs args) {
  auto rows = projects::list_memory_chunks(state.home, args.query, args.kind_filter);
  if (!rows) return fail(rows.error());
  return rows_json(*rows, projects::serialize_catalog_chunk_row);
}

CommandResult list_catalog_chats_cmd(DesktopState& state, ListCatalogChatsCmdArgs args) {
  auto rows = projects::search_chat_chunks(state.home, args.query);
  if (!rows) return fail(rows.error());
  return rows_json(*rows, projects::serialize_catalog_chat_row);
}

CommandResult list_catalog_projects_cmd(DesktopState& state, ListCatalogProjectsCmdArgs args) {
  auto rows = projects::list_project_catalog(state.home, args.query);
  if (!rows) return fail(rows.error());
  return rows_json(*rows, projects::project_catalog_entry_to_json);
}

// Servers are discovered afresh on every call, then kept when the term occurs in the name or the
// source harness.
CommandResult list_catalog_mcps_cmd(DesktopState& state, ListCatalogMcpsCmdArgs args) {
  const auto term = catalog_query_term(args.query);
  json::Value out = json::Value::array();
  for (const auto& server : mcp_servers::discover_mcp_servers(state.home, true)) {
    if (term && !catalog_entry_matches_query(*term, server)) continue;
    out.push_back(record_kit::write_record_ordered(server));
  }
  return out;
}

// Matches the tool's name alone, so the term "headless" does not select tools by their mode. The
// list comes from the router and needs nothing from the window's state.
CommandResult list_catalog_tools_cmd(DesktopState&, ListCatalogToolsCmdArgs args) {
  const auto term = catalog_query_term(args.query);
  json::Value out = json::Value::array();
  for (const auto& row : catalog_tool_rows()) {
    if (term && !field_holds(row.name, *term)) continue;
    out.push_back(catalog_tool_row_to_json(row));
  }
  return out;
}

// Collects the catalog's own skills first and the linked repository's after them, then filters
// both together, so one rule covers the two sources. A skill present in both is listed twice, told
// apart by its source.
CommandResult list_catalog_skills_cmd(DesktopState& state, ListCatalogSkillsCmdArgs args) {
  const auto term = catalog_query_term(args.query);
  std::vector<CatalogSkillRow> rows;
  const auto& catalog = context_of(state).skill_catalog;
  // A failed rescan keeps what the catalog held.
  (void)catalog->reload();
  for (const auto& skill : catalog->snapshot()->skills) {
    // The path is put together from the skill's name, not read from the catalog: a skill named
    // "tidy" gives tidy/SKILL.md under the home's skills folder.
    rows.push_back({skill.name, std::string(kOwnServer), skill.description,
                    (state.home.skills_dir() / skill.name / "SKILL.md").string()});
  }
  // The linked repository belongs to the user's own profile, so only the default home lists it.
  if (core::is_default_home(state.home)) {
    if (const auto repo = skills_engine::skills_repo_path()) {
      for (auto& e : skills_engine::discover_external_skills(*repo)) {
        rows.push_back({std::move(e.name), std::move(e.kind), std::move(e.description),
                        std::move(e.skill_md_path)});
      }
    }
  }
  json::Value out = json::Value::array();
  for (const auto& row : rows) {
    if (term && !catalog_entry_matches_query(*term, row)) continue;
    out.push_back(catalog_skill_row_to_json(row));
  }
  return out;
}

// These define the routes that bodies.hpp declares from the command list, so a new command needs
// its entry there too. Being constinit, they are ready before any run-time initialiser can read
// them.
constinit const CommandRoute route::list_catalog_chats_cmd =
    with_args<ListCatalogChatsCmdArgs, commands::list_catalog_chats_cmd>;
constinit const CommandRoute route::list_catalog_chunks_and_graph_cmd =
    with_args<ListCatalogChunksAndGraphCmdArgs, commands::list_catalog_chunks_and_graph_cmd>;
constinit const CommandRoute route::list_catalog_mcps_cmd =
    with_args<ListCatalogMcpsCmdArgs, commands::list_catalog_mcps_cmd>;
constinit const CommandRoute route::list_catalog_projects_cmd =
    with_args<ListCatalogProjectsCmdArgs, commands::list_catalog_projects_cmd>;
constinit const CommandRoute route::list_catalog_skills_cmd =
    with_args<ListCatalogSkillsCmdArgs, commands::list_catalog_skills_cmd>;
constinit const CommandRoute route::list_catalog_tools_cmd =
    with_args<ListCatalogToolsCmdArgs, commands::list_catalog_tools_cmd>;

}  // namespace zorv::desktop::commands
