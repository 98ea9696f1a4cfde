// Chunk reads: by id, full-text (bm25) and nearest-neighbour search.
#include <unicode/uchar.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "storage/common_ops.hpp"
#include "storage/schema.hpp"
#include "storage/sql_rows.hpp"
#include "util/utf8.hpp"

namespace zorv::storage {

namespace {

constexpr std::string_view kGetChunk =
    "SELECT id, parent_id, doc_path, doc_hash, chunk_index, kind, content, agent_id, project_id, "
    "visibility, token_count, metadata_json FROM chunks WHERE id = ?1";

constexpr std::string_view kFtsSearch =
    "SELECT c.id, c.parent_id, c.doc_path, c.kind, c.content, c.agent_id, c.project_id, "
    "c.visibility, bm25(chunks_fts) AS rank "
    "FROM chunks_fts "
    "JOIN chunks c ON c.rowid = chunks_fts.rowid "
    "WHERE chunks_fts MATCH ?1 "
    "AND (?2 IS NULL OR c.agent_id = ?2) "
    "AND (?3 IS NULL OR c.project_id = ?3) "
    "AND (?4 = 0 OR c.visibility = ?5 OR c.visibility = ?6 OR c.visibility = ?7) "
    "ORDER BY rank ASC "
    "LIMIT ?8";
constexpr int kFtsSearchParameters = 8;

constexpr std::string_view kVectorSearch =
    "SELECT c.id, c.parent_id, c.doc_path, c.kind, c.content, c.agent_id, c.project_id, "
    "c.visibility, v.distance "
    "FROM chunks_vec v "
    "JOIN chunks c ON c.rowid = v.chunk_rowid "
    "WHERE v.embedding MATCH ?1 "
    "AND k = ?2 "
    "AND v.agent_id = ?3 "
    "AND v.project_id = ?4 "
    "ORDER BY v.distance ASC";

// Visibility slots of the search statement; the schema knows three visibilities.
constexpr std::size_t kVisibilitySlots = 3;

// Columns 0..7 of both searches; column 8 is the raw rank or distance.
ChunkSearchHit read_hit(sql::RowReader& r) {
  ChunkSearchHit hit;
  hit.id = r.text(0);
  hit.parent_id = r.optional_text(1);
  hit.doc_path = r.text(2);
  hit.kind = r.text(3);
  hit.content = r.text(4);
  hit.agent_id = r.text(5);
  hit.project_id = r.text(6);
  hit.visibility = r.text(7);
  return hit;
}

std::int64_t clamp_results(std::uint64_t wanted) {
  return static_cast<std::int64_t>(std::clamp<std::uint64_t>(wanted, 1, kMaxSearchResults));
}

// Alphabetic or a number (Nd, Nl, No), or the underscore.
bool is_term_char(UChar32 c) {
  if (c == '_') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(c)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<FtsMatchExpression> build_fts_or_query(std::string_view text) {
  std::string query;
  auto flush = [&](std::string_view term) {
    // A single ASCII character says too little to search for.
    if (term.size() < 2) return;
    if (!query.empty()) query += " OR ";
    query += '"';
    // A term can never close its own quotes; with the split below none occurs anyway.
    for (const char ch : term) {
      if (ch != '"') query += ch;
    }
    query += '"';
  };

  std::size_t pos = 0;
  std::optional<std::size_t> term_start;
  while (pos < text.size()) {
    const auto ch = util::decode_utf8(text, pos);
    // Bytes that are not UTF-8 separate terms like punctuation does.
    const bool inside = ch.valid && is_term_char(static_cast<UChar32>(ch.cp));
    if (inside && !term_start) term_start = pos;
    if (!inside && term_start) {
      flush(text.substr(*term_start, pos - *term_start));
      term_start.reset();
    }
    pos += ch.len;
  }
  if (term_start) flush(text.substr(*term_start));
  if (query.empty()) return std::nullopt;
  return FtsMatchExpression(std::move(query));
}

Result<std::vector<MemoryChunk>> get_chunk(const SqliteStore& store, std::vector<std::string> ids) {
  if (ids.empty()) return std::vector<MemoryChunk>{};
  return run_read_query(store, [&](Connection& conn) -> Result<std::vector<MemoryChunk>> {
    auto stmt = conn.prepare(kGetChunk);
    if (!stmt) return fail(stmt.error());
    std::vector<MemoryChunk> chunks;
    for (const auto& id : ids) {
      if (auto bound = sql::bind_all(*stmt, id); !bound) return fail(bound.error());
      auto chunk = sql::first<MemoryChunk>(*stmt, [](sql::RowReader& r) {
        return MemoryChunk{r.text(0),  r.optional_text(1), r.text(2),   r.text(3),
                           r.int64(4), r.text(5),          r.text(6),   r.text(7),
                           r.text(8),  r.text(9),          r.int64(10), r.text(11)};
      });
      if (!chunk) return fail(chunk.error());
      if (*chunk) chunks.push_back(std::move(**chunk));
    }
    return chunks;
  });
}

Result<std::vector<ChunkSearchHit>> fts_search_chunks(
    const SqliteStore& store, std::string_view text, std::optional<std::string> agent_id,
    std::optional<std::string> project_id, std::optional<std::vector<std::string>> visibilities,
    std::uint64_t limit) {
  const auto expression = build_fts_or_query(text);
  if (!expression) return std::vector<ChunkSearchHit>{};
  return fts_search_chunks(store, *expression, std::move(agent_id), std::move(project_id),
                           std::move(visibilities), limit);
}

Result<std::vector<ChunkSearchHit>> fts_search_chunks(
    const SqliteStore& store, const FtsMatchExpression& expression,
    std::optional<std::string> agent_id, std::optional<std::string> project_id,
    std::optional<std::vector<std::string>> visibilities, std::uint64_t limit) {
  const std::int64_t clamped = clamp_results(limit);

  std::int64_t filter = 0;
  std::optional<std::string> slots[kVisibilitySlots];
  if (visibilities) {
    if (visibilities->empty()) return std::vector<ChunkSearchHit>{};
    filter = 1;
    for (std::size_t i = 0; i < kVisibilitySlots && i < visibilities->size(); ++i) {
      slots[i] = (*visibilities)[i];
    }
  }

  return run_read_query(store, [&](Connection& conn) -> Result<std::vector<ChunkSearchHit>> {
    auto stmt = conn.prepare(kFtsSearch);
    if (!stmt) return fail(stmt.error());
    if (stmt->parameter_count() != kFtsSearchParameters) {
      return fail(CoreError::sqlite(
          fmt::format("Wrong number of parameters passed to query. Got {}, needed {}",
                      kFtsSearchParameters, stmt->parameter_count()),
          0));
    }
    if (auto bound = sql::bind_all(*stmt, expression.text(), agent_id, project_id, filter, slots[0],
                                   slots[1], slots[2], clamped);
        !bound) {
      return fail(bound.error());
    }
    return sql::collect<ChunkSearchHit>(*stmt, [](sql::RowReader& r) {
      const double rank = r.real(8);
      ChunkSearchHit hit = read_hit(r);
      hit.score = -rank;
      return hit;
    });
  });
}

Result<std::vector<ChunkSearchHit>> vector_search_chunks(const SqliteStore& store,
                                                         std::string agent_id,
                                                         std::string project_id,
                                                         std::vector<float> query,
                                                         std::uint64_t k) {
  if (query.empty()) return std::vector<ChunkSearchHit>{};
  const auto blob = embedding_to_blob(query);
  const std::int64_t clamped = clamp_results(k);
  return run_read_query(store, [&](Connection& conn) -> Result<std::vector<ChunkSearchHit>> {
    // A vector of another width cannot be compared; the next vector write rebuilds the table.
    if (read_vec_dim(conn) != query.size()) return std::vector<ChunkSearchHit>{};
    auto stmt = conn.prepare(kVectorSearch);
    if (!stmt) return fail(stmt.error());
    if (auto bound = sql::bind_all(*stmt, blob, clamped, agent_id, project_id); !bound) {
      return fail(bound.error());
    }
    return sql::collect<ChunkSearchHit>(*stmt, [](sql::RowReader& r) {
      const double distance = r.real(8);
      ChunkSearchHit hit = read_hit(r);
      hit.score = 1.0 / (1.0 + std::max(distance, 0.0));
      return hit;
    });
  });
}

std::string_view fts_terms_prefix(std::string_view text, std::size_t max_terms) {
  std::size_t terms = 0;
  std::size_t last_end = 0;
  bool inside = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto ch = util::decode_utf8(text, pos);
    const bool term = ch.valid && is_term_char(static_cast<UChar32>(ch.cp));
    if (term && !inside && terms++ == max_terms) return text.substr(0, last_end);
    inside = term;
    pos += ch.len;
    if (term) last_end = pos;
  }
  return text;
}

}  // namespace zorv::storage
