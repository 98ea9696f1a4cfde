/*
 * Reads the newest chunks of the shared database for two listings, one of chat chunks and one of
 * chunks of any kind. Each listing pairs a fixed SELECT with a lambda that builds an entry from a
 * row, and hands both to one template that opens the connection, checks and binds the filters and
 * collects the rows. The connection lasts for that one call, and the first failing step returns
 * its error instead of a partial list.
 */
#include "storage/chunk_catalog.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "storage/settings_store.hpp"
#include "storage/sql_rows.hpp"

namespace zorv::storage {

namespace {

// Newest first by time, not by text: a stamp without a fraction of a second sorts after one
// with a fraction of the same second as text, though it is earlier.
constexpr std::string_view kChatChunks =
    "SELECT id, agent_id, doc_path, token_count, updated_at, content, metadata_json "
    "FROM chunks "
    "WHERE doc_path LIKE 'chat://%' "
    "AND (?1 IS NULL OR lower(content) LIKE ?1 OR lower(doc_path) LIKE ?1 "
    "OR lower(agent_id) LIKE ?1) "
    "ORDER BY julianday(updated_at) DESC, updated_at DESC "
    "LIMIT 100";
// The kind is compared with "=", which is case-sensitive, so ?1 must arrive in lower case:
// "Memory" would match no row. A stamp julianday cannot parse gives NULL and sorts last.
constexpr std::string_view kMemoryChunks =
    "SELECT id, kind, project_id, agent_id, doc_path, token_count, updated_at, content "
    "FROM chunks "
    "WHERE (?1 IS NULL OR lower(kind) = ?1) "
    "AND (?2 IS NULL OR lower(content) LIKE ?2 OR lower(doc_path) LIKE ?2 "
    "OR lower(project_id) LIKE ?2) "
    "ORDER BY julianday(updated_at) DESC, updated_at DESC "
    "LIMIT 120";

// Runs `sql_text` with one bound value per statement parameter.
template <class T, class Read, class... Values>
Result<std::vector<T>> list_from_catalog(const core::HomeLayout& home, std::string_view sql_text,
                                         Read read, const Values&... values) {
  // SQLite counts a reused numbered parameter once, so kMemoryChunks takes two values although ?2
  // appears four times.
  constexpr int parameters = static_cast<int>(sizeof...(Values));
  auto conn = open_catalog_db(home);
  if (!conn) return fail(conn.error());
  if (!*conn) return std::vector<T>{};
  auto stmt = (*conn)->prepare(sql_text);
  if (!stmt) return fail(stmt.error());
  if (stmt->parameter_count() != parameters) {
    return fail(CoreError::sqlite(
        fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", parameters,
                    stmt->parameter_count()),
        0));
  }
  if (auto bound = sql::bind_all(*stmt, values...); !bound) return fail(bound.error());
  return sql::collect<T>(*stmt, read);
}

}  // namespace

Result<std::optional<Connection>> open_catalog_db(const core::HomeLayout& home) {
  const auto path = home.shared_db_path();
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  if (ec || st.type() == std::filesystem::file_type::not_found) {
    // Success holding nothing, which list_from_catalog turns into an empty list; a failed status
    // query ends here too.
    return std::optional<Connection>{};
  }
  // The file exists, so the home root does too: the shared opener always opens here.
  return open_shared_db_direct(home);
}

Result<std::vector<ChatChunkEntry>> list_chat_chunks(const core::HomeLayout& home,
                                                     std::optional<std::string> like_pattern) {
  return list_from_catalog<ChatChunkEntry>(
      home, kChatChunks,
      [](sql::RowReader& r) {
        // Column numbers follow the SELECT, and values fill the fields in declaration order, so
        // the query, this list and the struct must change together.
        return ChatChunkEntry{r.text(0), r.text(1), r.text(2), r.int64(3),
                              r.text(4), r.text(5), r.text(6)};
      },
      like_pattern);
}

Result<std::vector<MemoryChunkEntry>> list_recent_chunks(const core::HomeLayout& home,
                                                         std::optional<std::string> kind,
                                                         std::optional<std::string> like_pattern) {
  // Kind goes first for ?1, the pattern second for ?2; swapped, they would still compile and pass
  // the count check.
  return list_from_catalog<MemoryChunkEntry>(
      home, kMemoryChunks,
      [](sql::RowReader& r) {
        return MemoryChunkEntry{r.text(0), r.text(1),  r.text(2), r.text(3),
                                r.text(4), r.int64(5), r.text(6), r.text(7)};
      },
      kind, like_pattern);
}

}  // namespace zorv::storage
