#pragma once

// The tables of Zorv's three kinds of SQLite file: `shared.db` in the home (core and extended
// tables), `agents/<agent id>.db` per agent and `<project>/.zorv/project.db` per isolated
// project (core tables only). Only storage opens them (WAL, the pragmas of writer_queue.cpp),
// each with its folder resolved and SQLITE_OPEN_NOFOLLOW, the descriptor SQLite holds checked to
// be the regular file its path names (sqlite.cpp); an isolated project's `.zorv`, `project.db`
// and the files beside it are refused before anything is created when one is a link, not a
// regular file or another name of a home database (DbRouter::isolated_project_db). Every CREATE
// is IF NOT EXISTS, so opening a file is its migration; later columns come from
// kColumnMigrations. Times are RFC 3339 text, `*_json` columns JSON text, booleans 0/1.
//
// A new table: its CREATE in kCoreSchema (every database) or kExtendedSchema (shared.db only),
// its line below, and its operations beside its subject (shared_db, catalog_ops,
// media_digest_cache, ...): writes through the writer queue (sql::write_one, or a step of a
// caller's job on its Connection), reads through sql::query_all with a row reader. Callers above
// storage see only those functions, never the SQL. Its test goes beside that file's
// (zorv-core/tests/storage_*_test.cpp), on a real database in a temporary folder.
//
// Core tables, what they hold, and who writes them:
//   zorv_meta: facts of the file; today only `vec_dim`, the width of chunks_vec (ensure_vec_dim).
//   chunks: the retrievable text, one row per chunk of a document (doc_path, doc_hash,
//     chunk_index, parent_id), its kind (memory, skill, ast, doc), owner (agent_id, project_id =
//     core::project_key of the root), visibility (private, shared, global), token_count,
//     metadata_json; its rowid keys the FTS and vector rows. Written by the memory indexer
//     (storage/indexing), the project scan (projects/scan/deep_indexer), the chat import
//     (`chat://` paths), media digests (`media:` chunks), the skill sync and memory_commit;
//     de-duplicated and deleted by maintenance, the skill reducer and memory evolution.
//   chunks_fts: FTS5 (porter, unicode61) over content, doc_path, kind, agent_id, project_id, an
//     external-content index of chunks (its shadow tables hold only the index); written by
//     nobody directly: the triggers chunks_ai, chunks_ad, chunks_au mirror chunks.
//   chunks_vec: sqlite-vec vec0, one float[vec_dim] per chunk_rowid, partitioned by agent_id and
//     project_id so a search reads only its owner's vectors; written by the back-fill, the scan
//     and media digests (chunk and vector in one write, upsert_chunk_with_vector); dropped and
//     made again empty when the width changes. chunks_vec_meta: per vector its content_hash,
//     embed_model_id and dim; a vector whose hash or model differs from the chunk's is stale.
//   graph_nodes, graph_edges: the bitemporal graph (kind, label, owner, payload_json; typed,
//     weighted edges DERIVED_FROM, GOVERNED_BY, TRIGGERS_SKILL, USES_MCP, RELATES_TO,
//     SUPERSEDED_BY, valid from valid_from to valid_to, open while NULL, stamped recorded_at);
//     through storage/graph by the code-graph import, the skill sync, memory_commit and
//     mcp_batch's discovery; expired edges pruned by the reducer and memory evolution.
//   agent_mcp_registry (an agent's MCP servers: mcp_batch's discovery), agent_skill_registry
//     (an agent's skills: the skill sync, memory_commit).
//   session_state, stage_history, baseline_snapshots, branch_strikes: per project and branch,
//     the loop's stage and capsule, finished stages, the test baseline and failed verifications
//     (guardrails/loop_checkpoint).
//   memory_suggestions (suggested memories per stage), pending_commit_writes (a commit's rows
//     still owed to its other database, removed once written): memory_commit.
// Extended tables (shared.db only):
//   project_registry: registered projects (root, name, isolated), one row per root: a second
//     registration updates that row, which keeps its id (register_project, the scan's
//     write_catalog_registration, the catalog's isolation marks).
//   project_git_catalog: one row per scanned repository (git facts, stack, privacy tier, counts,
//     memorize flag, index status), and project_catalog_fts, FTS5 over its name, root, stack,
//     branch, remote and summary with its own content (catalog_ops).
//   app_settings: settings by key: ui_prefs and models_config (the sources ui_prefs.json and
//     models.json mirror), memory_scope_config, pending_model_redownload.
//   ui_session_state: the window's session, one row (id = 1) (save_ui_session_state).
//   agent_share_bus (messages between agents), rule_evidence (a rule's evidence): memory_commit.
//   media_digests: a media file's digest by content hash (store_media_digest).
//   skill_usage_stats: per skill, how often retrieval offered it and it was accepted
//     (record_skill_usage, the skill analytics).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "error/core_error.hpp"
#include "storage/sqlite.hpp"

namespace zorv::storage {

class SqliteStore;

// Vector width of chunks_vec in a new database.
inline constexpr std::uint64_t kDefaultVecDim = 384;

// Tables of every database. Every statement is conditional, so re-running changes nothing.
Status create_core_schema(Connection& conn);
// Tables of the shared database only, then the column migrations of older files.
Status create_extended_schema(Connection& conn);

// The stored width of chunks_vec; anything unreadable counts as the default.
std::uint64_t read_vec_dim(Connection& conn);
// Rebuilds chunks_vec (dropping every stored vector) when `dim` is non-zero and differs from
// the stored width; true when rebuilt. Runs inside the caller's write job.
Result<bool> ensure_vec_dim(Connection& conn, std::uint64_t dim);

// Little-endian IEEE floats, in order, no header.
std::vector<std::uint8_t> embedding_to_blob(std::span<const float> embedding);

struct DbHealth {
  std::string sqlite_version;
  std::string vec_version;
  std::string journal_mode;
  std::int64_t busy_timeout = 0;
  std::int64_t foreign_keys = 0;
};

Result<DbHealth> db_health(Connection& conn);
// The same, read on one of the store's readers.
Result<DbHealth> db_health(const SqliteStore& store);
Result<std::int64_t> read_foreign_keys(Connection& conn);

}  // namespace zorv::storage
