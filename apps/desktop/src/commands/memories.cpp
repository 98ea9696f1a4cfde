#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/bodies.hpp"
#include "desktop_state.hpp"
#include "storage/common_ops.hpp"
#include "storage/db_router.hpp"
#include "util/text.hpp"

namespace zorv::desktop::commands {

namespace {

constexpr std::uint64_t kDefaultPageSize = 40;

std::optional<std::string> text_arg(const json::Value& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  return it->get<std::string>();
}

bool is_shared_id(std::string_view id) {
  return util::ascii_lower(id) == "shared";
}

// "shared" in any case is the shared database; any other id is checked by the router before
// its file is opened, so an id can never name a path outside the agents' folder.
Result<storage::StorePtr> chosen_store(DesktopState& state, const json::Value& args) {
  auto* app = state.core ? state.core->app_state.get() : nullptr;
  if (!app || !app->db) return fail(CoreError::internal("database router unavailable"));
  const std::string agent = text_arg(args, "agentId").value_or(std::string(kBuiltInAgent));
  if (is_shared_id(agent)) {
    auto shared = app->db->get_shared_store();
    if (!shared) return fail(shared.error());
    return (*shared)->store;
  }
  auto db = app->db->get_agent_store(agent);
  if (!db) return fail(db.error());
  return (*db)->store;
}

}  // namespace

CommandResult list_persisted_memories_cmd(DesktopState& state, const json::Value& args) {
  auto store = chosen_store(state, args);
  if (!store) return std::unexpected(store.error().message());
  auto page = storage::list_persisted_memories(
      **store, text_arg(args, "query"), text_arg(args, "kind"),
      args.value("limit", kDefaultPageSize), args.value("offset", std::uint64_t{0}));
  if (!page) return std::unexpected(page.error().message());
  return storage::serialize_persisted_memory_page(*page);
}

CommandResult delete_persisted_memory_doc(DesktopState& state, const json::Value& args) {
  auto store = chosen_store(state, args);
  if (!store) return std::unexpected(store.error().message());
  // Compared exactly as sent: a document path is a key of the database, never a file.
  auto deleted = storage::delete_document_chunks(**store, args["docPath"].get<std::string>());
  if (!deleted) return std::unexpected(deleted.error().message());
  return json::Value(*deleted);
}

}  // namespace zorv::desktop::commands
