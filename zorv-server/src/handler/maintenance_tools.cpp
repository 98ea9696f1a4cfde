#include "handler/maintenance_tools.hpp"

#include "handler/maintenance_records.hpp"
#include "handler/records/retrieval_records.hpp"
#include "handler/tool_entry.hpp"
#include "importers/noise_filter.hpp"
#include "storage/common_ops.hpp"
#include "storage/db_router.hpp"

namespace zorv::handler {

namespace {

constexpr std::string_view kSharedDatabase = "shared";

// "shared" is the shared database; any other text must be a valid agent id.
Result<storage::StorePtr> choose_store(ZorvAppState& state, const std::string& agent_id) {
  if (!state.db) return fail(CoreError::internal("database router unavailable"));
  if (agent_id == kSharedDatabase) {
    auto shared = state.db->get_shared_store();
    if (!shared) return fail(shared.error());
    return (*shared)->store;
  }
  auto agent = state.db->get_agent_store(agent_id);
  if (!agent) return fail(agent.error());
  return (*agent)->store;
}

mcp::CallOutcome run_list_persisted_memories(records::ToolListPersistedMemoriesParams params,
                                             ZorvMcpServer& server) {
  auto store = choose_store(server.state(), params.agent_id);
  if (!store) return std::unexpected(map_core_error(store.error()));
  auto page =
      storage::list_persisted_memories(**store, params.query, std::nullopt, params.limit, 0);
  if (!page) return std::unexpected(map_core_error(page.error()));
  return structured_tool_result(write_record(*page));
}

mcp::CallOutcome run_delete_memory_doc(records::ToolDeleteMemoryDocParams params,
                                       ZorvMcpServer& server) {
  auto store = choose_store(server.state(), params.agent_id);
  if (!store) return std::unexpected(map_core_error(store.error()));
  auto deleted = storage::delete_document_chunks(**store, params.doc_path);
  if (!deleted) return std::unexpected(map_core_error(deleted.error()));
  return structured_tool_result(Json{
      {"agent_id", params.agent_id}, {"deleted_chunks", *deleted}, {"doc_path", params.doc_path}});
}

mcp::CallOutcome run_clean_noise(const std::optional<Json>&, mcp::RequestContext&,
                                 ZorvMcpServer& server) {
  auto report = importers::clean_noisy_imports(server.state().home);
  if (!report) return std::unexpected(map_core_error(report.error()));
  return structured_tool_result(write_record(*report));
}

}  // namespace

void register_maintenance_tools(std::map<std::string, ToolRoute>& tools) {
  add_route(tools,
            listing<records::ToolListPersistedMemoriesParams>(
                "tool_list_persisted_memories",
                "Lists persisted SQLite + sqlite-vec memory documents and chunk/vector counts for "
                "the Saved Memory Explorer or Vovoreroder MCP App.",
                announced_output_schema(ValueTraits<storage::PersistedMemoryPage>::type_info())),
            with_params<records::ToolListPersistedMemoriesParams>(&run_list_persisted_memories));
  add_route(tools,
            listing<records::ToolDeleteMemoryDocParams>(
                "tool_delete_memory_doc",
                "Deletes indexed chunks and vectors for a specified `doc_path` from SQLite FTS5 + "
                "`sqlite-vec`.",
                free_json_output_schema()),
            with_params<records::ToolDeleteMemoryDocParams>(&run_delete_memory_doc));
  add_route(
      tools,
      ToolListing{"tool_clean_noise",
                  "Strips raw browser DOM accessibility snapshots (`uid=... RootWebArea`) and "
                  "bloated base64 lines from imported `01_MEMORY/*.md` files.",
                  std::make_shared<const Json>(empty_input_schema()),
                  announced_output_schema(ValueTraits<importers::NoiseCleanReport>::type_info()),
                  std::nullopt},
      &run_clean_noise);
}

}  // namespace zorv::handler
