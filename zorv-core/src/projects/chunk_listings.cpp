#include "projects/chunk_listings.hpp"

#include <fmt/format.h>

#include "projects/catalog_db.hpp"
#include "storage/common_ops.hpp"
#include "storage/sql_rows.hpp"
#include "util/text.hpp"
#include "util/unicode_space.hpp"

namespace zorv::projects {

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
constexpr std::string_view kMemoryChunks =
    "SELECT id, kind, project_id, agent_id, doc_path, token_count, updated_at, content "
    "FROM chunks "
    "WHERE (?1 IS NULL OR lower(kind) = ?1) "
    "AND (?2 IS NULL OR lower(content) LIKE ?2 OR lower(doc_path) LIKE ?2 "
    "OR lower(project_id) LIKE ?2) "
    "ORDER BY julianday(updated_at) DESC, updated_at DESC "
    "LIMIT 120";

std::optional<std::string> kind_filter(const std::optional<std::string>& kind) {
  if (!kind) return std::nullopt;
  const std::string lowered = util::ascii_lower(util::trim_unicode_whitespace(*kind));
  if (lowered.empty() || lowered == "all") return std::nullopt;
  return lowered;
}

// Runs `sql_text` with one bound value per statement parameter.
template <class T, class Read, class... Values>
Result<std::vector<T>> list_from_catalog(const HomeLayout& home, std::string_view sql_text,
                                         Read read, const Values&... values) {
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
  if (auto bound = storage::sql::bind_all(*stmt, values...); !bound) return fail(bound.error());
  return storage::sql::collect<T>(*stmt, read);
}

}  // namespace

Result<std::vector<ChatChunkEntry>> search_chat_chunks(const HomeLayout& home,
                                                       std::optional<std::string> filter) {
  return list_from_catalog<ChatChunkEntry>(
      home, kChatChunks,
      [](storage::sql::RowReader& r) {
        return ChatChunkEntry{r.text(0), r.text(1), r.text(2), r.int64(3),
                              r.text(4), r.text(5), r.text(6)};
      },
      storage::like_filter_pattern(filter));
}

Result<std::vector<MemoryChunkEntry>> list_memory_chunks(const HomeLayout& home,
                                                         std::optional<std::string> filter,
                                                         std::optional<std::string> kind) {
  return list_from_catalog<MemoryChunkEntry>(
      home, kMemoryChunks,
      [](storage::sql::RowReader& r) {
        return MemoryChunkEntry{r.text(0), r.text(1),  r.text(2), r.text(3),
                                r.text(4), r.int64(5), r.text(6), r.text(7)};
      },
      kind_filter(kind), storage::like_filter_pattern(filter));
}

json::Value serialize_catalog_chat_row(const ChatChunkEntry& row) {
  return json::Value{
      {"id", row.id},
      {"agent_id", row.agent_id},
      {"doc_path", row.doc_path},
      {"token_count", row.token_count},
      {"updated_at", row.updated_at},
      {"content", row.content},
      {"metadata_json", row.metadata_json},
  };
}

json::Value serialize_catalog_chunk_row(const MemoryChunkEntry& row) {
  return json::Value{
      {"id", row.id},
      {"kind", row.kind},
      {"project_id", row.project_id},
      {"agent_id", row.agent_id},
      {"doc_path", row.doc_path},
      {"token_count", row.token_count},
      {"updated_at", row.updated_at},
      {"content", row.content},
  };
}

}  // namespace zorv::projects
