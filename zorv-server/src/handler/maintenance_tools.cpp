/*
 * Serves the maintenance tools for listing saved memory documents, deleting one by its path, and
 * stripping noise from imported files. Listing and deleting first resolve an agent id to a store
 * through the same helper, so a doc_path from a listing should be deleted with the agent_id it was
 * listed under. Noise cleaning takes no arguments and works on the home directory instead of a
 * store.
 */
#include <string_view>
#include <tuple>

#include "core/ids.hpp"
#include "handler/tool_entry.hpp"
#include "importers/noise_filter.hpp"
#include "memory_commit_engine/memory_commit.hpp"
#include "record_kit/record.hpp"
#include "records/retrieval_wire.hpp"
#include "storage/common_ops.hpp"
#include "storage/db_router.hpp"

namespace zorv::handler {

// The member initialisers are not the tool's defaults. A record built directly in code has an
// empty agent_id and a limit of 0; the built-in agent and 25 come from the field description
// below.
struct ToolListPersistedMemoriesParams {
  std::string agent_id;
  std::optional<std::string> query;
  std::uint64_t limit = 0;
};

struct ToolDeleteMemoryDocParams {
  std::string agent_id;
  std::string doc_path;
};

}  // namespace zorv::handler

namespace zorv::record_kit {

// The defaults are given in the members' own types, std::string and std::uint64_t. The agent name
// and the 25 are also written out in the texts, which do not follow a change to the values.
ZORV_RECORD(handler::ToolListPersistedMemoriesParams, "ToolListPersistedMemoriesParams",
            defaulted("agent_id", &R::agent_id, std::string(core::kBuiltInAgentId),
                      "Agent DB identifier (default: \"vovoreroder\"; pass \"shared\" for global "
                      "shared.db)."),
            optional("query", &R::query, "Optional substring filter on document path or content."),
            defaulted("limit", &R::limit, std::uint64_t{25},
                      "Maximum documents to return (default: 25)."));

ZORV_RECORD(
    handler::ToolDeleteMemoryDocParams, "ToolDeleteMemoryDocParams",
    defaulted("agent_id", &R::agent_id, std::string(core::kBuiltInAgentId),
              "Optional agent DB (\"vovoreroder\" or \"shared\"; default \"vovoreroder\")."),
    path_field(required("doc_path", &R::doc_path,
                        "Exact `doc_path` returned by `tool_list_persisted_memories`.")));
}  // namespace zorv::record_kit

namespace zorv::handler {

namespace {

// Keeps store selection in one place so that listing and deleting read an agent_id, including
// "shared", in the same way.
Result<storage::StorePtr> choose_store(McpState& state, const std::string& agent_id) {
  return state.context->db->memory_store_for(agent_id, storage::DbRouter::SharedName::exact);
}

mcp::CallOutcome run_list_persisted_memories(ToolListPersistedMemoriesParams params,
                                             ZorvMcpServer& server) {
  auto store = choose_store(server.state(), params.agent_id);
  if (!store) return std::unexpected(map_core_error(store.error()));
  // The first dereference takes the store pointer out of the result, the second reaches the store,
  // so the error check above must come first. Callers control only the query and the limit; the
  // other arguments are fixed.
  auto page =
      storage::list_persisted_memories(**store, params.query, std::nullopt, params.limit, 0);
  if (!page) return std::unexpected(map_core_error(page.error()));
  return structured_tool_result(record_kit::write_record(*page));
}

mcp::CallOutcome run_delete_memory_doc(ToolDeleteMemoryDocParams params, ZorvMcpServer& server) {
  auto store = choose_store(server.state(), params.agent_id);
  if (!store) return std::unexpected(map_core_error(store.error()));
  // Deletion goes through the commit engine, not straight to the store, and hands over the home
  // directory and router as well as the store pointer.
  auto deleted = memory_commit_engine::delete_memory_document(
      server.state().context->home, *server.state().context->db, *store, params.doc_path);
  if (!deleted) return std::unexpected(map_core_error(deleted.error()));
  // Echoes the agent and path beside the count, so the result shows which store was addressed. A
  // count of 0 would go out as a normal result.
  return structured_tool_result(Json{
      {"agent_id", params.agent_id}, {"deleted_chunks", *deleted}, {"doc_path", params.doc_path}});
}

// Has the full handler signature because there is no parameter record to unpack; the arguments it
// does not use are left unnamed.
mcp::CallOutcome run_clean_noise(const std::optional<Json>&, mcp::RequestContext&,
                                 app::CallTelemetry&, ZorvMcpServer& server) {
  auto report = importers::clean_noisy_imports(server.state().context->home);
  if (!report) return std::unexpected(map_core_error(report.error()));
  return structured_tool_result(record_kit::write_record(*report));
}

}  // namespace

void register_maintenance_tools(ToolTable& tools) {
  add_route(tools,
            listing<ToolListPersistedMemoriesParams>(
                "tool_list_persisted_memories",
                "Lists persisted SQLite + sqlite-vec memory documents and chunk/vector counts for "
                "the Saved Memory Explorer or Vovoreroder MCP App.",
                record_kit::announced_output_schema(
                    record_kit::ValueTraits<storage::PersistedMemoryPage>::type_info())),
            with_params<ToolListPersistedMemoriesParams>(&run_list_persisted_memories));
  add_route(tools,
            listing<ToolDeleteMemoryDocParams>(
                "tool_delete_memory_doc",
                "Deletes indexed chunks and vectors for a specified `doc_path` from SQLite FTS5 + "
                "`sqlite-vec`.",
                record_kit::free_json_output_schema()),
            with_params<ToolDeleteMemoryDocParams>(&run_delete_memory_doc));
  // Built by hand because the listing helper needs a parameter record type. The handler is
  // likewise registered directly, without with_params, and the input schema is the empty one.
  add_route(
      tools,
      ToolListing{"tool_clean_noise",
                  "Strips raw browser DOM accessibility snapshots (`uid=... RootWebArea`) and "
                  "bloated base64 lines from imported `01_MEMORY/*.md` files.",
                  std::make_shared<const Json>(record_kit::empty_input_schema()),
                  record_kit::announced_output_schema(
                      record_kit::ValueTraits<importers::NoiseCleanReport>::type_info()),
                  std::nullopt},
      &run_clean_noise);
}

}  // namespace zorv::handler
