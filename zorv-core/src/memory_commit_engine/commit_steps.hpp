#pragma once

// The steps a memory commit is made of, shared by the engine's files: the plan of its rows
// (`commit_plan.cpp`), their write (`commit_write.cpp`), the rows owed a second database
// (`owed_rows.cpp`), the approval card (`commit_approvals.cpp`) and the delete
// (`memory_delete.cpp`). Nothing outside the engine includes it.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/memory_blocks.hpp"
#include "memory_commit_engine/memory_commit.hpp"
#include "memory_commit_engine/memory_tier.hpp"
#include "storage/agent_db.hpp"
#include "storage/common_ops.hpp"
#include "storage/graph/bitemporal_graph.hpp"
#include "storage/row_presence.hpp"

namespace zorv::memory_commit_engine::detail {

namespace fs = std::filesystem;
using storage::SqliteStore;
using storage::StorePtr;

// The values derived from the request that every later step works on.
struct Working {
  std::string agent_id;
  std::string project_id;
  std::string branch;
  std::string key;
  std::string content;
  std::vector<std::string> evidence;
  MemoryTier tier = MemoryTier::short_term;
  std::string visibility;            // as requested, trimmed and lower-cased
  std::vector<std::string> targets;  // share_with_agents, each named once
  bool isolated = false;
  // The ids are those an earlier build derived from the key and content alone: a record of
  // rows owed since then is settled under the ids its rows were written with.
  bool legacy_ids = false;
  StorePtr routed;
  StorePtr shared;  // null when isolated
};

// The ids of one commit, all derived from its identity (agent, tier, key) and content: the
// same key and text committed by two agents or in two tiers are two memories.
struct CommitIds {
  std::string digest;
  std::string slug;
  std::string chunk_id;
  std::string project_bus_id;
  std::string hybrid_bus_id;
};

// One share-bus message of a commit.
struct BusMessage {
  std::string id;
  std::optional<std::string> to_agent;
  std::string visibility;
  std::string tier;
};

// Every row and file one commit writes, derived from the working values alone, so a repeat of
// the same request plans the same rows.
struct CommitPlan {
  CommitIds ids;
  std::string now;
  std::string visibility;  // the tier's effective visibility
  storage::MemoryChunk chunk;
  bool chunk_in_shared = false;                     // the global tier
  std::optional<storage::MemoryChunk> shared_copy;  // the hybrid tier's global copy
  std::optional<storage::AgentSkillRegistryEntry> skill;
  std::optional<storage::GraphNode> skill_node;
  std::optional<storage::GraphEdge> skill_edge;
  storage::GraphNode memory_node;
  std::optional<std::string> evidence_id;  // the rule evidence row, in the shared store
  std::vector<BusMessage> messages;        // in the order they are reported
  std::string markdown_file;               // empty when none
  std::string markdown_title;
  core::MemoryMarker marker;  // written after the block's heading

  [[nodiscard]] bool writes_shared() const {
    return chunk_in_shared || shared_copy || evidence_id || !messages.empty();
  }
};

// One row a commit writes, found by its key (one or two columns).
using Probe = storage::RowKey;
using storage::StoredRow;

enum class CommitState {
  absent,    // its chunk's store holds none of it: nothing of it can be found anywhere
  partial,   // its chunk's store holds only some of its rows (written by an earlier build)
  owed,      // its chunk's store holds all of it; the other store still lacks some of its rows
  complete,  // every row and the markdown block are there
};

// A commit is taken by one transaction: that of the store of its chunk, which writes that
// store's rows, the record of the rows the other store is owed (when the commit writes to
// both) and, last, the markdown block. Until it commits nothing of the commit is in any store,
// so whatever refuses it (a full disk included) leaves nothing a search, a listing or a graph
// walk could find; the block is cut off the file again, which needs no room on the disk. The
// other store's rows follow, and the record goes once they are there; a commit whose other
// rows cannot be written then is taken all the same, and they are written from the record by
// its next identical call or the next start.
struct CommitStores {
  const SqliteStore* primary = nullptr;    // holds the chunk (and the markdown's transaction)
  const SqliteStore* secondary = nullptr;  // null when the commit writes to one store only
  std::vector<Probe> primary_probes;
  std::vector<Probe> secondary_probes;
};

// The commit's plain text: trimmed and with what cannot be trusted marked.
std::string clean(std::string_view text);
MemoryCommitResult outcome(const Working& w, std::string_view status);

// `now` is the commit's time: a pending commit completed later plans with the time it had.
CommitPlan plan_commit(const CommitEnvironment& env, const Working& w, std::string now);
// The key and tier a commit's chunk records in its metadata; empty when it records none.
std::pair<std::string, std::string> recorded_key_and_tier(const std::string& metadata_json);
// Commits that may take a document path take turns per path.
std::mutex& path_turn(std::string_view doc_path);
// Commits of the same key and content in this process take turns.
std::mutex& commit_turn(const std::string& digest);
// Gives the plan its document path; the caller holds `path_turn` of the plain path.
Status place_document(const Working& w, CommitPlan& p);
// Gives a skill candidate's registry row and SKILL.md path their names.
Status name_skill(const CommitEnvironment& env, const Working& w, CommitPlan& p);
CommitStores commit_stores(const Working& w, const CommitPlan& p);
Probe owed_probe(const CommitPlan& p);
Result<CommitState> commit_state(const CommitEnvironment& env, const Working& w,
                                 const CommitPlan& p);

// The rows of each store, as steps of a write job on it.
Result<bool> write_routed_rows(storage::Connection& conn, const CommitPlan& p);
Result<bool> write_shared_rows(storage::Connection& conn, const Working& w, const CommitPlan& p,
                               double confidence);
// Writes whatever of the commit is missing.
Result<MemoryCommitResult> commit_writes(const CommitEnvironment& env, const Working& w,
                                         const MemoryCommitParams& params);
// Whether the commit's chunk's store holds all of it; what the other store is owed is
// written now.
Result<bool> already_committed(const CommitEnvironment& env, const Working& w, double confidence);

// Writes the rows the other store is owed, or leaves them to the background retries.
void settle_or_say(const Working& w, const CommitPlan& p, double confidence);

// The approval card of an auto-suggested commit, asked in the call or in an input round.
Result<CommitAnswer> suggest(const CommitEnvironment& env, Working w,
                             const MemoryCommitParams& params);

}  // namespace zorv::memory_commit_engine::detail
