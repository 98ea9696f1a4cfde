/*
 * Creates the tables, adds later columns to older files, keeps the vector table's width in step
 * with the width recorded in zorv_meta, and reports a connection's health. The core schema has to
 * exist before the width functions are of use, because they work on the zorv_meta, chunks_vec and
 * chunks_vec_meta tables it makes. Failures travel up as Result or Status, except in read_vec_dim,
 * which answers with the default width instead. The functions keep no state of their own: what
 * they know comes from the connection passed in.
 */
#include "storage/schema.hpp"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <string_view>

#include "storage/sql_rows.hpp"
#include "util/text.hpp"

namespace zorv::storage {

namespace {

// {0}: the initial vec_dim and the width of chunks_vec.embedding.
constexpr std::string_view kCoreSchema = R"sql(
CREATE TABLE IF NOT EXISTS zorv_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
INSERT OR IGNORE INTO zorv_meta (key, value) VALUES ('vec_dim', '{0}');

CREATE TABLE IF NOT EXISTS chunks (
  id TEXT UNIQUE NOT NULL,
  parent_id TEXT,
  doc_path TEXT NOT NULL,
  doc_hash TEXT NOT NULL,
  chunk_index INTEGER NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('memory', 'skill', 'ast', 'doc')),
  content TEXT NOT NULL,
  agent_id TEXT NOT NULL,
  project_id TEXT NOT NULL DEFAULT '',
  visibility TEXT NOT NULL CHECK (visibility IN ('private', 'shared', 'global')),
  token_count INTEGER NOT NULL,
  metadata_json TEXT NOT NULL DEFAULT '{{}}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_chunks_doc_path ON chunks (doc_path);
CREATE INDEX IF NOT EXISTS idx_chunks_agent_project ON chunks (agent_id, project_id, visibility);
CREATE INDEX IF NOT EXISTS idx_chunks_parent ON chunks (parent_id);

CREATE VIRTUAL TABLE IF NOT EXISTS chunks_fts USING fts5(
  content, doc_path, kind, agent_id, project_id,
  content = 'chunks', content_rowid = 'rowid', tokenize = 'porter unicode61'
);
CREATE TRIGGER IF NOT EXISTS chunks_ai AFTER INSERT ON chunks BEGIN
  INSERT INTO chunks_fts (rowid, content, doc_path, kind, agent_id, project_id)
  VALUES (new.rowid, new.content, new.doc_path, new.kind, new.agent_id, new.project_id);
END;
CREATE TRIGGER IF NOT EXISTS chunks_ad AFTER DELETE ON chunks BEGIN
  INSERT INTO chunks_fts (chunks_fts, rowid, content, doc_path, kind, agent_id, project_id)
  VALUES ('delete', old.rowid, old.content, old.doc_path, old.kind, old.agent_id, old.project_id);
END;
CREATE TRIGGER IF NOT EXISTS chunks_au AFTER UPDATE ON chunks BEGIN
  INSERT INTO chunks_fts (chunks_fts, rowid, content, doc_path, kind, agent_id, project_id)
  VALUES ('delete', old.rowid, old.content, old.doc_path, old.kind, old.agent_id, old.project_id);
  INSERT INTO chunks_fts (rowid, content, doc_path, kind, agent_id, project_id)
  VALUES (new.rowid, new.content, new.doc_path, new.kind, new.agent_id, new.project_id);
END;

CREATE VIRTUAL TABLE IF NOT EXISTS chunks_vec USING vec0(
  chunk_rowid INTEGER PRIMARY KEY,
  agent_id TEXT PARTITION KEY,
  project_id TEXT PARTITION KEY,
  embedding float[{0}]
);

CREATE TABLE IF NOT EXISTS chunks_vec_meta (
  chunk_rowid INTEGER PRIMARY KEY,
  content_hash TEXT NOT NULL,
  embed_model_id TEXT NOT NULL,
  dim INTEGER NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS graph_nodes (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  label TEXT NOT NULL,
  agent_id TEXT NOT NULL,
  project_id TEXT NOT NULL DEFAULT '',
  payload_json TEXT NOT NULL DEFAULT '{{}}',
  valid_from TEXT NOT NULL,
  valid_to TEXT,
  recorded_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_graph_nodes_kind ON graph_nodes (kind, agent_id, project_id);

CREATE TABLE IF NOT EXISTS graph_edges (
  id TEXT PRIMARY KEY,
  src_id TEXT NOT NULL,
  dst_id TEXT NOT NULL,
  rel_type TEXT NOT NULL CHECK (rel_type IN ('DERIVED_FROM', 'GOVERNED_BY', 'TRIGGERS_SKILL',
                                             'USES_MCP', 'RELATES_TO', 'SUPERSEDED_BY')),
  weight REAL NOT NULL DEFAULT 1.0,
  feedback_score REAL NOT NULL DEFAULT 0.0,
  valid_from TEXT NOT NULL,
  valid_to TEXT,
  recorded_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_graph_edges_src ON graph_edges (src_id, rel_type);
CREATE INDEX IF NOT EXISTS idx_graph_edges_dst ON graph_edges (dst_id, rel_type);

-- A memory commit's rows for a second database, written with its first database's rows and
-- removed once the second one holds them: what a cut-short commit still has to write there.
CREATE TABLE IF NOT EXISTS pending_commit_writes (
  id TEXT PRIMARY KEY,
  target TEXT NOT NULL,
  request_json TEXT NOT NULL,
  created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS agent_mcp_registry (
  agent_id TEXT NOT NULL,
  server_name TEXT NOT NULL,
  transport TEXT NOT NULL,
  manifest_sha256 TEXT NOT NULL,
  tools_json TEXT NOT NULL,
  pinned INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (agent_id, server_name)
);

CREATE TABLE IF NOT EXISTS agent_skill_registry (
  agent_id TEXT NOT NULL,
  skill_name TEXT NOT NULL,
  path TEXT NOT NULL,
  version_hash TEXT NOT NULL,
  verified INTEGER NOT NULL DEFAULT 0,
  eval_score REAL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (agent_id, skill_name)
);

CREATE TABLE IF NOT EXISTS session_state (
  project_id TEXT NOT NULL,
  git_branch TEXT NOT NULL,
  stage_idx INTEGER NOT NULL DEFAULT 0,
  capsule_md TEXT NOT NULL,
  head_sha TEXT,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (project_id, git_branch)
);

CREATE TABLE IF NOT EXISTS stage_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id TEXT NOT NULL,
  git_branch TEXT NOT NULL,
  stage_idx INTEGER NOT NULL,
  summary_md TEXT NOT NULL,
  head_sha TEXT,
  recorded_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS baseline_snapshots (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  git_branch TEXT NOT NULL,
  head_sha TEXT NOT NULL,
  test_summary_json TEXT NOT NULL,
  file_hashes_json TEXT NOT NULL,
  recorded_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS branch_strikes (
  project_id TEXT NOT NULL,
  git_branch TEXT NOT NULL,
  strike_count INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  last_baseline_sha TEXT,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (project_id, git_branch)
);

CREATE TABLE IF NOT EXISTS memory_suggestions (
  dedup_key TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  git_branch TEXT NOT NULL,
  stage_idx INTEGER NOT NULL,
  recommended_tier TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_memory_suggestions_stage
  ON memory_suggestions (project_id, git_branch, stage_idx);
)sql";

// Goes to exec as it stands, not through fmt, so braces here are literal; in kCoreSchema a literal
// {} has to be written {{}}. The columns listed in kColumnMigrations appear here too: a new file
// gets them from its CREATE, and only a file whose table is older needs the ALTER.
constexpr std::string_view kExtendedSchema = R"sql(
CREATE TABLE IF NOT EXISTS project_registry (
  project_id TEXT PRIMARY KEY,
  root_path TEXT NOT NULL UNIQUE,
  display_name TEXT NOT NULL,
  isolated INTEGER NOT NULL DEFAULT 0,
  registered_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS agent_share_bus (
  id TEXT PRIMARY KEY,
  from_agent TEXT NOT NULL,
  to_agent TEXT,
  project_id TEXT,
  visibility TEXT NOT NULL CHECK (visibility IN ('shared', 'global')),
  payload_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  consumed_at TEXT
);

CREATE TABLE IF NOT EXISTS rule_evidence (
  id TEXT PRIMARY KEY,
  rule_key TEXT NOT NULL,
  tier TEXT NOT NULL,
  source_chunk_id TEXT,
  evidence_json TEXT NOT NULL,
  confidence REAL NOT NULL DEFAULT 1.0,
  created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS app_settings (
  key TEXT PRIMARY KEY,
  value_json TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS ui_session_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  active_tab TEXT NOT NULL DEFAULT 'brain',
  memory_subtab TEXT NOT NULL DEFAULT 'lessons',
  settings_category TEXT NOT NULL DEFAULT 'general',
  brain_filter TEXT NOT NULL DEFAULT 'all',
  selected_satellite_id TEXT,
  log_drawer_mode TEXT NOT NULL DEFAULT 'right',
  log_drawer_open INTEGER NOT NULL DEFAULT 1,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS project_git_catalog (
  project_id TEXT PRIMARY KEY,
  root_path TEXT NOT NULL UNIQUE,
  display_name TEXT NOT NULL,
  remote_url TEXT,
  default_branch TEXT,
  active_branch TEXT,
  head_sha TEXT,
  last_commit_at TEXT,
  is_dirty INTEGER NOT NULL DEFAULT 0,
  primary_stack TEXT NOT NULL DEFAULT 'unknown',
  submodules_json TEXT NOT NULL DEFAULT '[]',
  worktrees_json TEXT NOT NULL DEFAULT '[]',
  privacy_tier TEXT NOT NULL DEFAULT 'personal',
  file_count INTEGER NOT NULL DEFAULT 0,
  chunk_count INTEGER NOT NULL DEFAULT 0,
  memorize_enabled INTEGER NOT NULL DEFAULT 1,
  index_status TEXT NOT NULL DEFAULT 'discovered',
  last_indexed_at TEXT,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS media_digests (
  media_hash TEXT PRIMARY KEY,
  file_path TEXT NOT NULL,
  media_kind TEXT NOT NULL,
  summary TEXT NOT NULL,
  keyframe_count INTEGER NOT NULL DEFAULT 0,
  approx_tokens INTEGER NOT NULL DEFAULT 0,
  model_used TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS skill_usage_stats (
  skill_name TEXT PRIMARY KEY,
  trigger_count INTEGER NOT NULL DEFAULT 0,
  accepted_count INTEGER NOT NULL DEFAULT 0,
  last_used_at TEXT,
  created_at TEXT NOT NULL
);

CREATE VIRTUAL TABLE IF NOT EXISTS project_catalog_fts USING fts5(
  project_id UNINDEXED, display_name, root_path, primary_stack, active_branch, remote_url, summary,
  tokenize = 'unicode61'
);
)sql";

// One column added after its table was first released to files. The lookup uses table and column
// while the change is made by statement, so all three must agree: if statement added a column of
// another name, the lookup would miss again on the next open and the repeated ALTER would fail as
// a duplicate.
struct ColumnMigration {
  std::string_view table;
  std::string_view column;
  std::string_view statement;
};

// SQLite adds a NOT NULL column only with a non-NULL default, and existing rows then read as that
// default. Keep each definition equal to the one in kExtendedSchema, or new and migrated files
// will differ. The array size is written out, so a new entry needs it raised as well.
constexpr std::array<ColumnMigration, 4> kColumnMigrations{{
    {"ui_session_state", "log_drawer_mode",
     "ALTER TABLE ui_session_state ADD COLUMN log_drawer_mode TEXT NOT NULL DEFAULT 'right'"},
    {"ui_session_state", "log_drawer_open",
     "ALTER TABLE ui_session_state ADD COLUMN log_drawer_open INTEGER NOT NULL DEFAULT 1"},
    {"project_git_catalog", "worktrees_json",
     "ALTER TABLE project_git_catalog ADD COLUMN worktrees_json TEXT NOT NULL DEFAULT '[]'"},
    {"project_git_catalog", "privacy_tier",
     "ALTER TABLE project_git_catalog ADD COLUMN privacy_tier TEXT NOT NULL DEFAULT 'personal'"},
}};

Result<bool> has_column(Connection& conn, std::string_view table, std::string_view column) {
  auto stmt = conn.prepare(fmt::format("PRAGMA table_info({})", table));
  if (!stmt) return fail(stmt.error());
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    // The rows have run out without a match.
    if (!*row) return false;
    auto name = stmt->column_text(1);
    // The comparison is exact, letter case included, although SQLite itself ignores case in column
    // names; spell the entry as the CREATE does.
    if (name && *name == column) return true;
  }
}

// Needs the tables to exist already, since an ALTER on an absent table fails. It stops at the
// first failure; a later run skips the columns that are present and goes on with the rest, so
// repeating it is harmless.
Status migrate_columns(Connection& conn) {
  for (const auto& m : kColumnMigrations) {
    auto present = has_column(conn, m.table, m.column);
    if (!present) return fail(present.error());
    if (*present) continue;
    if (auto added = conn.exec(m.statement); !added) return added;
  }
  return {};
}

Result<std::string> single_text(Connection& conn, std::string_view sql_text) {
  auto stmt = conn.prepare(sql_text);
  if (!stmt) return fail(stmt.error());
  return sql::single<std::string>(*stmt, [](sql::RowReader& r) { return r.text(0); });
}

// The integer counterpart of single_text, for settings reported as numbers.
Result<std::int64_t> single_int(Connection& conn, std::string_view sql_text) {
  auto stmt = conn.prepare(sql_text);
  if (!stmt) return fail(stmt.error());
  return sql::single<std::int64_t>(*stmt, [](sql::RowReader& r) { return r.int64(0); });
}

}  // namespace

Status create_core_schema(Connection& conn) {
  // Fills both {0} places with 384: the vec_dim row and float[384]. On a file already rebuilt at
  // 768 neither changes, because INSERT OR IGNORE keeps the row and IF NOT EXISTS keeps the table,
  // so the two stay in agreement. fmt::runtime turns off the compile-time check of the format
  // text, so a stray single brace in the schema shows up only when this runs, as an exception.
  return conn.exec(fmt::format(fmt::runtime(kCoreSchema), kDefaultVecDim));
}

// The batch comes first so that the tables the migrations inspect are there.
Status create_extended_schema(Connection& conn) {
  if (auto batch = conn.exec(kExtendedSchema); !batch) return batch;
  return migrate_columns(conn);
}

// Has no way to report failure: a missing row, a failed query and a malformed value all come back
// as 384, the same as a real 384.
std::uint64_t read_vec_dim(Connection& conn) {
  // Read on every vector search, so the statement stays compiled; the value itself is read
  // each time, as another connection or process may have rebuilt the table at another width.
  auto stmt = conn.prepare_cached("SELECT value FROM zorv_meta WHERE key = 'vec_dim'");
  if (!stmt) return kDefaultVecDim;
  auto text = sql::single<std::string>(**stmt, [](sql::RowReader& r) { return r.text(0); });
  if (!text) return kDefaultVecDim;
  const std::string_view digits = util::trim_ascii_whitespace(*text);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole trimmed text must be one positive number that fits 64 bits. "768" gives 768, while
  // "768px" stops before the end, "-5" does not parse as unsigned, and "0" is no usable width;
  // those three give 384.
  if (ec != std::errc{} || end != digits.data() + digits.size() || digits.empty() || value == 0) {
    return kDefaultVecDim;
  }
  return value;
}

// False means nothing was touched, either because dim is 0 or because the width already matches.
// On true, chunks_vec is empty and the caller has to see that vectors are written again; the
// chunks rows, and so the text to embed, are left alone.
Result<bool> ensure_vec_dim(Connection& conn, std::uint64_t dim) {
  if (dim == 0 || dim == read_vec_dim(conn)) return false;
  // The width is part of the vec0 table's definition, so a change from 384 to 768 means dropping
  // and creating it. The chunks_vec_meta rows go too, as they would otherwise describe vectors
  // that are gone, and vec_dim is updated last, or inserted if the row is absent. These statements
  // belong together: run them inside a transaction, or a failure midway can leave the recorded
  // width and the table apart.
  auto rebuilt =
      conn.exec(fmt::format("DROP TABLE IF EXISTS chunks_vec;"
                            "CREATE VIRTUAL TABLE chunks_vec USING vec0("
                            "chunk_rowid INTEGER PRIMARY KEY, agent_id TEXT PARTITION KEY, "
                            "project_id TEXT PARTITION KEY, embedding float[{0}]);"
                            "DELETE FROM chunks_vec_meta;"
                            "INSERT INTO zorv_meta (key, value) VALUES ('vec_dim', '{0}') "
                            "ON CONFLICT(key) DO UPDATE SET value = excluded.value;",
                            dim));
  if (!rebuilt) return fail(rebuilt.error());
  return true;
}

// Gives four bytes per float, so 384 values make 1536 bytes and an empty span an empty blob.
// Building the bytes by shifts keeps their order the same whatever the host's own byte order.
// bit_cast compiles only where float is 32 bits wide, which guards the fixed 4 below.
std::vector<std::uint8_t> embedding_to_blob(std::span<const float> embedding) {
  std::vector<std::uint8_t> out(embedding.size() * sizeof(float));
  for (std::size_t i = 0; i < embedding.size(); ++i) {
    const auto bits = std::bit_cast<std::uint32_t>(embedding[i]);
    // Byte b of element i lands at i * 4 + b, lowest byte first: 1.0f has the bits 0x3F800000 and
    // is stored as 00 00 80 3F.
    for (std::size_t b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return out;
}

// The busy timeout and foreign key setting belong to a connection, so these figures describe the
// reader that ran the query, not the writer.
Result<DbHealth> db_health(const SqliteStore& store) {
  return run_read_query(store, [](Connection& conn) { return db_health(conn); });
}

// Any query that fails ends the report with its error; no partly filled DbHealth is returned.
Result<DbHealth> db_health(Connection& conn) {
  DbHealth health;
  auto sqlite = single_text(conn, "SELECT sqlite_version()");
  if (!sqlite) return fail(sqlite.error());
  health.sqlite_version = std::move(*sqlite);
  // vec_version() comes from the sqlite-vec extension, so this step fails on a connection where
  // the extension is not loaded.
  auto vec = single_text(conn, "SELECT vec_version()");
  if (!vec) return fail(vec.error());
  health.vec_version = std::move(*vec);
  auto journal = single_text(conn, "PRAGMA journal_mode");
  if (!journal) return fail(journal.error());
  health.journal_mode = std::move(*journal);
  auto busy = single_int(conn, "PRAGMA busy_timeout");
  if (!busy) return fail(busy.error());
  health.busy_timeout = *busy;
  auto fk = read_foreign_keys(conn);
  if (!fk) return fail(fk.error());
  health.foreign_keys = *fk;
  return health;
}

// Only reads the setting, 1 when this connection enforces foreign keys and 0 when it does not.
Result<std::int64_t> read_foreign_keys(Connection& conn) {
  return single_int(conn, "PRAGMA foreign_keys");
}

}  // namespace zorv::storage
