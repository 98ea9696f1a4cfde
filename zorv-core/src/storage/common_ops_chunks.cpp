// Chunk writes: every delete of chunk rows removes their vector rows first (no trigger or key
// ties them), and a chunk is never updated in place: it is deleted and inserted anew.
#include "storage/common_ops.hpp"
#include "storage/common_ops_internal.hpp"
#include "storage/sql_rows.hpp"

#include <algorithm>
#include <unordered_map>

namespace zorv::storage {

namespace {

constexpr std::string_view kInsertChunk =
    "INSERT INTO chunks (id, parent_id, doc_path, doc_hash, chunk_index, kind, content, agent_id, "
    "project_id, visibility, token_count, metadata_json, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?13)";

constexpr std::string_view kSelectRowidById = "SELECT rowid FROM chunks WHERE id = ?1";
constexpr std::string_view kDeleteVecByRowid = "DELETE FROM chunks_vec WHERE chunk_rowid = ?1";
constexpr std::string_view kDeleteMetaByRowid =
    "DELETE FROM chunks_vec_meta WHERE chunk_rowid = ?1";
constexpr std::string_view kDeleteChunkByRowid = "DELETE FROM chunks WHERE rowid = ?1";

constexpr std::string_view kDeleteVecByDoc =
    "DELETE FROM chunks_vec WHERE chunk_rowid IN (SELECT rowid FROM chunks WHERE doc_path = ?1)";
constexpr std::string_view kDeleteMetaByDoc =
    "DELETE FROM chunks_vec_meta WHERE chunk_rowid IN "
    "(SELECT rowid FROM chunks WHERE doc_path = ?1)";
constexpr std::string_view kDeleteChunksByDoc = "DELETE FROM chunks WHERE doc_path = ?1";
constexpr std::string_view kSelectRowidsByDoc = "SELECT rowid FROM chunks WHERE doc_path = ?1";
constexpr std::string_view kDeleteChunksByRowidList =
    "DELETE FROM chunks WHERE rowid IN (SELECT value FROM json_each(?1))";

// Untyped columns keep each bound value as it is, so the copy into chunks converts it exactly
// as a direct insert would.
constexpr std::string_view kCreateChunkBatch =
    "CREATE TEMP TABLE IF NOT EXISTS chunk_batch (seq INTEGER PRIMARY KEY, id, parent_id, "
    "doc_path, doc_hash, chunk_index, kind, content, agent_id, project_id, visibility, "
    "token_count, metadata_json)";
constexpr std::string_view kStageChunk =
    "INSERT INTO temp.chunk_batch (id, parent_id, doc_path, doc_hash, chunk_index, kind, "
    "content, agent_id, project_id, visibility, token_count, metadata_json) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";
constexpr std::string_view kInsertStagedChunks =
    "INSERT INTO chunks (id, parent_id, doc_path, doc_hash, chunk_index, kind, content, agent_id, "
    "project_id, visibility, token_count, metadata_json, created_at, updated_at) "
    "SELECT id, parent_id, doc_path, doc_hash, chunk_index, kind, content, agent_id, project_id, "
    "visibility, token_count, metadata_json, ?1, ?1 FROM temp.chunk_batch ORDER BY seq";
constexpr std::string_view kClearChunkBatch = "DELETE FROM temp.chunk_batch";

constexpr std::string_view kDuplicateRowids =
    "SELECT rowid FROM chunks WHERE rowid NOT IN (SELECT MAX(rowid) FROM chunks "
    "GROUP BY doc_path, chunk_index, content, agent_id, project_id, kind)";

Status run_once(Connection& conn, std::string_view sql, const auto&... values) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(stmt.error());
  return sql::run_bound(*stmt, values...);
}

std::int64_t read_int64(sql::RowReader& r) {
  return r.int64(0);
}

// Statements prepared once per job, through the writer connection's cache.
struct RowidDeletes {
  CachedStatement vec;
  CachedStatement meta;
  CachedStatement chunk;

  Status run(std::int64_t rowid) {
    for (auto* stmt : {&vec, &meta, &chunk}) {
      if (auto done = sql::run_bound(**stmt, rowid); !done) return done;
    }
    return {};
  }
};

Result<RowidDeletes> prepare_rowid_deletes(Connection& conn) {
  auto vec = conn.prepare_cached(kDeleteVecByRowid);
  if (!vec) return fail(vec.error());
  auto meta = conn.prepare_cached(kDeleteMetaByRowid);
  if (!meta) return fail(meta.error());
  auto chunk = conn.prepare_cached(kDeleteChunkByRowid);
  if (!chunk) return fail(chunk.error());
  return RowidDeletes{std::move(*vec), std::move(*meta), std::move(*chunk)};
}

// Stages `chunks` in the temporary batch table, which no trigger watches, and copies them
// into the chunk table in one statement: their rowids come above every row left, in the order
// given, and the full-text index takes them as one segment.
Status insert_staged_chunks(Connection& conn, const std::vector<const MemoryChunk*>& chunks,
                            const std::string& now) {
  if (chunks.empty()) return {};
  if (auto made = conn.exec(kCreateChunkBatch); !made) return made;
  // Emptied first as well: a caller that went on after a failed call may have left rows in it.
  if (auto cleared = conn.exec(kClearChunkBatch); !cleared) return cleared;
  auto stage = conn.prepare_cached(kStageChunk);
  if (!stage) return fail(stage.error());
  for (const MemoryChunk* c : chunks) {
    if (auto done = sql::run_bound(**stage, c->id, c->parent_id, c->doc_path, c->doc_hash,
                                   c->chunk_index, c->kind, c->content, c->agent_id, c->project_id,
                                   c->visibility, c->token_count, c->metadata_json);
        !done) {
      return done;
    }
  }
  if (auto done = run_once(conn, kInsertStagedChunks, now); !done) return done;
  return conn.exec(kClearChunkBatch);
}

// Deletes the chunks of `rowids` in one statement, in ascending order, so that the full-text
// index takes the deletions together.
Status delete_chunks_by_rowids(Connection& conn, std::vector<std::int64_t> rowids) {
  if (rowids.empty()) return {};
  std::ranges::sort(rowids);
  std::string list = "[";
  for (const std::int64_t rowid : rowids) {
    if (list.size() > 1) list += ',';
    list += std::to_string(rowid);
  }
  list += ']';
  return run_once(conn, kDeleteChunksByRowidList, list);
}

// Replaces chunks by id in two statements, for the full-text index's sake (see
// write_document_chunks): the rows replaced, then the new rows. A chunk whose id comes again
// later in the batch is replaced by it, as writing them in turn would: only the last one is
// written, in its place among the others.
Result<std::uint64_t> write_upserted_chunks(Connection& conn,
                                            const std::vector<MemoryChunk>& chunks,
                                            const std::string& now) {
  if (chunks.empty()) return std::uint64_t{0};
  auto deletes = prepare_rowid_deletes(conn);
  if (!deletes) return fail(deletes.error());
  std::unordered_map<std::string_view, std::size_t> last_of_id;
  for (std::size_t i = 0; i < chunks.size(); ++i) last_of_id.insert_or_assign(chunks[i].id, i);
  std::vector<std::int64_t> old_rowids;
  std::vector<const MemoryChunk*> kept;
  kept.reserve(last_of_id.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (last_of_id.at(chunks[i].id) != i) continue;
    kept.push_back(&chunks[i]);
    auto rowid = lookup_chunk_rowid(conn, chunks[i].id);
    if (!rowid) return fail(rowid.error());
    if (!*rowid) continue;
    old_rowids.push_back(**rowid);
    for (auto* stmt : {&deletes->vec, &deletes->meta}) {
      if (auto done = sql::run_bound(**stmt, **rowid); !done) return fail(done.error());
    }
  }
  if (auto done = delete_chunks_by_rowids(conn, std::move(old_rowids)); !done) {
    return fail(done.error());
  }
  if (auto done = insert_staged_chunks(conn, kept, now); !done) return fail(done.error());
  return static_cast<std::uint64_t>(chunks.size());
}

}  // namespace

Status insert_chunk(Statement& insert, const MemoryChunk& c, const std::string& now) {
  return sql::run_bound(insert, c.id, c.parent_id, c.doc_path, c.doc_hash, c.chunk_index, c.kind,
                        c.content, c.agent_id, c.project_id, c.visibility, c.token_count,
                        c.metadata_json, now);
}

std::string_view insert_chunk_sql() {
  return kInsertChunk;
}

Status delete_chunk_by_id(Connection& conn, const std::string& id) {
  auto rowid = lookup_chunk_rowid(conn, id);
  if (!rowid) return fail(rowid.error());
  if (!*rowid) return {};
  auto deletes = prepare_rowid_deletes(conn);
  if (!deletes) return fail(deletes.error());
  return deletes->run(**rowid);
}

Status write_chunk(Connection& conn, const MemoryChunk& chunk, const std::string& now) {
  if (auto gone = delete_chunk_by_id(conn, chunk.id); !gone) return gone;
  auto insert = conn.prepare_cached(kInsertChunk);
  if (!insert) return fail(insert.error());
  return insert_chunk(**insert, chunk, now);
}

Result<std::optional<std::int64_t>> lookup_chunk_rowid(Connection& conn, std::string_view id) {
  auto stmt = conn.prepare_cached(kSelectRowidById);
  if (!stmt) return fail(stmt.error());
  if (auto bound = sql::bind_all(**stmt, id); !bound) return fail(bound.error());
  return sql::first<std::int64_t>(**stmt, read_int64);
}

Result<std::int64_t> read_count(Connection& conn, std::string_view sql_text) {
  auto stmt = conn.prepare(sql_text);
  if (!stmt) return fail(stmt.error());
  return sql::single<std::int64_t>(*stmt, read_int64);
}

Result<std::uint64_t> upsert_chunks(const SqliteStore& store, std::vector<MemoryChunk> chunks,
                                    std::string now) {
  return run_write_job(store,
                       [chunks = std::move(chunks),
                        now = std::move(now)](Connection& conn) -> Result<std::uint64_t> {
                         return write_upserted_chunks(conn, chunks, now);
                       })
      .get();
}

// The full-text index holds its pending changes in memory until a statement opens a savepoint
// (any write that fires a trigger does) or a rowid comes lower than the last one; either writes
// them out as a segment of their own. A statement per chunk wrote a segment per chunk, and
// merging those segments cost far more than the rows themselves. So the old rows of every
// document go in one statement, in ascending rowid order, and the new rows, staged in a
// temporary table that no trigger watches, in one more; their rowids are above every row left,
// in the order given, as when they were inserted one by one.
Result<std::uint64_t> write_document_chunks(Connection& conn,
                                            const std::vector<DocumentChunks>& documents,
                                            const std::string& now) {
  if (documents.empty()) return std::uint64_t{0};
  auto vec = conn.prepare_cached(kDeleteVecByDoc);
  if (!vec) return fail(vec.error());
  auto meta = conn.prepare_cached(kDeleteMetaByDoc);
  if (!meta) return fail(meta.error());
  auto rowids_of = conn.prepare_cached(kSelectRowidsByDoc);
  if (!rowids_of) return fail(rowids_of.error());

  std::vector<std::int64_t> old_rowids;
  // A document listed twice keeps only its last chunks, as deleting it again would.
  std::unordered_map<std::string_view, std::size_t> last_of_path;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    const auto& doc = documents[i];
    if (!last_of_path.insert_or_assign(doc.doc_path, i).second) continue;
    if (auto bound = sql::bind_all(**rowids_of, doc.doc_path); !bound) {
      return fail(bound.error());
    }
    auto rows = sql::collect<std::int64_t>(**rowids_of, read_int64);
    if (!rows) return fail(rows.error());
    old_rowids.insert(old_rowids.end(), rows->begin(), rows->end());
    for (auto* stmt : {&*vec, &*meta}) {
      if (auto done = sql::run_bound(**stmt, doc.doc_path); !done) return fail(done.error());
    }
  }
  if (auto done = delete_chunks_by_rowids(conn, std::move(old_rowids)); !done) {
    return fail(done.error());
  }

  std::vector<const MemoryChunk*> kept;
  std::uint64_t inserted = 0;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    const auto& doc = documents[i];
    inserted += doc.chunks.size();
    if (last_of_path.at(doc.doc_path) != i) continue;
    for (const auto& c : doc.chunks) kept.push_back(&c);
  }
  if (auto done = insert_staged_chunks(conn, kept, now); !done) return fail(done.error());
  return inserted;
}

Result<std::uint64_t> replace_document_chunks(const SqliteStore& store,
                                              std::vector<DocumentChunks> documents,
                                              std::string now) {
  return run_write_job(store,
                       [documents = std::move(documents),
                        now = std::move(now)](Connection& conn) -> Result<std::uint64_t> {
                         return write_document_chunks(conn, documents, now);
                       })
      .get();
}

Result<std::uint64_t> delete_document_chunks(const SqliteStore& store, std::string doc_path) {
  return run_write_job(store,
                       [doc_path = std::move(doc_path)](Connection& conn) -> Result<std::uint64_t> {
                         for (auto sql : {kDeleteVecByDoc, kDeleteMetaByDoc, kDeleteChunksByDoc}) {
                           if (auto done = run_once(conn, sql, doc_path); !done) {
                             return fail(done.error());
                           }
                         }
                         return static_cast<std::uint64_t>(conn.changes());
                       })
      .get();
}

Result<std::vector<DocumentChunkHolder>> document_chunk_holders(const SqliteStore& store,
                                                                const std::string& doc_path) {
  return sql::query_all<DocumentChunkHolder>(
      store, "SELECT agent_id, metadata_json FROM chunks WHERE doc_path = ?1",
      [](sql::RowReader& r) {
        return DocumentChunkHolder{r.text(0), r.text(1)};
      },
      doc_path);
}

Result<std::vector<std::string>> document_chunk_hashes(const SqliteStore& store,
                                                       const std::string& doc_path) {
  return sql::query_all<std::string>(
      store, "SELECT doc_hash FROM chunks WHERE doc_path = ?1",
      [](sql::RowReader& r) { return r.text(0); }, doc_path);
}

Result<std::vector<DocumentChunkEntry>> document_chunk_entries(const SqliteStore& store,
                                                               const std::string& doc_path) {
  return sql::query_all<DocumentChunkEntry>(
      store, "SELECT id, agent_id, content, metadata_json FROM chunks WHERE doc_path = ?1",
      [](sql::RowReader& r) {
        return DocumentChunkEntry{r.text(0), r.text(1), r.text(2), r.text(3)};
      },
      doc_path);
}

Status clear_indexed_chunks(const SqliteStore& store) {
  return run_write_job(
             store,
             [](Connection& conn) -> Status {
               for (auto sql : {"DELETE FROM chunks_vec WHERE chunk_rowid NOT IN (SELECT rowid "
                                "FROM chunks WHERE substr(doc_path, 1, 9) = 'memory://')",
                                "DELETE FROM chunks_vec_meta WHERE chunk_rowid NOT IN (SELECT "
                                "rowid FROM chunks WHERE substr(doc_path, 1, 9) = 'memory://')",
                                "DELETE FROM chunks WHERE substr(doc_path, 1, 9) <> 'memory://'"}) {
                 if (auto done = run_once(conn, sql); !done) return done;
               }
               return {};
             })
      .get();
}

Result<std::uint64_t> dedupe_chunks(const SqliteStore& store) {
  return run_write_job(store,
                       [](Connection& conn) -> Result<std::uint64_t> {
                         // Listed in full before anything is deleted, so the query never reads
                         // a table that is changing under it.
                         auto query = conn.prepare(kDuplicateRowids);
                         if (!query) return fail(query.error());
                         auto rowids = sql::collect<std::int64_t>(*query, read_int64);
                         if (!rowids) return fail(rowids.error());
                         auto deletes = prepare_rowid_deletes(conn);
                         if (!deletes) return fail(deletes.error());
                         for (const std::int64_t rowid : *rowids) {
                           if (auto done = deletes->run(rowid); !done) return fail(done.error());
                         }
                         return static_cast<std::uint64_t>(rowids->size());
                       })
      .get();
}

Result<std::int64_t> count_chunks(const SqliteStore& store) {
  return run_read_query(store, [](Connection& conn) -> Result<std::int64_t> {
    return read_count(conn, "SELECT COUNT(*) FROM chunks");
  });
}

Result<bool> chunks_held_under(const SqliteStore& store, std::string id_prefix,
                               std::string project_id) {
  return run_read_query(store, [&](Connection& conn) -> Result<bool> {
    auto stmt = conn.prepare(
        "SELECT 1 FROM chunks WHERE project_id = ?1 AND substr(id, 1, length(?2)) = ?2 LIMIT 1");
    if (!stmt) return fail(stmt.error());
    if (auto b = stmt->bind(1, project_id); !b) return fail(b.error());
    if (auto b = stmt->bind(2, id_prefix); !b) return fail(b.error());
    return stmt->step();
  });
}

}  // namespace zorv::storage
