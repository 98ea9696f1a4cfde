#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error/core_error.hpp"
#include "storage/writer_queue.hpp"

// Existence checks and deletes by key, for a caller that must tell which of its writes landed
// (a commit cut short and tried again) or take back the ones that did (a commit refused).
namespace zorv::storage {

// The kinds of row a check can look for, each with the key columns it is found by.
enum class StoredRow : std::uint8_t {
  Chunk,            // id, doc_path
  GraphNode,        // id
  GraphEdge,        // id
  SkillRegistry,    // agent_id, skill_name
  RuleEvidence,     // id
  ShareBusMessage,  // id
  PendingCommit,    // id
};

// One row looked for: `second` is the second key column of the kinds that have one.
struct RowKey {
  StoredRow row = StoredRow::Chunk;
  std::string first;
  std::optional<std::string> second;
};

// True when every row is in the store; stops at the first one missing. All are read on one of
// the store's readers.
Result<bool> rows_present(const SqliteStore& store, const std::vector<RowKey>& keys);

// Deletes every row (a chunk with its vectors) in one write job; rows already gone are no
// error.
Status delete_rows(const SqliteStore& store, std::vector<RowKey> keys);

}  // namespace zorv::storage
