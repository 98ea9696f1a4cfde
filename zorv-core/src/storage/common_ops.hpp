#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error/core_error.hpp"
#include "record_kit/record.hpp"
#include "storage/sqlite.hpp"
#include "storage/writer_queue.hpp"
#include "util/json.hpp"

// Operations on the memory a store holds: chunks with their full-text and vector rows, search,
// the records of long agent loops, memory suggestions and the persisted-memory page. Each takes
// the store its caller chose through the router; writes are one job each on its writer queue,
// reads borrow one of its read-only connections.
namespace zorv::storage {

// ---------------------------------------------------------------------------------------
// Chunks

// Limits applied to what callers ask for; a request of 0 becomes 1.
inline constexpr std::uint64_t kMaxSearchResults = 100;
inline constexpr std::uint64_t kMaxMissingVectorListing = 512;
inline constexpr std::uint64_t kMaxStageHistory = 100;
inline constexpr std::uint64_t kMaxPersistedMemoryPage = 200;
// Characters of a document's smallest chunk shown on the persisted-memory page.
inline constexpr std::uint64_t kPreviewChars = 220;
// Model id of a vector stored together with its chunk.
inline constexpr std::string_view kDirectEmbedModelId = "direct";

// One stored chunk. The row adds created_at and updated_at, set by the writing job.
struct MemoryChunk {
  std::string id;
  std::optional<std::string> parent_id;
  std::string doc_path;
  std::string doc_hash;
  std::int64_t chunk_index = 0;
  std::string kind;  // memory, skill, ast, doc
  std::string content;
  std::string agent_id;
  std::string project_id;  // empty when none
  std::string visibility;  // private, shared, global
  std::int64_t token_count = 0;
  std::string metadata_json = "{}";

  friend bool operator==(const MemoryChunk&, const MemoryChunk&) = default;
};

// A whole document: every chunk it has now, each with this doc_path.
struct DocumentChunks {
  std::string doc_path;
  std::vector<MemoryChunk> chunks;
};

// Replaces each chunk by id (old row and its vector rows deleted, new row inserted) in one
// transaction; returns the number written.
Result<std::uint64_t> upsert_chunks(const SqliteStore& store, std::vector<MemoryChunk> chunks,
                                    std::string now);
// Deletes every chunk of each document (with vectors) and inserts its chunks anew.
Result<std::uint64_t> replace_document_chunks(const SqliteStore& store,
                                              std::vector<DocumentChunks> documents,
                                              std::string now);
// Returns the number of chunk rows deleted.
Result<std::uint64_t> delete_document_chunks(const SqliteStore& store, std::string doc_path);
// Who holds each chunk of `doc_path`: its agent and the metadata it records.
struct DocumentChunkHolder {
  std::string agent_id;
  std::string metadata_json;
};
Result<std::vector<DocumentChunkHolder>> document_chunk_holders(const SqliteStore& store,
                                                                const std::string& doc_path);
// The document hash of each chunk of `doc_path`.
Result<std::vector<std::string>> document_chunk_hashes(const SqliteStore& store,
                                                       const std::string& doc_path);
// The chunks of `doc_path` as a delete of committed memories reads them.
struct DocumentChunkEntry {
  std::string id;
  std::string agent_id;
  std::string content;
  std::string metadata_json;
};
Result<std::vector<DocumentChunkEntry>> document_chunk_entries(const SqliteStore& store,
                                                               const std::string& doc_path);
// Empties the store's chunks and vectors but for committed memories ("memory://..."), which
// no file holds and a re-index could not bring back.
Status clear_indexed_chunks(const SqliteStore& store);
// The chunks of committed memories ("memory://...") with these ids, by id.
Result<std::unordered_map<std::string, std::string>> committed_memory_contents(
    const SqliteStore& store, const std::vector<std::string>& ids);
// Keeps the newest row of chunks equal in doc_path, chunk_index, content, agent, project and
// kind; returns the number of rows deleted.
Result<std::uint64_t> dedupe_chunks(const SqliteStore& store);
Result<std::int64_t> count_chunks(const SqliteStore& store);

// Steps inside jobs and reads.
// The step of replace_document_chunks.
Result<std::uint64_t> write_document_chunks(Connection& conn,
                                            const std::vector<DocumentChunks>& documents,
                                            const std::string& now);
// Replaces the chunk with this id (its vector rows go with it) by this one, without a vector.
Status write_chunk(Connection& conn, const MemoryChunk& chunk, const std::string& now);
// The rowid of the chunk with this id; nothing when there is none.
Result<std::optional<std::int64_t>> lookup_chunk_rowid(Connection& conn, std::string_view id);
// The first column of the one row of a parameterless query.
Result<std::int64_t> read_count(Connection& conn, std::string_view sql);

// ---------------------------------------------------------------------------------------
// Vectors

struct ChunkVectorUpdate {
  std::string agent_id;
  std::string project_id;
  std::string content_hash;  // of the content the embedding was computed from
  std::int64_t chunk_rowid = 0;
  std::vector<float> embedding;
};

struct MissingVectorChunk {
  std::string agent_id;
  std::string project_id;
  std::string content_hash;  // computed from content at listing time
  std::string content;
  std::int64_t rowid = 0;

  friend bool operator==(const MissingVectorChunk&, const MissingVectorChunk&) = default;
};

// Writes the chunk (replacing any row with its id) and, when an embedding is given, its vector
// with model id "direct"; returns the new rowid.
Result<std::int64_t> upsert_chunk_with_vector(const SqliteStore& store, MemoryChunk chunk,
                                              std::optional<std::vector<float>> embedding);
// Whether a chunk whose id begins with `id_prefix` is stored under `project_id`.
Result<bool> chunks_held_under(const SqliteStore& store, std::string id_prefix,
                               std::string project_id);
// Writes a batch of back-filled vectors. The first entry's width is the batch's width (the
// vector table is rebuilt when it differs from the stored one); other widths are skipped, and
// so is an entry whose chunk is gone or no longer holds the content it was computed from.
Result<std::uint64_t> upsert_chunk_vector(const SqliteStore& store, std::string model_id,
                                          std::vector<ChunkVectorUpdate> updates);
// Chunks without a vector from this model, by rowid; limit clamped to 1..512.
Result<std::vector<MissingVectorChunk>> list_chunks_missing_vectors(const SqliteStore& store,
                                                                    std::string model_id,
                                                                    std::uint64_t limit);
Result<std::int64_t> count_vectors(const SqliteStore& store);
// The stored hash and chunk count of a document; nothing when it has no chunks.
Result<std::optional<std::pair<std::string, std::int64_t>>> document_hash_and_count(
    const SqliteStore& store, std::string doc_path);
// document_hash_and_count for many documents in one query: the documents that have chunks,
// each with what that call returns for it.
Result<std::unordered_map<std::string, std::pair<std::string, std::int64_t>>>
document_hashes_and_counts(const SqliteStore& store, const std::vector<std::string>& doc_paths);

// ---------------------------------------------------------------------------------------
// Reads and search

struct ChunkSearchHit {
  std::string id;
  std::optional<std::string> parent_id;
  std::string doc_path;
  std::string kind;
  std::string content;
  std::string agent_id;
  std::string project_id;
  std::string visibility;
  double score = 0.0;  // higher is better
};

// The chunks with these ids, in the order asked; unknown ids are skipped.
Result<std::vector<MemoryChunk>> get_chunk(const SqliteStore& store, std::vector<std::string> ids);

class FtsMatchExpression;

// The user's text as an FTS5 query that can only search words: every run of letters, digits
// and "_" of at least two bytes becomes a quoted string, joined by " OR ". Nothing when no
// such word is left.
std::optional<FtsMatchExpression> build_fts_or_query(std::string_view text);

// A full-text match expression made from user text by build_fts_or_query, its only maker. A
// search takes either text or one of these, never a string that might be either: built a
// second time, an expression's own OR operators would become search words that outrank the
// real ones.
class FtsMatchExpression {
 public:
  const std::string& text() const { return text_; }

 private:
  explicit FtsMatchExpression(std::string text) : text_(std::move(text)) {}
  friend std::optional<FtsMatchExpression> build_fts_or_query(std::string_view text);

  std::string text_;
};

// BM25-ranked search, best first, at most `limit` (1..100) hits. Absent filters do not filter;
// an empty visibility list matches nothing; only its first three values count.
Result<std::vector<ChunkSearchHit>> fts_search_chunks(
    const SqliteStore& store, const FtsMatchExpression& expression,
    std::optional<std::string> agent_id, std::optional<std::string> project_id,
    std::optional<std::vector<std::string>> visibilities, std::uint64_t limit);

// The same search for the user's text: no hits when it holds no word to search for.
Result<std::vector<ChunkSearchHit>> fts_search_chunks(
    const SqliteStore& store, std::string_view text, std::optional<std::string> agent_id,
    std::optional<std::string> project_id, std::optional<std::vector<std::string>> visibilities,
    std::uint64_t limit);

// Nearest neighbours within one agent's and one project's partition, nearest first, at most
// k (1..100). A vector of another width than the store's finds nothing.
Result<std::vector<ChunkSearchHit>> vector_search_chunks(const SqliteStore& store,
                                                         std::string agent_id,
                                                         std::string project_id,
                                                         std::vector<float> query, std::uint64_t k);

// The start of `text` that holds its first `max_terms` words as `build_fts_or_query` splits
// them (runs of letters, digits and "_"), ending after the last of them; all of it when it
// has no more words than that.
std::string_view fts_terms_prefix(std::string_view text, std::size_t max_terms);

// ---------------------------------------------------------------------------------------
// Loop sessions, stages, baselines and strikes (keyed by project and branch, compared exactly)

struct SessionStateEntry {
  std::string project_id;
  std::string git_branch;
  std::int64_t stage_idx = 0;
  std::string capsule_md;
  std::optional<std::string> head_sha;
  std::string updated_at;

  friend bool operator==(const SessionStateEntry&, const SessionStateEntry&) = default;
};
using LoopSessionState = SessionStateEntry;

struct StageHistoryEntry {
  std::int64_t id = 0;
  std::string project_id;
  std::string git_branch;
  std::int64_t stage_idx = 0;
  std::string summary_md;
  std::optional<std::string> head_sha;
  std::string recorded_at;

  friend bool operator==(const StageHistoryEntry&, const StageHistoryEntry&) = default;
};

struct BaselineSnapshotEntry {
  std::string id;
  std::string project_id;
  std::string git_branch;
  std::string head_sha;
  std::string test_summary_json;
  std::string file_hashes_json;
  std::string recorded_at;

  friend bool operator==(const BaselineSnapshotEntry&, const BaselineSnapshotEntry&) = default;
};
using BaselineSnapshot = BaselineSnapshotEntry;

struct BranchStrikeEntry {
  std::string project_id;
  std::string git_branch;
  std::int64_t strike_count = 0;
  std::optional<std::string> last_error;
  std::optional<std::string> last_baseline_sha;
  std::string updated_at;

  friend bool operator==(const BranchStrikeEntry&, const BranchStrikeEntry&) = default;
};
using BranchStrike = BranchStrikeEntry;

Status upsert_session_state(const SqliteStore& store, SessionStateEntry entry);
Result<std::optional<SessionStateEntry>> get_session_state(const SqliteStore& store,
                                                           std::string project_id,
                                                           std::string git_branch);
// Stamped with the current time.
Status append_stage_history(const SqliteStore& store, std::string project_id,
                            std::string git_branch, std::int64_t stage_idx, std::string summary_md,
                            std::optional<std::string> head_sha);
// Newest first; limit clamped to 1..100.
Result<std::vector<StageHistoryEntry>> list_stage_history(const SqliteStore& store,
                                                          std::string project_id,
                                                          std::string git_branch,
                                                          std::uint64_t limit);
// A known id keeps its project, branch and position; the rest is replaced.
Status upsert_baseline_snapshot(const SqliteStore& store, BaselineSnapshotEntry entry);
// The same, stamped with the current time.
Status upsert_baseline_snapshot(const SqliteStore& store, std::string id, std::string project_id,
                                std::string git_branch, std::string head_sha,
                                std::string test_summary_json, std::string file_hashes_json);
// The baseline of the pair inserted last.
Result<std::optional<BaselineSnapshotEntry>> latest_baseline_snapshot(const SqliteStore& store,
                                                                      std::string project_id,
                                                                      std::string git_branch);
// Count back to 0 and the last error cleared; the last baseline commit stays.
Status reset_branch_strikes(const SqliteStore& store, std::string project_id,
                            std::string git_branch);
// Adds one strike; returns the count this strike committed.
Result<std::int64_t> record_branch_strike(const SqliteStore& store, std::string project_id,
                                          std::string git_branch,
                                          std::optional<std::string> last_error,
                                          std::optional<std::string> last_baseline_sha);
Result<std::optional<BranchStrikeEntry>> get_branch_strikes(const SqliteStore& store,
                                                            std::string project_id,
                                                            std::string git_branch);
// Step of the strike job: the pair's stored count.
Result<std::int64_t> read_strike_count(Connection& conn, std::string_view project_id,
                                       std::string_view git_branch);

// ---------------------------------------------------------------------------------------
// Memory suggestions

struct MemorySuggestionRecord {
  std::string dedup_key;
  std::string project_id;
  std::string git_branch;
  std::int64_t stage_idx = 0;
  std::string recommended_tier;
  std::string status;
  std::string created_at;

  friend bool operator==(const MemorySuggestionRecord&, const MemorySuggestionRecord&) = default;
};

Result<bool> memory_suggestion_exists(const SqliteStore& store, std::string dedup_key);
Result<std::optional<MemorySuggestionRecord>> memory_suggestion(const SqliteStore& store,
                                                                std::string dedup_key);
// Rows of that project, branch and stage, whatever their status.
Result<std::int64_t> count_stage_suggestions(const SqliteStore& store, std::string project_id,
                                             std::string git_branch, std::int64_t stage_idx);
// A known key takes the new status and tier and keeps everything else.
Status upsert_memory_suggestion(const SqliteStore& store, MemorySuggestionRecord record);
// The user's answer to a suggestion, recorded once: `record` is written (its status and tier
// on a known key, the whole row on an unknown one) only while the key is unknown or its row's
// status is `waiting_status`. Returns nothing when it was written, else the row as it stands,
// settled by an earlier answer and left as it was.
Result<std::optional<MemorySuggestionRecord>> settle_memory_suggestion(
    const SqliteStore& store, MemorySuggestionRecord record, std::string waiting_status);

// ---------------------------------------------------------------------------------------
// Persisted-memory page

struct PersistedMemorySummary {
  std::string doc_path;
  std::string kind;
  std::string agent_id;
  std::string project_id;
  std::string visibility;
  std::uint64_t chunk_count = 0;
  std::uint64_t vector_count = 0;
  std::uint64_t total_tokens = 0;
  std::string preview;
  std::string updated_at;

  friend bool operator==(const PersistedMemorySummary&, const PersistedMemorySummary&) = default;
};

struct PersistedMemoryPage {
  std::uint64_t total_chunks = 0;
  std::uint64_t total_vectors = 0;
  std::uint64_t total_docs = 0;
  std::uint64_t vec_dim = 0;
  std::vector<PersistedMemorySummary> items;

  friend bool operator==(const PersistedMemoryPage&, const PersistedMemoryPage&) = default;
};

// Store totals and one page of documents (newest first) whose chunks match the search text
// (case-insensitive in ASCII, "%" and "_" act as wildcards) and the kind ("all" or blank:
// any); limit clamped to 1..200.
Result<PersistedMemoryPage> list_persisted_memories(const SqliteStore& store,
                                                    std::optional<std::string> query,
                                                    std::optional<std::string> kind,
                                                    std::uint64_t limit, std::uint64_t offset);

// The page in the fields' declaration order, as the window reads it.
json::Value serialize_persisted_memory_page(const PersistedMemoryPage& page);

// The LIKE pattern of a substring filter: trimmed, ASCII letters lower-cased, wrapped in "%";
// nothing when blank.
std::optional<std::string> like_filter_pattern(const std::optional<std::string>& text);

}  // namespace zorv::storage

namespace zorv::record_kit {

// The persisted-memory page, as the memory tools and the window's memory list write it.
template <>
struct RecordInfo<storage::PersistedMemorySummary> {
  static constexpr std::string_view name = "PersistedMemorySummary";
  static constexpr std::string_view type_id = "zorv_core::storage::PersistedMemorySummary";
  static const auto& fields() {
    using R = storage::PersistedMemorySummary;
    static const auto f = std::tuple{
        required("doc_path", &R::doc_path),         required("kind", &R::kind),
        required("agent_id", &R::agent_id),         required("project_id", &R::project_id),
        required("visibility", &R::visibility),     required("chunk_count", &R::chunk_count),
        required("vector_count", &R::vector_count), required("total_tokens", &R::total_tokens),
        required("preview", &R::preview),           required("updated_at", &R::updated_at)};
    return f;
  }
};

template <>
struct RecordInfo<storage::PersistedMemoryPage> {
  static constexpr std::string_view name = "PersistedMemoryPage";
  static constexpr std::string_view type_id = "zorv_core::storage::PersistedMemoryPage";
  static const auto& fields() {
    using R = storage::PersistedMemoryPage;
    static const auto f = std::tuple{
        required("total_chunks", &R::total_chunks), required("total_vectors", &R::total_vectors),
        required("total_docs", &R::total_docs), required("vec_dim", &R::vec_dim),
        required("items", &R::items)};
    return f;
  }
};

}  // namespace zorv::record_kit
