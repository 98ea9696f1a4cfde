/*
 * Lets the window page through the memories stored for an agent and delete a memory document. Both
 * commands first turn the optional agent id into a store through the database router, and stop
 * with the router's error if that fails. Listing then reads the store directly, whereas deletion
 * goes through the core's mcp object, which is given the store handle.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/bodies.hpp"
#include "core/ids.hpp"
#include "desktop_state.hpp"
#include "storage/common_ops.hpp"
#include "storage/db_router.hpp"

namespace zorv::desktop::commands {

// The arguments of the commands below, in the order they are checked.
struct DeletePersistedMemoryDocArgs {
  std::optional<std::string> agent_id;
  std::string doc_path;
};

struct ListPersistedMemoriesCmdArgs {
  std::optional<std::string> agent_id;
  std::optional<std::string> query;
  std::optional<std::string> kind;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
};

}  // namespace zorv::desktop::commands

namespace zorv::record_kit {

// The window sends camelCase keys, which are tied to the members here. The agent id is checked
// before the document path, and only the path has to be present.
ZORV_COMMAND_ARGS(desktop::commands::DeletePersistedMemoryDocArgs,
                  optional("agentId", &R::agent_id), required("docPath", &R::doc_path));

ZORV_COMMAND_ARGS(desktop::commands::ListPersistedMemoriesCmdArgs,
                  optional("agentId", &R::agent_id), optional("query", &R::query),
                  optional("kind", &R::kind), u64_field(optional("limit", &R::limit)),
                  u64_field(optional("offset", &R::offset)));

}  // namespace zorv::record_kit

namespace zorv::desktop::commands {

namespace {

constexpr std::uint64_t kDefaultPageSize = 40;

// An absent id is the built-in agent's database.
Result<storage::StorePtr> chosen_store(DesktopState& state,
                                       const std::optional<std::string>& agent_id) {
  // Only an absent id selects the built-in agent; an empty string counts as present and goes to
  // the router as sent. The any_case option is passed on both paths, so listing and deletion
  // choose the store by the same rule.
  return router_of(state).memory_store_for(agent_id.value_or(std::string(core::kBuiltInAgentId)),
                                           storage::DbRouter::SharedName::any_case);
}

}  // namespace

CommandResult list_persisted_memories_cmd(DesktopState& state, ListPersistedMemoriesCmdArgs args) {
  auto store = chosen_store(state, args.agent_id);
  if (!store) return fail(store.error());
  // With no limit and an offset of 80, the storage call gets 40 and 80; with neither sent it gets
  // 40 and 0. Query and kind stay optional, so the storage code can tell "not sent" from an empty
  // text.
  auto page = storage::list_persisted_memories(**store, args.query, args.kind,
                                               args.limit.value_or(kDefaultPageSize),
                                               args.offset.value_or(std::uint64_t{0}));
  if (!page) return fail(page.error());
  return storage::serialize_persisted_memory_page(*page);
}

CommandResult delete_persisted_memory_doc(DesktopState& state, DeletePersistedMemoryDocArgs args) {
  auto store = chosen_store(state, args.agent_id);
  if (!store) return fail(store.error());
  // Compared exactly as sent: a document path is a key of the database, never a file.
  auto deleted = state.core->mcp->delete_memory_document(*store, args.doc_path);
  if (!deleted) return fail(deleted.error());
  // The window is given the value the deletion returned, not a fixed true.
  return json::Value(*deleted);
}

constinit const CommandRoute route::delete_persisted_memory_doc =
    with_args<DeletePersistedMemoryDocArgs, commands::delete_persisted_memory_doc>;
constinit const CommandRoute route::list_persisted_memories_cmd =
    with_args<ListPersistedMemoriesCmdArgs, commands::list_persisted_memories_cmd>;

}  // namespace zorv::desktop::commands
