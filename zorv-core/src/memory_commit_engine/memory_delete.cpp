// The delete of a committed memory: its owed records, its copy in the other database, its graph
// rows and its blocks in the memory file go before its chunks.
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "core/home_file_lock.hpp"
#include "core/ids.hpp"
#include "core/memory_blocks.hpp"
#include "memory_commit_engine/commit_steps.hpp"
#include "memory_commit_engine/memory_identity.hpp"
#include "util/sha256.hpp"

namespace zorv::memory_commit_engine::detail {

namespace {

// A committed memory as its chunk records it.
struct StoredMemory {
  std::string chunk_id;
  std::string agent_id;
  std::string key;
  std::string content;
  std::string doc_path;
  MemoryTier tier = MemoryTier::short_term;
  bool legacy_id = false;  // an earlier build's id, from the key and content alone
};

// The committed memories among the chunks of `doc_path` in `store`.
Result<std::vector<StoredMemory>> document_memories(const SqliteStore& store,
                                                    const std::string& doc_path) {
  auto rows = storage::document_chunk_entries(store, doc_path);
  if (!rows) return fail(rows.error());
  std::vector<StoredMemory> memories;
  for (auto& row : *rows) {
    const Json meta = Json::parse(row.metadata_json, nullptr, false);
    if (!meta.is_object() || !meta.contains("key") || !meta["key"].is_string() ||
        !meta.contains("tier") || !meta["tier"].is_string()) {
      continue;
    }
    auto tier = parse_memory_tier(meta["tier"].get<std::string>());
    if (!tier) continue;
    StoredMemory m{std::move(row.id), std::move(row.agent_id), meta["key"].get<std::string>(),
                   std::move(row.content), doc_path};
    // Only a chunk a commit wrote: its id is the one its agent, tier, key and content give, or
    // the one an earlier build gave it.
    m.legacy_id = m.chunk_id == core::memory_chunk_id(m.key, m.content);
    if (!m.legacy_id &&
        m.chunk_id != core::memory_chunk_id(m.agent_id, tier_name(*tier), m.key, m.content)) {
      continue;
    }
    m.tier = *tier;
    memories.push_back(std::move(m));
  }
  return memories;
}

// Whether a memory stored under an earlier build's id has another owner: the same key and
// content committed in the same tier by another agent, whose chunk shares that id and, with
// it, the hybrid tier's global copy and the block in the memory file. Those stay until the
// last owner is deleted.
Result<bool> legacy_copy_has_other_owner(storage::DbRouter& router, const StoredMemory& m) {
  if (!m.legacy_id) return false;
  auto agents = router.list_agent_ids();
  if (!agents) return fail(agents.error());
  for (const auto& id : *agents) {
    if (id == m.agent_id) continue;
    auto agent = router.get_agent_store(id);
    if (!agent) return fail(agent.error());
    auto rows = storage::get_chunk(*(*agent)->store, {m.chunk_id});
    if (!rows) return fail(rows.error());
    for (const auto& c : *rows) {
      if (recorded_key_and_tier(c.metadata_json).second == tier_name(m.tier)) return true;
    }
  }
  return false;
}

// Everything of a committed memory but its chunk in `kept` (the store the delete was asked of,
// whose chunks go last): the owed records first (so no pending write lands it again), its
// copy in the other database, its graph rows and its blocks in the memory file. A chunk of the
// same id in the other database under another document is another memory's (an earlier
// build's ids named no tier) and stays. Every step is tried; the first failure is returned,
// and the chunk the caller still holds lets a repeat of the delete find the memory and finish
// it.
Status forget_memory(const core::HomeLayout& home, storage::DbRouter& router,
                     const storage::StorePtr& shared, const storage::StorePtr& kept,
                     const StoredMemory& m) {
  std::optional<CoreError> failed;
  std::vector<storage::StorePtr> stores;
  if (core::validate_agent_id(m.agent_id)) {
    auto agent = router.get_agent_store(m.agent_id);
    if (agent) {
      stores.push_back((*agent)->store);
    } else {
      failed = agent.error();
    }
  }
  if (std::ranges::find(stores, shared) == stores.end()) stores.push_back(shared);
  bool shared_owner = false;
  if (auto other = legacy_copy_has_other_owner(router, m); other) {
    shared_owner = *other;
  } else {
    // Unknown: the shared copies are kept rather than taken from another owner.
    shared_owner = true;
    if (!failed) failed = other.error();
  }
  const std::string node_id = fmt::format("mem:{}", m.chunk_id);
  const std::string edge_id = fmt::format("edge:{}->skill:{}", node_id, memory_key_slug(m.key));
  for (const auto& store : stores) {
    std::vector<storage::RowKey> rows{{StoredRow::PendingCommit, m.chunk_id, std::nullopt},
                                      {StoredRow::GraphEdge, edge_id, std::nullopt},
                                      {StoredRow::GraphNode, node_id, std::nullopt}};
    if (store != kept && !(store == shared && shared_owner)) {
      auto copy = storage::rows_present(*store, {{StoredRow::Chunk, m.chunk_id, m.doc_path}});
      if (!copy) {
        if (!failed) failed = copy.error();
      } else if (*copy) {
        rows.push_back({StoredRow::Chunk, m.chunk_id, std::nullopt});
      }
    }
    if (auto done = storage::delete_rows(*store, std::move(rows)); !done && !failed) {
      failed = done.error();
    }
  }
  if (m.tier == MemoryTier::skill_candidate && !stores.empty() && stores.front() != shared) {
    const std::string digest =
        m.legacy_id ? util::sha256_hex(m.key + ":" + m.content)
                    : util::sha256_hex(fmt::format("{}:{}:{}:{}", m.agent_id, tier_name(m.tier),
                                                   m.key, m.content));
    if (auto done = delete_skill_rows(*stores.front(), m.agent_id, digest); !done && !failed) {
      failed = done.error();
    }
  }
  const std::string_view file = tier_markdown_file(m.tier);
  if (!file.empty() && !shared_owner) {
    std::lock_guard lock(core::home_file_lock(home.memory_dir() / file));
    auto removed = remove_memory_markdown_blocks(home.memory_dir(), file, m.chunk_id, m.content);
    if (!removed && !failed) failed = removed.error();
  }
  if (failed) return fail(std::move(*failed));
  return {};
}

}  // namespace

}  // namespace zorv::memory_commit_engine::detail

namespace zorv::memory_commit_engine {

using detail::commit_turn;
using detail::document_memories;
using detail::forget_memory;

Result<std::uint64_t> delete_memory_document(const core::HomeLayout& home,
                                             storage::DbRouter& router,
                                             const storage::StorePtr& store,
                                             const std::string& doc_path) {
  if (!doc_path.starts_with(core::kMemoryDocPrefix)) {
    return storage::delete_document_chunks(*store, doc_path);
  }
  auto memories = document_memories(*store, doc_path);
  if (!memories) return fail(memories.error());
  auto shared = router.get_shared_store();
  if (!shared) return fail(shared.error());
  // Each memory's turn is held across its deletes, so no commit or owed write of it runs
  // between them and brings a part back.
  std::vector<std::unique_lock<std::mutex>> turns;
  std::vector<std::mutex*> taken;
  for (const auto& m : *memories) {
    const std::string digest =
        m.legacy_id ? util::sha256_hex(m.key + ":" + m.content)
                    : util::sha256_hex(fmt::format("{}:{}:{}:{}", m.agent_id, tier_name(m.tier),
                                                   m.key, m.content));
    std::mutex* turn = &commit_turn(digest);
    if (std::ranges::find(taken, turn) != taken.end()) continue;
    taken.push_back(turn);
  }
  std::ranges::sort(taken);
  for (std::mutex* turn : taken) turns.emplace_back(*turn);

  for (const auto& m : *memories) {
    if (auto done = forget_memory(home, router, (*shared)->store, store, m); !done) {
      return fail(done.error());
    }
  }
  return storage::delete_document_chunks(*store, doc_path);
}

}  // namespace zorv::memory_commit_engine
