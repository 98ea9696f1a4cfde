// Chunk vectors: chunks_vec (vec0, no upsert: delete then insert) and its metadata rows.
#include <algorithm>

#include "storage/common_ops.hpp"
#include "storage/common_ops_internal.hpp"
#include "storage/schema.hpp"
#include "storage/sql_rows.hpp"
#include "util/json.hpp"
#include "util/sha256.hpp"
#include "util/time.hpp"

namespace zorv::storage {

namespace {

// chunks_vec and chunks_vec_meta share the chunk's rowid as their key, so each write of a vector
// below is followed by a write of its metadata row under the same number.
constexpr std::string_view kDeleteVec = "DELETE FROM chunks_vec WHERE chunk_rowid = ?1";
constexpr std::string_view kInsertVec =
    "INSERT INTO chunks_vec(chunk_rowid, agent_id, project_id, embedding) "
    "VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kUpsertMeta =
    "INSERT INTO chunks_vec_meta(chunk_rowid, content_hash, embed_model_id, dim, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(chunk_rowid) DO UPDATE SET content_hash = excluded.content_hash, "
    "embed_model_id = excluded.embed_model_id, dim = excluded.dim, "
    "updated_at = excluded.updated_at";
constexpr std::string_view kCurrentChunk =
    "SELECT content, agent_id, project_id FROM chunks WHERE rowid = ?1";
// A chunk with no metadata row gets NULLs from the left join, and NULL != ?1 is not true in SQL,
// so the IS NULL test is what finds it. The second test finds chunks embedded under another model:
// one stored with kDirectEmbedModelId is listed for any other model id.
constexpr std::string_view kMissingVectors =
    "SELECT c.rowid, c.agent_id, c.project_id, c.content, m.content_hash, m.embed_model_id "
    "FROM chunks c LEFT JOIN chunks_vec_meta m ON m.chunk_rowid = c.rowid "
    "WHERE m.chunk_rowid IS NULL OR m.embed_model_id != ?1 "
    "ORDER BY c.rowid ASC LIMIT ?2";
// The GROUP BY matters for an unknown path: it gives no row at all, where a bare COUNT(*) would
// give one row holding 0. The count covers only the chunks under the returned hash.
constexpr std::string_view kDocumentHashAndCount =
    "SELECT doc_hash, COUNT(*) FROM chunks WHERE doc_path = ?1 GROUP BY doc_hash LIMIT 1";
// The paths arrive as one JSON array, so the SQL text and its single parameter stay the same
// however many paths are asked for. A path without chunks gives no row.
constexpr std::string_view kDocumentHashesAndCounts =
    "SELECT doc_path, doc_hash, COUNT(*) FROM chunks "
    "WHERE doc_path IN (SELECT value FROM json_each(?1)) GROUP BY doc_path, doc_hash";

struct CurrentChunk {
  std::string content;
  std::string agent_id;
  std::string project_id;
};

// A back-filled vector may only land on the chunk it was computed for: the row must still
// exist, in the same partition, holding the very content that was embedded. A chunk deleted
// or replaced (possibly under a reused rowid) since the listing is skipped.
Result<bool> vector_still_fits(Connection& conn, const ChunkVectorUpdate& update) {
  auto stmt = conn.prepare_cached(kCurrentChunk);
  if (!stmt) return fail(stmt.error());
  if (auto bound = sql::bind_all(**stmt, update.chunk_rowid); !bound) return fail(bound.error());
  auto row = sql::first<CurrentChunk>(**stmt, [](sql::RowReader& r) {
    return CurrentChunk{r.text(0), r.text(1), r.text(2)};
  });
  if (!row) return fail(row.error());
  if (!*row) return false;
  // The partition fields are compared first, so the content is hashed only when both match. The
  // hash is taken from the row as it stands now, not from chunks_vec_meta, which may describe
  // older text.
  return (*row)->agent_id == update.agent_id && (*row)->project_id == update.project_id &&
         util::sha256_hex((*row)->content) == update.content_hash;
}

}  // namespace

// Replaces the chunk of the same id and returns the rowid of the inserted row, blocking in get()
// until the write job has run. The time is taken once, as the job is built, so the chunk insert
// and the metadata row receive the same value.
Result<std::int64_t> upsert_chunk_with_vector(const SqliteStore& store, MemoryChunk chunk,
                                              std::optional<std::vector<float>> embedding) {
  return run_write_job(
             store,
             [chunk = std::move(chunk), embedding = std::move(embedding),
              now = util::now_rfc3339()](Connection& conn) -> Result<std::int64_t> {
               if (auto gone = delete_chunk_by_id(conn, chunk.id); !gone) return fail(gone.error());
               auto insert = conn.prepare_cached(insert_chunk_sql());
               if (!insert) return fail(insert.error());
               if (auto done = insert_chunk(**insert, chunk, now); !done) return fail(done.error());
               // Read right after the chunk insert: a later insert on this connection can change
               // what last_insert_rowid() reports, and both vector tables are keyed by this
               // number.
               const std::int64_t rowid = conn.last_insert_rowid();
               // A missing and an empty embedding are treated alike: the chunk is kept without a
               // vector, and while it has no metadata row list_chunks_missing_vectors offers it
               // for back-fill.
               if (!embedding || embedding->empty()) return rowid;

               const auto dim = static_cast<std::int64_t>(embedding->size());
               if (auto rebuilt = ensure_vec_dim(conn, embedding->size()); !rebuilt) {
                 return fail(rebuilt.error());
               }
               auto vec = conn.prepare_cached(kInsertVec);
               if (!vec) return fail(vec.error());
               if (auto done = sql::run_bound(**vec, rowid, chunk.agent_id, chunk.project_id,
                                              embedding_to_blob(*embedding));
                   !done) {
                 return fail(done.error());
               }
               auto meta = conn.prepare_cached(kUpsertMeta);
               if (!meta) return fail(meta.error());
               if (auto done = sql::run_bound(**meta, rowid, util::sha256_hex(chunk.content),
                                              kDirectEmbedModelId, dim, now);
                   !done) {
                 return fail(done.error());
               }
               return rowid;
             })
      .get();
}

// Returns how many updates were written, which can be fewer than were given: one whose size
// differs from the first update's, or whose chunk no longer fits, is passed over without an error.
// With sizes 384, 768 and 384 the middle one is skipped and the result is at most 2.
Result<std::uint64_t> upsert_chunk_vector(const SqliteStore& store, std::string model_id,
                                          std::vector<ChunkVectorUpdate> updates) {
  if (updates.empty() || updates.front().embedding.empty()) return 0;
  return run_write_job(
             store,
             [model_id = std::move(model_id), updates = std::move(updates),
              now = util::now_rfc3339()](Connection& conn) -> Result<std::uint64_t> {
               const std::size_t dim = updates.front().embedding.size();
               // Comes before the statements on chunks_vec are prepared, so that they are compiled
               // against the table as this call leaves it.
               if (auto rebuilt = ensure_vec_dim(conn, dim); !rebuilt) {
                 return fail(rebuilt.error());
               }
               auto del = conn.prepare_cached(kDeleteVec);
               if (!del) return fail(del.error());
               auto ins = conn.prepare_cached(kInsertVec);
               if (!ins) return fail(ins.error());
               auto meta = conn.prepare_cached(kUpsertMeta);
               if (!meta) return fail(meta.error());
               std::uint64_t written = 0;
               for (const auto& u : updates) {
                 if (u.embedding.size() != dim) continue;
                 // Checked in the job that writes, not when the update was queued, because the
                 // chunk may have changed while the job waited.
                 auto fits = vector_still_fits(conn, u);
                 if (!fits) return fail(fits.error());
                 if (!*fits) continue;
                 // Deleting a rowid that has no vector is no error, so a first back-fill and a
                 // repeated one take the same path. If a batch names a rowid twice, the later
                 // vector replaces the earlier and both are counted.
                 if (auto done = sql::run_bound(**del, u.chunk_rowid); !done)
                   return fail(done.error());
                 if (auto done = sql::run_bound(**ins, u.chunk_rowid, u.agent_id, u.project_id,
                                                embedding_to_blob(u.embedding));
                     !done) {
                   return fail(done.error());
                 }
                 if (auto done = sql::run_bound(**meta, u.chunk_rowid, u.content_hash, model_id,
                                                static_cast<std::int64_t>(dim), now);
                     !done) {
                   return fail(done.error());
                 }
                 ++written;
               }
               return written;
             })
      .get();
}

Result<std::vector<MissingVectorChunk>> list_chunks_missing_vectors(const SqliteStore& store,
                                                                    std::string model_id,
                                                                    std::uint64_t limit) {
  // A limit of 0 becomes 1. The upper bound also matters to SQLite, which reads a negative LIMIT
  // as no limit at all.
  const auto clamped =
      static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit, 1, kMaxMissingVectorListing));
  return sql::query_all<MissingVectorChunk>(
      store, kMissingVectors,
      [](sql::RowReader& r) {
        MissingVectorChunk row;
        row.rowid = r.int64(0);
        row.agent_id = r.text(1);
        row.project_id = r.text(2);
        row.content = r.text(3);
        // The stored hash describes the old content; the back-fill needs the current one.
        row.content_hash = util::sha256_hex(row.content);
        return row;
      },
      model_id, clamped);
}

Result<std::int64_t> count_vectors(const SqliteStore& store) {
  return run_read_query(store, [](Connection& conn) -> Result<std::int64_t> {
    return read_count(conn, "SELECT COUNT(*) FROM chunks_vec_meta");
  });
}

Result<std::optional<std::pair<std::string, std::int64_t>>> document_hash_and_count(
    const SqliteStore& store, std::string doc_path) {
  using Pair = std::pair<std::string, std::int64_t>;
  return sql::query_first<Pair>(
      store, kDocumentHashAndCount,
      [](sql::RowReader& r) {
        return Pair{r.text(0), r.int64(1)};
      },
      doc_path);
}

Result<std::unordered_map<std::string, std::pair<std::string, std::int64_t>>>
document_hashes_and_counts(const SqliteStore& store, const std::vector<std::string>& doc_paths) {
  using Map = std::unordered_map<std::string, std::pair<std::string, std::int64_t>>;
  if (doc_paths.empty()) return Map{};
  std::string list = "[";
  for (const std::string& path : doc_paths) {
    // The list starts as a lone bracket of size 1, so only the paths after the first get a comma:
    // a.md and b.md give ["a.md","b.md"].
    if (list.size() > 1) list += ',';
    list += json::quote(path);
  }
  list += ']';
  struct Row {
    std::string doc_path;
    std::string doc_hash;
    std::int64_t count = 0;
  };
  auto rows = sql::query_all<Row>(
      store, kDocumentHashesAndCounts,
      [](sql::RowReader& r) {
        return Row{r.text(0), r.text(1), r.int64(2)};
      },
      list);
  if (!rows) return fail(rows.error());
  Map out;
  out.reserve(rows->size());
  for (Row& row : *rows) {
    // A document stored under several hashes answers with its group first in hash order, as
    // the single lookup does.
    auto [it, added] = out.try_emplace(std::move(row.doc_path), row.doc_hash, row.count);
    // Counts are not added up across hashes. For rows (a.md, f0, 3) and (a.md, 1c, 2), in either
    // order, the entry ends as 1c with 2. The hash was copied into try_emplace above, not moved,
    // so it is still intact for this comparison.
    if (!added && row.doc_hash < it->second.first) {
      it->second = {std::move(row.doc_hash), row.count};
    }
  }
  return out;
}

}  // namespace zorv::storage
