// Records of long agent loops (session state, stage history, baselines, strikes) and the
// memory-suggestion ledger.
#include <algorithm>

#include "storage/common_ops.hpp"
#include "storage/sql_rows.hpp"
#include "util/time.hpp"

namespace zorv::storage {

namespace {

// Callers bind values in ?1, ?2, ... order, so a change to this column list must be matched in the
// argument order of upsert_session_state. The conflict target makes (project_id, git_branch) the
// identity: a branch holds one state row, and SQLite rejects the statement unless a unique index
// covers that pair. Each non-key column is overwritten, so an absent head_sha replaces a stored
// one with NULL.
constexpr std::string_view kUpsertSessionState =
    "INSERT INTO session_state(project_id, git_branch, stage_idx, capsule_md, head_sha, "
    "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
    "ON CONFLICT(project_id, git_branch) DO UPDATE SET stage_idx = excluded.stage_idx, "
    "capsule_md = excluded.capsule_md, head_sha = excluded.head_sha, "
    "updated_at = excluded.updated_at";
constexpr std::string_view kGetSessionState =
    "SELECT project_id, git_branch, stage_idx, capsule_md, head_sha, updated_at "
    "FROM session_state WHERE project_id = ?1 AND git_branch = ?2";
// Plain insert with no conflict clause: recording the same stage twice leaves two rows. The id
// column is not supplied, so the database assigns it.
constexpr std::string_view kAppendStageHistory =
    "INSERT INTO stage_history(project_id, git_branch, stage_idx, summary_md, head_sha, "
    "recorded_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
// Newest first by id rather than recorded_at, so entries stamped with the same time still come
// back in a definite order.
constexpr std::string_view kListStageHistory =
    "SELECT id, project_id, git_branch, stage_idx, summary_md, head_sha, recorded_at "
    "FROM stage_history WHERE project_id = ?1 AND git_branch = ?2 ORDER BY id DESC LIMIT ?3";
// Only id decides whether this inserts or updates. On an update project_id and git_branch are left
// as first stored, so an id must not be shared between branches: the row would take the new
// content but stay under the old branch.
constexpr std::string_view kUpsertBaseline =
    "INSERT INTO baseline_snapshots(id, project_id, git_branch, head_sha, test_summary_json, "
    "file_hashes_json, recorded_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
    "ON CONFLICT(id) DO UPDATE SET head_sha = excluded.head_sha, "
    "test_summary_json = excluded.test_summary_json, "
    "file_hashes_json = excluded.file_hashes_json, recorded_at = excluded.recorded_at";
// Latest means last inserted, because an upsert that updates a row keeps its rowid. If A is
// inserted, then B, and A is then upserted again with a newer recorded_at, B is still the one
// returned.
constexpr std::string_view kLatestBaseline =
    "SELECT id, project_id, git_branch, head_sha, test_summary_json, file_hashes_json, "
    "recorded_at FROM baseline_snapshots WHERE project_id = ?1 AND git_branch = ?2 "
    "ORDER BY rowid DESC LIMIT 1";
// Writes a zero row when the branch has none. For an existing row last_baseline_sha is left out of
// the update, so clearing the strikes keeps the baseline already known.
constexpr std::string_view kResetStrikes =
    "INSERT INTO branch_strikes(project_id, git_branch, strike_count, last_error, "
    "last_baseline_sha, updated_at) VALUES (?1, ?2, 0, NULL, NULL, ?3) "
    "ON CONFLICT(project_id, git_branch) DO UPDATE SET strike_count = 0, last_error = NULL, "
    "updated_at = excluded.updated_at";
// The first strike inserts a count of 1 and later ones add to the stored count. The branch_strikes
// prefix reads the existing row, excluded the incoming one. COALESCE keeps the old sha when none
// is given, while last_error is always replaced, even by NULL. With count 2 and sha "abc" stored,
// a strike without a sha leaves count 3 and "abc".
constexpr std::string_view kRecordStrike =
    "INSERT INTO branch_strikes(project_id, git_branch, strike_count, last_error, "
    "last_baseline_sha, updated_at) VALUES (?1, ?2, 1, ?3, ?4, ?5) "
    "ON CONFLICT(project_id, git_branch) DO UPDATE SET "
    "strike_count = branch_strikes.strike_count + 1, last_error = excluded.last_error, "
    "last_baseline_sha = COALESCE(excluded.last_baseline_sha, branch_strikes.last_baseline_sha), "
    "updated_at = excluded.updated_at";
constexpr std::string_view kStrikeCount =
    "SELECT strike_count FROM branch_strikes WHERE project_id = ?1 AND git_branch = ?2";
constexpr std::string_view kGetStrikes =
    "SELECT project_id, git_branch, strike_count, last_error, last_baseline_sha, updated_at "
    "FROM branch_strikes WHERE project_id = ?1 AND git_branch = ?2";
constexpr std::string_view kSuggestionExists =
    "SELECT 1 FROM memory_suggestions WHERE dedup_key = ?1 LIMIT 1";
// Counts rows whatever their status, so suggestions that were already answered still count towards
// the stage.
constexpr std::string_view kCountStageSuggestions =
    "SELECT COUNT(*) FROM memory_suggestions "
    "WHERE project_id = ?1 AND git_branch = ?2 AND stage_idx = ?3";
// A repeated dedup_key changes only status and recommended_tier. Project, branch, stage and
// created_at stay from the first insert, so an answer never moves a suggestion into another
// stage's count.
constexpr std::string_view kUpsertSuggestion =
    "INSERT INTO memory_suggestions(dedup_key, project_id, git_branch, stage_idx, "
    "recommended_tier, status, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
    "ON CONFLICT(dedup_key) DO UPDATE SET status = excluded.status, "
    "recommended_tier = excluded.recommended_tier";
constexpr std::string_view kSuggestionRow =
    "SELECT dedup_key, project_id, git_branch, stage_idx, recommended_tier, status, created_at "
    "FROM memory_suggestions WHERE dedup_key = ?1";

// Reads by position, so the indexes must follow the column order of kSuggestionRow. Shared by the
// plain lookup and the read inside settle_memory_suggestion.
MemorySuggestionRecord read_suggestion(sql::RowReader& r) {
  return MemorySuggestionRecord{r.text(0), r.text(1), r.text(2), r.int64(3),
                                r.text(4), r.text(5), r.text(6)};
}

// Reads column 0 for the queries that select a single number: strike count, existence probe and
// stage count.
std::int64_t read_int64(sql::RowReader& r) {
  return r.int64(0);
}

}  // namespace

// Stores updated_at as the caller supplied it; no clock is read here, unlike in
// append_stage_history.
Status upsert_session_state(const SqliteStore& store, SessionStateEntry e) {
  return sql::write_one(store, kUpsertSessionState, std::move(e.project_id),
                        std::move(e.git_branch), e.stage_idx, std::move(e.capsule_md),
                        std::move(e.head_sha), std::move(e.updated_at));
}

// A branch with no saved state yields an empty optional, which is distinct from a failed query.
// Only head_sha is read as nullable.
Result<std::optional<SessionStateEntry>> get_session_state(const SqliteStore& store,
                                                           std::string project_id,
                                                           std::string git_branch) {
  return sql::query_first<SessionStateEntry>(
      store, kGetSessionState,
      [](sql::RowReader& r) {
        return SessionStateEntry{r.text(0), r.text(1),          r.int64(2),
                                 r.text(3), r.optional_text(4), r.text(5)};
      },
      project_id, git_branch);
}

Status append_stage_history(const SqliteStore& store, std::string project_id,
                            std::string git_branch, std::int64_t stage_idx, std::string summary_md,
                            std::optional<std::string> head_sha) {
  return sql::write_one(store, kAppendStageHistory, std::move(project_id), std::move(git_branch),
                        stage_idx, std::move(summary_md), std::move(head_sha), util::now_rfc3339());
}

Result<std::vector<StageHistoryEntry>> list_stage_history(const SqliteStore& store,
                                                          std::string project_id,
                                                          std::string git_branch,
                                                          std::uint64_t limit) {
  // Clamping happens while the value is still unsigned: 0 becomes 1, and anything above
  // kMaxStageHistory becomes that maximum. Casting first could turn a huge limit into a negative
  // number, which SQLite treats as no limit at all.
  const auto clamped =
      static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit, 1, kMaxStageHistory));
  return sql::query_all<StageHistoryEntry>(
      store, kListStageHistory,
      [](sql::RowReader& r) {
        return StageHistoryEntry{r.int64(0), r.text(1),          r.text(2), r.int64(3),
                                 r.text(4),  r.optional_text(5), r.text(6)};
      },
      project_id, git_branch, clamped);
}

Status upsert_baseline_snapshot(const SqliteStore& store, BaselineSnapshotEntry e) {
  return sql::write_one(store, kUpsertBaseline, std::move(e.id), std::move(e.project_id),
                        std::move(e.git_branch), std::move(e.head_sha),
                        std::move(e.test_summary_json), std::move(e.file_hashes_json),
                        std::move(e.recorded_at));
}

// Stamps the current time as recorded_at and hands over to the overload above; use that one when
// the time must come from elsewhere.
Status upsert_baseline_snapshot(const SqliteStore& store, std::string id, std::string project_id,
                                std::string git_branch, std::string head_sha,
                                std::string test_summary_json, std::string file_hashes_json) {
  return upsert_baseline_snapshot(
      store, BaselineSnapshotEntry{std::move(id), std::move(project_id), std::move(git_branch),
                                   std::move(head_sha), std::move(test_summary_json),
                                   std::move(file_hashes_json), util::now_rfc3339()});
}

Result<std::optional<BaselineSnapshotEntry>> latest_baseline_snapshot(const SqliteStore& store,
                                                                      std::string project_id,
                                                                      std::string git_branch) {
  return sql::query_first<BaselineSnapshotEntry>(
      store, kLatestBaseline,
      [](sql::RowReader& r) {
        return BaselineSnapshotEntry{r.text(0), r.text(1), r.text(2), r.text(3),
                                     r.text(4), r.text(5), r.text(6)};
      },
      project_id, git_branch);
}

Status reset_branch_strikes(const SqliteStore& store, std::string project_id,
                            std::string git_branch) {
  return sql::write_one(store, kResetStrikes, std::move(project_id), std::move(git_branch),
                        util::now_rfc3339());
}

// Takes a Connection instead of the store so it can run inside a write job that is already under
// way. record_branch_strike calls it right after its upsert, which guarantees that the row exists.
Result<std::int64_t> read_strike_count(Connection& conn, std::string_view project_id,
                                       std::string_view git_branch) {
  auto stmt = conn.prepare(kStrikeCount);
  if (!stmt) return fail(stmt.error());
  if (auto bound = sql::bind_all(*stmt, project_id, git_branch); !bound) {
    return fail(bound.error());
  }
  return sql::single<std::int64_t>(*stmt, read_int64);
}

// Increment and read-back share one write job, so the returned count is the one this strike
// produced. The job owns its strings through the moved captures, and the timestamp is taken when
// the job is built, not when it runs. The final get() waits for the result.
Result<std::int64_t> record_branch_strike(const SqliteStore& store, std::string project_id,
                                          std::string git_branch,
                                          std::optional<std::string> last_error,
                                          std::optional<std::string> last_baseline_sha) {
  return run_write_job(store,
                       [project = std::move(project_id), branch = std::move(git_branch),
                        error = std::move(last_error), sha = std::move(last_baseline_sha),
                        now = util::now_rfc3339()](Connection& conn) -> Result<std::int64_t> {
                         auto stmt = conn.prepare(kRecordStrike);
                         if (!stmt) return fail(stmt.error());
                         // The captures are passed without moving, since project and branch are
                         // needed again for the read-back.
                         if (auto done = sql::run_bound(*stmt, project, branch, error, sha, now);
                             !done) {
                           return fail(done.error());
                         }
                         return read_strike_count(conn, project, branch);
                       })
      .get();
}

Result<std::optional<BranchStrikeEntry>> get_branch_strikes(const SqliteStore& store,
                                                            std::string project_id,
                                                            std::string git_branch) {
  return sql::query_first<BranchStrikeEntry>(
      store, kGetStrikes,
      [](sql::RowReader& r) {
        return BranchStrikeEntry{r.text(0),          r.text(1),          r.int64(2),
                                 r.optional_text(3), r.optional_text(4), r.text(5)};
      },
      project_id, git_branch);
}

// The value selected is irrelevant; only whether a row came back matters. A query failure is
// passed on as an error and never reported as "does not exist".
Result<bool> memory_suggestion_exists(const SqliteStore& store, std::string dedup_key) {
  auto row = sql::query_first<std::int64_t>(store, kSuggestionExists, read_int64, dedup_key);
  if (!row) return fail(row.error());
  return row->has_value();
}

Result<std::optional<MemorySuggestionRecord>> memory_suggestion(const SqliteStore& store,
                                                                std::string dedup_key) {
  return sql::query_first<MemorySuggestionRecord>(store, kSuggestionRow, read_suggestion,
                                                  dedup_key);
}

Result<std::int64_t> count_stage_suggestions(const SqliteStore& store, std::string project_id,
                                             std::string git_branch, std::int64_t stage_idx) {
  auto row = sql::query_first<std::int64_t>(store, kCountStageSuggestions, read_int64, project_id,
                                            git_branch, stage_idx);
  if (!row) return fail(row.error());
  // COUNT(*) gives one row even when nothing matches, so a stage without suggestions returns 0
  // through the line below. A missing row is therefore an error, not a zero.
  if (!*row) return fail(CoreError::sqlite("Query returned no rows", 0));
  return **row;
}

// Overwrites the status without looking at the stored one. Use settle_memory_suggestion when an
// earlier answer must win.
Status upsert_memory_suggestion(const SqliteStore& store, MemorySuggestionRecord r) {
  return sql::write_one(store, kUpsertSuggestion, std::move(r.dedup_key), std::move(r.project_id),
                        std::move(r.git_branch), r.stage_idx, std::move(r.recommended_tier),
                        std::move(r.status), std::move(r.created_at));
}

// Records an answer only if the suggestion is unknown or still has waiting_status. An empty
// optional means the record was written; a filled one carries the earlier answer that blocked it,
// with nothing changed.
Result<std::optional<MemorySuggestionRecord>> settle_memory_suggestion(
    const SqliteStore& store, MemorySuggestionRecord record, std::string waiting_status) {
  // One write job: no other answer can be recorded between the look and the write.
  return run_write_job(store,
                       [r = std::move(record), waiting = std::move(waiting_status)](
                           Connection& conn) -> Result<std::optional<MemorySuggestionRecord>> {
                         // Wrapping the look in an immediately called lambda ends the read
                         // statement's scope before the write is prepared on the same connection.
                         auto row = [&]() -> Result<std::optional<MemorySuggestionRecord>> {
                           auto look = conn.prepare(kSuggestionRow);
                           if (!look) return fail(look.error());
                           if (auto bound = sql::bind_all(*look, r.dedup_key); !bound) {
                             return fail(bound.error());
                           }
                           return sql::first<MemorySuggestionRecord>(*look, read_suggestion);
                         }();
                         if (!row) return fail(row.error());
                         // With waiting "pending", a stored "accepted" is returned as it is and
                         // the new answer is dropped. A stored "pending", or no row, falls through
                         // to the upsert.
                         if (*row && (*row)->status != waiting) return std::move(*row);
                         auto write = conn.prepare(kUpsertSuggestion);
                         if (!write) return fail(write.error());
                         if (auto done = sql::run_bound(*write, r.dedup_key, r.project_id,
                                                        r.git_branch, r.stage_idx,
                                                        r.recommended_tier, r.status, r.created_at);
                             !done) {
                           return fail(done.error());
                         }
                         return std::optional<MemorySuggestionRecord>{};
                       })
      .get();
}

}  // namespace zorv::storage
