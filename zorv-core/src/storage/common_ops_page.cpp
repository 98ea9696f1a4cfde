// The persisted-memory page: store totals and one page of documents.
#include <algorithm>

#include "storage/common_ops.hpp"
#include "storage/schema.hpp"
#include "storage/sql_rows.hpp"
#include "util/text.hpp"
#include "util/unicode_space.hpp"

namespace zorv::storage {

namespace {

// Times are ordered as times, not as text: "...:02Z" is earlier than "...:02.25Z" although it
// sorts after it. The key puts the fixed-width julian day in front of the stored text, so MAX
// of it picks the latest time and, cut after the prefix, gives that row's own text.
constexpr std::string_view kPersistedPage =
    "SELECT c.doc_path, MIN(c.kind), MIN(c.agent_id), MIN(c.project_id), MIN(c.visibility), "
    "COUNT(*), COUNT(m.chunk_rowid), SUM(c.token_count), SUBSTR(MIN(c.content), 1, 220), "
    "SUBSTR(MAX(printf('%017.9f', julianday(c.updated_at)) || c.updated_at), 18) "
    "FROM chunks c LEFT JOIN chunks_vec_meta m ON m.chunk_rowid = c.rowid "
    "WHERE (?1 IS NULL OR LOWER(c.doc_path) LIKE ?1 OR LOWER(c.content) LIKE ?1) "
    "AND (?2 IS NULL OR c.kind = ?2) "
    "GROUP BY c.doc_path "
    "ORDER BY MAX(printf('%017.9f', julianday(c.updated_at)) || c.updated_at) DESC "
    "LIMIT ?3 OFFSET ?4";

// An empty result leaves the kind test in the query off, as NULL does for ?2. Blank text and "all"
// give that; " note " becomes "note". The test for "all" is exact, so "All" is taken as a kind to
// look for.
std::optional<std::string> kind_filter(const std::optional<std::string>& kind) {
  if (!kind) return std::nullopt;
  const std::string_view trimmed = util::trim_unicode_whitespace(*kind);
  if (trimmed.empty() || trimmed == "all") return std::nullopt;
  return std::string(trimmed);
}

// A plain cast would turn -1 into 2^64 - 1; here it becomes 0.
std::uint64_t as_unsigned(std::int64_t v) {
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

}  // namespace

// Lowercased because the query compares against LOWER() of the path and content: " Foo " becomes
// "%foo%". Blank text gives no pattern rather than "%%".
std::optional<std::string> like_filter_pattern(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string pattern = util::ascii_lower(util::trim_unicode_whitespace(*text));
  if (pattern.empty()) return std::nullopt;
  return "%" + pattern + "%";
}

// Both filters pick chunks before they are grouped, so a document's counts, token sum and preview
// cover its matching chunks only.
Result<PersistedMemoryPage> list_persisted_memories(const SqliteStore& store,
                                                    std::optional<std::string> query,
                                                    std::optional<std::string> kind,
                                                    std::uint64_t limit, std::uint64_t offset) {
  const auto pattern = like_filter_pattern(query);
  const auto kind_value = kind_filter(kind);
  // A limit of 0 still reads one document.
  const auto clamped =
      static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit, 1, kMaxPersistedMemoryPage));
  // Capped before the cast: a larger offset would turn negative, which SQLite takes as 0, and the
  // first page would come back instead of an empty one.
  const auto skip = static_cast<std::int64_t>(
      std::min<std::uint64_t>(offset, static_cast<std::uint64_t>(INT64_MAX)));

  return run_read_query(store, [&](Connection& conn) -> Result<PersistedMemoryPage> {
    PersistedMemoryPage page;
    // The three totals ignore the query and kind, so they can exceed what the pages list, and they
    // are filled even when the page has no items.
    auto chunks = read_count(conn, "SELECT COUNT(*) FROM chunks");
    if (!chunks) return fail(chunks.error());
    auto vectors = read_count(conn, "SELECT COUNT(*) FROM chunks_vec_meta");
    if (!vectors) return fail(vectors.error());
    auto docs = read_count(conn, "SELECT COUNT(DISTINCT doc_path) FROM chunks");
    if (!docs) return fail(docs.error());
    page.total_chunks = as_unsigned(*chunks);
    page.total_vectors = as_unsigned(*vectors);
    page.total_docs = as_unsigned(*docs);
    page.vec_dim = read_vec_dim(conn);

    auto stmt = conn.prepare(kPersistedPage);
    if (!stmt) return fail(stmt.error());
    if (auto bound = sql::bind_all(*stmt, pattern, kind_value, clamped, skip); !bound) {
      return fail(bound.error());
    }
    auto items = sql::collect<PersistedMemorySummary>(*stmt, [&](sql::RowReader& r) {
      PersistedMemorySummary s;
      // The next five fields are each a MIN of their own, so in a document of mixed chunks they
      // may come from different rows.
      s.doc_path = r.text(0);
      s.kind = r.text(1);
      s.agent_id = r.text(2);
      s.project_id = r.text(3);
      s.visibility = r.text(4);
      s.chunk_count = as_unsigned(r.int64(5));
      // Chunks without a meta row join as NULL, which COUNT skips: three chunks, two with one meta
      // row each, give 3 and 2.
      s.vector_count = as_unsigned(r.int64(6));
      // Read from the statement, not through the row reader, so that a sum that cannot be read
      // counts as 0 here.
      const auto tokens = stmt->column_int64(7);
      s.total_tokens = tokens ? as_unsigned(*tokens) : 0;
      // The start of the content that sorts lowest, not necessarily of the document's first chunk.
      s.preview = r.text(8);
      s.updated_at = r.text(9);
      return s;
    });
    if (!items) return fail(items.error());
    page.items = std::move(*items);
    return page;
  });
}

json::Value serialize_persisted_memory_page(const PersistedMemoryPage& page) {
  return record_kit::write_record_ordered(page);
}

}  // namespace zorv::storage
