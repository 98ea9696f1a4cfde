/*
 * Answers which markdown blocks, skill names and registry rows belong to a memory, and serializes
 * the placing of its document. Blocks under an earlier id, made from key and content alone, are
 * matched against the chunks of the shared store and every listed agent's before they may be cut.
 * A skill keeps the name its memory already registered, or gets one that avoids names found in the
 * registries. The path turn is a file lock in the memory folder that commits hold while they
 * choose a path and write under it.
 */
#include "memory_commit_engine/memory_identity.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/ids.hpp"
#include "core/memory_blocks.hpp"
#include "memory_commit_engine/memory_tier.hpp"
#include "storage/common_ops.hpp"
#include "storage/row_presence.hpp"
#include "util/json.hpp"
#include "util/sha256.hpp"

namespace zorv::memory_commit_engine {

namespace {

// Whether a chunk's recorded tier writes its blocks to `file`.
bool recorded_in(const storage::MemoryChunk& chunk, std::string_view file) {
  // Parsing without exceptions turns broken metadata into a value that is no object, so such a
  // chunk simply does not count as an owner.
  const Json meta = Json::parse(chunk.metadata_json, nullptr, false);
  if (!meta.is_object()) return false;
  const auto tier = meta.find("tier");
  if (tier == meta.end() || !tier->is_string()) return false;
  auto parsed = parse_memory_tier(tier->get<std::string>());
  // The tier matters because the earlier id names none: a chunk with the same id whose tier writes
  // another file does not own a block in this one.
  return parsed && tier_markdown_file(*parsed) == file;
}

}  // namespace

// True means the block is there and no chunk accounts for it, which `commit_writes` takes as leave
// to cut it. The id names no agent, so the owner may sit in any agent's store or the shared one.
Result<bool> holds_unowned_legacy_block(storage::DbRouter& router,
                                        const std::filesystem::path& memory_dir,
                                        std::string_view file, std::string_view key,
                                        std::string_view content) {
  const std::string legacy_id = core::memory_chunk_id(key, content);
  auto held = memory_markdown_has_block(memory_dir, file, legacy_id);
  // An error or a plain "no block" is returned as it is, before any store is opened.
  if (!held || !*held) return held;
  std::vector<storage::StorePtr> stores;
  auto shared = router.get_shared_store();
  if (!shared) return fail(shared.error());
  stores.push_back((*shared)->store);
  auto agents = router.list_agent_ids();
  if (!agents) return fail(agents.error());
  for (const auto& id : *agents) {
    auto agent = router.get_agent_store(id);
    // One unreadable store fails the whole question: it might hold the owner, and a wrong true
    // would cost that owner its block.
    if (!agent) return fail(agent.error());
    stores.push_back((*agent)->store);
  }
  for (const auto& store : stores) {
    auto rows = storage::get_chunk(*store, {legacy_id});
    if (!rows) return fail(rows.error());
    if (std::ranges::any_of(*rows, [&](const auto& c) { return recorded_in(c, file); })) {
      return false;
    }
  }
  return true;
}

// Ownership is not checked here; call it only after `holds_unowned_legacy_block` has returned true
// for the same file, key and content.
Result<std::size_t> cut_legacy_blocks(const std::filesystem::path& memory_dir,
                                      std::string_view file, std::string_view key,
                                      std::string_view content) {
  return remove_memory_markdown_blocks(memory_dir, file, core::memory_chunk_id(key, content),
                                       content);
}

// Fills in `skill_name` and `path`; `agent_id` and `version_hash` must already be set on the
// entry, since the search for an existing row and the name's suffix depend on them.
Status name_skill_candidate(storage::DbRouter& router, const core::HomeLayout& home,
                            const storage::SqliteStore& agent_store, std::string_view key,
                            const std::string& doc_path, storage::AgentSkillRegistryEntry& entry) {
  // The version hashes of this memory's commits: its chunks are the ones of its document.
  auto hashes = storage::document_chunk_hashes(agent_store, doc_path);
  if (!hashes) return fail(hashes.error());
  // The entry's own hash is added so that a row already registered for this version is found even
  // when the document has no chunk with that hash.
  hashes->push_back(entry.version_hash);
  auto own = storage::list_skill_registry(agent_store);
  if (!own) return fail(own.error());

  const std::string slug = core::memory_key_slug(key);
  std::string name = slug;
  // New content under the same key has a new hash, but the hashes of the document's earlier chunks
  // still lead to the registered row. Its name is kept even if it carries a suffix, so the skill
  // stays in one folder.
  const auto held = std::ranges::find_if(*own, [&](const storage::AgentSkillRegistryEntry& row) {
    return row.agent_id == entry.agent_id &&
           std::ranges::find(*hashes, row.version_hash) != hashes->end();
  });
  if (held != own->end()) {
    name = held->skill_name;
  } else {
    // This also catches another memory of the same agent whose different key gives the same slug.
    const auto names_slug = [&](const storage::AgentSkillRegistryEntry& row) {
      return row.skill_name == slug;
    };
    // The skills folder is one for the whole home: another agent's skill of the name takes it.
    bool taken = std::ranges::any_of(*own, names_slug);
    if (!taken) {
      auto agents = router.list_agent_ids();
      if (!agents) return fail(agents.error());
      for (const auto& id : *agents) {
        if (id == entry.agent_id) continue;
        auto agent = router.get_agent_store(id);
        if (!agent) return fail(agent.error());
        auto rows = storage::list_skill_registry(*(*agent)->store);
        if (!rows) return fail(rows.error());
        if ((taken = std::ranges::any_of(*rows, names_slug))) break;
      }
    }
    if (taken) {
      // The suffix comes from agent and key, not content, so later versions arrive at the same
      // name while two agents with the same key get different ones, in the form slug-1a2b3c4d.
      name = fmt::format("{}-{}", slug,
                         util::sha256_hex(fmt::format("{}:{}", entry.agent_id, key)).substr(0, 8));
    }
  }
  entry.skill_name = name;
  entry.path = (home.skills_dir() / name / "SKILL.md").string();
  return {};
}

// Only rows still at this exact version go; a row that has moved on to another version's hash
// stays. Finding none is success, so a delete can be repeated.
Status delete_skill_rows(const storage::SqliteStore& agent_store, std::string_view agent_id,
                         std::string_view version_hash) {
  auto rows = storage::list_skill_registry(agent_store);
  if (!rows) return fail(rows.error());
  std::vector<storage::RowKey> gone;
  for (const auto& row : *rows) {
    if (row.agent_id == agent_id && row.version_hash == version_hash) {
      gone.push_back({storage::StoredRow::SkillRegistry, row.agent_id, row.skill_name});
    }
  }
  if (gone.empty()) return {};
  return storage::delete_rows(agent_store, std::move(gone));
}

// One digit makes at most 16 lock files, for example document-paths-a for a digest starting with
// a. Pass the path as first planned, as `commit_writes` does before `place_document` runs, or
// rivals for one path may take different locks.
std::filesystem::path document_path_lock_file(const core::HomeLayout& home,
                                              std::string_view plain_path) {
  // One hex digit of the path's digest: paths of one slug always meet, others rarely wait.
  return home.memory_dir() /
         fmt::format("document-paths-{}", util::sha256_hex(plain_path).substr(0, 1));
}

Result<std::unique_lock<core::HomeFileLock>> take_path_turn(const core::HomeLayout& home,
                                                            std::string_view plain_path,
                                                            std::chrono::milliseconds timeout) {
  // Built unlocked so that the wait can be bounded; constructing it locked would block without
  // limit. On a timeout nothing is held and the caller gets an error. On success the lock moves to
  // the caller, and the turn lasts as long as that object does.
  std::unique_lock turn(core::home_file_lock(document_path_lock_file(home, plain_path)),
                        std::defer_lock);
  if (!turn.try_lock_for(timeout)) {
    return fail(CoreError::io(
        fmt::format("memory_commit: another commit kept the turn to place {} for over {} ms",
                    plain_path, timeout.count())));
  }
  return turn;
}

}  // namespace zorv::memory_commit_engine
