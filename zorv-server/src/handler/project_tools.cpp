/*
 * Lists the known Git projects and runs a scan that indexes them. Both handlers pass the home to
 * the projects module, map its errors to RPC errors and convert its JSON into the JSON type of
 * tool results. The scan runs inside the call, and its reply is made from the progress the scan
 * returns.
 */
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "handler/tool_entry.hpp"
#include "projects/catalog.hpp"
#include "projects/scan/deep_indexer.hpp"
#include "record_kit/record.hpp"
#include "storage/db_router.hpp"

namespace zorv::handler {

struct ToolListProjectsParams {
  std::optional<std::string> query;
};

struct ToolScanProjectsParams {
  std::vector<std::string> roots;
};

}  // namespace zorv::handler

namespace zorv::record_kit {

ZORV_RECORD(handler::ToolListProjectsParams, "ToolListProjectsParams",
            optional("query", &R::query,
                     "Optional search filter matching project name, path, or stack."));

ZORV_RECORD(
    handler::ToolScanProjectsParams, "ToolScanProjectsParams",
    defaulted("roots", &R::roots, std::vector<std::string>{},
              "Optional explicit root directories; when omitted, scans all local fixed drives "
              "(excluding cloud storage)."));

}  // namespace zorv::record_kit

namespace zorv::handler {

namespace {

// The records' own key order is dropped here: tool results hold their keys sorted.
Json sorted(const json::Value& value) {
  // The value changes from one JSON type to the other by way of text: {"name":"a","branch":"b"}
  // comes out with branch first.
  return Json::parse(json::write_compact(value));
}

mcp::CallOutcome run_list_projects(ToolListProjectsParams params, ZorvMcpServer& server) {
  auto entries = projects::list_project_catalog(server.state().context->home, params.query);
  if (!entries) return std::unexpected(map_core_error(entries.error()));
  // Starting as an array makes an empty catalog answer with count 0 and [] rather than null. The
  // count is the number of entries returned for the query.
  Json list = Json::array();
  for (const auto& e : *entries) list.push_back(sorted(projects::project_catalog_entry_to_json(e)));
  return structured_tool_result(Json{{"count", entries->size()}, {"projects", std::move(list)}});
}

mcp::CallOutcome run_scan_projects(ToolScanProjectsParams params, ZorvMcpServer& server) {
  auto& state = server.state();
  std::optional<std::vector<std::string>> roots;
  // An omitted key and an empty list both leave roots unset, which asks for the drives the scan
  // picks itself; a list such as ["/work"] is passed on as the explicit choice.
  if (!params.roots.empty()) roots = std::move(params.roots);
  auto progress =
      projects::scan::run_project_scan(state.context->home, roots, *state.context->db, nullptr);
  if (!progress) return std::unexpected(map_core_error(progress.error()));
  return structured_tool_result(sorted(projects::indexing_progress_to_json(*progress)));
}

}  // namespace

void register_project_tools(ToolTable& tools) {
  add_route(tools,
            listing<ToolListProjectsParams>(
                "tool_list_projects",
                "Lists discovered and deep-indexed PC-wide Git projects from "
                "`project_git_catalog` (branch, stack, chunk count, memorize status).",
                record_kit::free_json_output_schema()),
            with_params<ToolListProjectsParams>(&run_list_projects));
  add_route(tools,
            listing<ToolScanProjectsParams>(
                "tool_scan_projects",
                "Scans local fixed drives (excluding cloud/OS/reparse folders) and deep-indexes "
                "Git repositories at configured hardware % (default 95%).",
                record_kit::free_json_output_schema()),
            with_params<ToolScanProjectsParams>(&run_scan_projects));
}

}  // namespace zorv::handler
