#pragma once

#include <string>
#include <vector>

#include "error/core_error.hpp"
#include "storage/sqlite.hpp"
#include "storage/writer_queue.hpp"

// The rows a memory commit still owes a second database. A commit that writes to two databases
// records them in the first one's transaction, together with that database's own rows, and
// removes the record once the second one holds them: a commit is taken when its first database
// commits, and whatever of it is missing elsewhere can always be written later from the record.
namespace zorv::storage {

struct PendingCommit {
  std::string id;      // the commit's chunk id
  std::string target;  // the database the rows go to: "shared" or an agent's id
  std::string request_json;
  std::string created_at;

  friend bool operator==(const PendingCommit&, const PendingCommit&) = default;
};

// A step of the commit's job: records (or replaces) the commit's pending rows.
Status write_pending_commit(Connection& conn, const PendingCommit& row);
// Every pending commit of the store, oldest first.
Result<std::vector<PendingCommit>> list_pending_commits(const SqliteStore& store);

}  // namespace zorv::storage
