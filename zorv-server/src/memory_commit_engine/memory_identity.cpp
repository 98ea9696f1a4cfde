/*
 * Looks for a block in a memory file under the id derived from key and content, and cuts such
 * blocks out. The file is asked first, and the stores are fetched only when the block is there.
 * Then the shared store and the store of each listed agent are searched for a chunk with that id
 * whose recorded tier maps to the same file. Cutting does no ownership check of its own, so
 * `holds_unowned_legacy_block` has to be asked beforehand.
 */
#include "memory_commit_engine/memory_identity.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "core/ids.hpp"
#include "core/memory_blocks.hpp"
#include "memory_commit_engine/memory_tier.hpp"
#include "storage/common_ops.hpp"
#include "util/json.hpp"

namespace zorv::memory_commit_engine {

namespace {

// Whether a chunk's recorded tier writes its blocks to `file`.
bool recorded_in(const storage::MemoryChunk& chunk, std::string_view file) {
  // The `false` turns exceptions off: malformed text yields a discarded value, which the object
  // test below treats as not recorded here.
  const Json meta = Json::parse(chunk.metadata_json, nullptr, false);
  if (!meta.is_object()) return false;
  const auto tier = meta.find("tier");
  if (tier == meta.end() || !tier->is_string()) return false;
  auto parsed = parse_memory_tier(tier->get<std::string>());
  // Global and hybrid both map to decisions.md, so a chunk of either tier owns a block there.
  return parsed && tier_markdown_file(*parsed) == file;
}

}  // namespace

Result<bool> holds_unowned_legacy_block(storage::DbRouter& router,
                                        const std::filesystem::path& memory_dir,
                                        std::string_view file, std::string_view key,
                                        std::string_view content) {
  const std::string legacy_id = core::memory_chunk_id(key, content);
  auto held = memory_markdown_has_block(memory_dir, file, legacy_id);
  if (!held || !*held) return held;
  std::vector<storage::StorePtr> stores;
  auto shared = router.get_shared_store();
  // An unreachable store fails the call, because "unowned" can only be answered once every store
  // has been asked.
  if (!shared) return fail(shared.error());
  stores.push_back((*shared)->store);
  auto agents = router.list_agent_ids();
  if (!agents) return fail(agents.error());
  for (const auto& id : *agents) {
    auto agent = router.get_agent_store(id);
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

Result<std::size_t> cut_legacy_blocks(const std::filesystem::path& memory_dir,
                                      std::string_view file, std::string_view key,
                                      std::string_view content) {
  return remove_memory_markdown_blocks(memory_dir, file, core::memory_chunk_id(key, content),
                                       content);
}

}  // namespace zorv::memory_commit_engine
