/*
 * Reads and writes cached media digests by content hash, opening a new connection for each call.
 * Both operations first try to bring the shared schema up to date, then prepare a statement, bind
 * its values and run it. Failures to open, prepare or bind are returned to the caller.
 */
#include "storage/media_digest_cache.hpp"

#include "storage/direct_connection.hpp"
#include "storage/sql_rows.hpp"

namespace zorv::storage {

namespace {

// The schema steps fail harmlessly on a database another process is migrating; the query
// that follows reports whatever really is wrong.
Result<Connection> open_cache_connection(const std::filesystem::path& shared_db) {
  auto conn = open_direct_connection(shared_db);
  if (!conn) return fail(conn.error());
  (void)ensure_shared_schema(*conn);
  return conn;
}

}  // namespace

Result<std::optional<MediaDigestRow>> lookup_media_digest(const std::filesystem::path& shared_db,
                                                          const std::string& media_hash) {
  std::error_code ec;
  (void)std::filesystem::status(shared_db, ec);
  // Any error in examining the path is treated as a cache miss, before opening could create a
  // file.
  if (ec) return std::optional<MediaDigestRow>{};
  auto conn = open_cache_connection(shared_db);
  if (!conn) return fail(conn.error());
  auto stmt = conn->prepare(
      "SELECT summary, keyframe_count, approx_tokens, model_used FROM media_digests "
      "WHERE media_hash = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto bound = sql::bind_all(*stmt, media_hash); !bound) return fail(bound.error());
  // Column numbers follow the SELECT list from 0, whereas bound parameters count from 1. The hash
  // is not selected, so it is copied from the argument.
  return sql::first<MediaDigestRow>(*stmt, [&](sql::RowReader& r) {
    MediaDigestRow row;
    row.media_hash = media_hash;
    row.summary = r.text(0);
    row.keyframe_count = r.int64(1);
    row.approx_tokens = r.int64(2);
    row.model_used = r.text(3);
    return row;
  });
}

Status store_media_digest(const std::filesystem::path& shared_db, const MediaDigestRow& row) {
  auto conn = open_cache_connection(shared_db);
  if (!conn) return fail(conn.error());
  // If a hash stored with `keyframe_count` 12 comes again with 20, the new summary is kept beside
  // the old 12.
  auto stmt = conn->prepare(
      "INSERT INTO media_digests (media_hash, file_path, media_kind, summary, keyframe_count, "
      "approx_tokens, model_used, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
      "ON CONFLICT(media_hash) DO UPDATE SET summary = excluded.summary, "
      "model_used = excluded.model_used");
  if (!stmt) return fail(stmt.error());
  // Values bind by position, so their order must match the column list.
  return sql::run_bound(*stmt, row.media_hash, row.file_path, row.media_kind, row.summary,
                        row.keyframe_count, row.approx_tokens, row.model_used, row.created_at);
}

}  // namespace zorv::storage
