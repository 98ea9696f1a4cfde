// Chunk reads: by id, full-text (bm25) and nearest-neighbour search.
#include <sqlite3.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <span>

#include "storage/common_ops.hpp"
#include "storage/raw_connection.hpp"
#include "storage/schema.hpp"
#include "storage/sql_rows.hpp"
#include "util/utf8.hpp"

namespace zorv::storage {

namespace {

constexpr std::string_view kGetChunk =
    "SELECT id, parent_id, doc_path, doc_hash, chunk_index, kind, content, agent_id, project_id, "
    "visibility, token_count, metadata_json FROM chunks WHERE id = ?1";

// The full-text search ranks the rows of a match expression inside the full-text table alone with
// `zorv_bm25`, bm25's formula over the phrases from the one at `skip` on, takes the best `?3` of
// them and only then joins those to their chunks; the filters are checked on the joined rows.
// The statements are kept compiled on their connection. The first read of a search also reads
// the table's size and each phrase's document count (what bm25 derives its weights from), at
// its first matched row, and goes on as the search's one read or stops there (see
// `StatsProbe`). The LIMIT is written as an expression: a bare bound LIMIT is passed to the
// full-text table's planner, which makes SQLite compile the statement again at the first step
// of every bind.
constexpr std::string_view kFtsTopRows =
    "SELECT f.score, c.id, c.parent_id, c.doc_path, c.kind, c.content, c.agent_id, "
    "c.project_id, c.visibility "
    "FROM (SELECT rowid AS rid, zorv_bm25(chunks_fts, ?2) AS score FROM chunks_fts "
    "WHERE chunks_fts MATCH ?1 ORDER BY score ASC, rid ASC LIMIT ?3 + 0) f "
    "LEFT JOIN chunks c ON c.rowid = f.rid "
    "ORDER BY f.score ASC, f.rid ASC";
// The same ranking with the filters checked inside it, on each matched row's chunk before the
// row is scored, so that its LIMIT counts only rows that pass: one read gives the best rows a
// selective filter keeps, however deep in the ranking they lie. The full-text table stays the
// outer loop (CROSS JOIN): a filter column's index as the outer loop would run the match once
// per indexed row. Before its chunk is looked up, a row whose score's bound cannot reach the
// best kept rows scored so far is passed over (`zorv_bm25` with a third argument, on the
// full-text table alone, so it is checked in the outer loop): most matched rows of a large
// read then cost no lookup at all. Until the read has scored as many rows as it keeps, no row
// can be passed over, and `zorv_ranking_open()`, a plain function, says so for less than the
// full-text module's call of `zorv_bm25` costs (most of a small filtered read's rows). The
// visibilities are compared one by one: an IN list is built into a temporary index and each row's
// value sought in it, which costs more than the three comparisons.
constexpr std::string_view kFtsTopKeptRows =
    "SELECT f.score, c.id, c.parent_id, c.doc_path, c.kind, c.content, c.agent_id, "
    "c.project_id, c.visibility "
    "FROM (SELECT chunks_fts.rowid AS rid, zorv_bm25(chunks_fts, ?2) AS score FROM chunks_fts "
    "CROSS JOIN chunks k ON k.rowid = chunks_fts.rowid "
    "WHERE chunks_fts MATCH ?1 AND (zorv_ranking_open() OR zorv_bm25(chunks_fts, ?2, 1)) "
    "AND (?4 IS NULL OR k.agent_id = ?4) "
    "AND (?5 IS NULL OR k.project_id = ?5) "
    "AND (?6 = 0 OR k.visibility = ?7 OR k.visibility = ?8 OR k.visibility = ?9) "
    "ORDER BY score ASC, rid ASC LIMIT ?3 + 0) f "
    "JOIN chunks c ON c.rowid = f.rid "
    "ORDER BY f.score ASC, f.rid ASC";

// The same ranking over only the rows the search marked beforehand from the filter columns'
// index (`zorv_kept`): each matched row is tested against the marks, not looked up in the
// chunks table, and only the rows kept are scored.
constexpr std::string_view kFtsTopRowsInSet =
    "SELECT f.score, c.id, c.parent_id, c.doc_path, c.kind, c.content, c.agent_id, "
    "c.project_id, c.visibility "
    "FROM (SELECT rowid AS rid, zorv_bm25(chunks_fts, ?2) AS score FROM chunks_fts "
    "WHERE chunks_fts MATCH ?1 AND zorv_kept(rowid) "
    "ORDER BY score ASC, rid ASC LIMIT ?3 + 0) f "
    "LEFT JOIN chunks c ON c.rowid = f.rid "
    "ORDER BY f.score ASC, f.rid ASC";

// The (agent, project, visibility) groups the store holds, read from their index one group
// at a time: the store's first group, or the first group after a key, told by three seeks
// tried in turn (a later visibility of the key's project, a later project of its agent, a
// later agent); no visibility is empty, so the key (agent, "", "") comes before every group of
// that agent. Each is one seek, however many rows a group has, and most steps need only the
// first; a single row-value comparison would make the index be read from the key's first
// column on, and the three seeks as one statement cost several times one.
constexpr std::string_view kFirstGroup =
    "SELECT agent_id, project_id, visibility FROM chunks "
    "ORDER BY agent_id, project_id, visibility LIMIT 1";
constexpr std::string_view kGroupAfterInProject =
    "SELECT agent_id, project_id, visibility FROM chunks "
    "WHERE agent_id = ?1 AND project_id = ?2 AND visibility > ?3 ORDER BY visibility LIMIT 1";
constexpr std::string_view kGroupAfterInAgent =
    "SELECT agent_id, project_id, visibility FROM chunks "
    "WHERE agent_id = ?1 AND project_id > ?2 ORDER BY project_id, visibility LIMIT 1";
constexpr std::string_view kGroupAfterAgent =
    "SELECT agent_id, project_id, visibility FROM chunks "
    "WHERE agent_id > ?1 ORDER BY agent_id, project_id, visibility LIMIT 1";
// The row ids of one group, read from the group's index, no row read; the kept and the
// dropped groups each through a statement of their own.
constexpr std::string_view kKeptGroupRowids =
    "SELECT rowid FROM chunks WHERE agent_id = ?1 AND project_id = ?2 AND visibility = ?3";
constexpr std::string_view kDroppedGroupRowids =
    "SELECT rowid AS dropped FROM chunks WHERE agent_id = ?1 AND project_id = ?2 "
    "AND visibility = ?3";
// A group's first row ids and its last one, from the same index: how densely its ids lie.
constexpr std::string_view kGroupFirstRowids =
    "SELECT rowid FROM chunks WHERE agent_id = ?1 AND project_id = ?2 AND visibility = ?3 "
    "ORDER BY rowid LIMIT ?4";
constexpr std::string_view kGroupLastRowid =
    "SELECT rowid FROM chunks WHERE agent_id = ?1 AND project_id = ?2 AND visibility = ?3 "
    "ORDER BY rowid DESC LIMIT 1";
// The row ids of every other agent's rows, from the same index.
constexpr std::string_view kOtherAgentsRowids =
    "SELECT rowid FROM chunks WHERE agent_id < ?1 "
    "UNION ALL SELECT rowid FROM chunks WHERE agent_id > ?1";
constexpr std::string_view kOtherAgent =
    "SELECT EXISTS (SELECT 1 FROM chunks WHERE agent_id < ?1) "
    "OR EXISTS (SELECT 1 FROM chunks WHERE agent_id > ?1)";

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

// ---- ranking inside the full-text table ----

// bm25's constants, as the full-text module's own ranking function has them.
constexpr double kBm25K1 = 1.2;
constexpr double kBm25B = 0.75;

// What `zorv_bm25` needs besides the row: the phrases it skips (those only there to narrow the
// rows matched), the average row length, how many best rows the statement keeps (0: it does
// not say) and each scored phrase's weight. Passed as a blob of doubles:
// [skip, average length, kept, weight...]. A plan of no weights and a negative skip asks the
// function to read the statistics itself, at the statement's first row (`StatsProbe`).
struct RankPlan {
  std::size_t skip = 0;
  double avgdl = 0.0;
  std::vector<double> idf;

  [[nodiscard]] std::vector<std::uint8_t> blob() const {
    std::vector<double> values{static_cast<double>(skip), avgdl, 0.0};
    values.insert(values.end(), idf.begin(), idf.end());
    std::vector<std::uint8_t> out(values.size() * sizeof(double));
    std::memcpy(out.data(), values.data(), out.size());
    return out;
  }
};

constexpr std::size_t kPlanHead = 3;

// The plan of a first read that works its weights out itself.
std::vector<std::uint8_t> self_weighing_plan() {
  const double values[kPlanHead] = {-1.0, 0.0, 0.0};
  std::vector<std::uint8_t> out(sizeof(values));
  std::memcpy(out.data(), values, sizeof(values));
  return out;
}

// bm25's weight of a phrase `hits` of `rows` rows hold, as the module's bm25() computes it.
double phrase_idf(std::int64_t rows, std::int64_t hits) {
  double idf =
      std::log((static_cast<double>(rows - hits) + 0.5) / (static_cast<double>(hits) + 0.5));
  if (idf <= 0.0) idf = 1e-6;
  return idf;
}

// `plan` for a statement that keeps its best `rows` rows.
std::vector<std::uint8_t> plan_keeping(std::vector<std::uint8_t> plan, std::int64_t rows) {
  if (plan.size() >= kPlanHead * sizeof(double)) {
    const auto kept = static_cast<double>(std::max<std::int64_t>(rows, 0));
    std::memcpy(plan.data() + 2 * sizeof(double), &kept, sizeof(kept));
  }
  return plan;
}

int count_phrase_row(const Fts5ExtensionApi*, Fts5Context*, void* count) {
  ++*static_cast<sqlite3_int64*>(count);
  return SQLITE_OK;
}

// Rows in the table, their tokens, then the rows holding each phrase of the match expression.
int read_fts_stats(const Fts5ExtensionApi* api, Fts5Context* fts, std::vector<std::int64_t>& out) {
  sqlite3_int64 rows = 0;
  sqlite3_int64 tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  out = {rows, tokens};
  const int phrases = api->xPhraseCount(fts);
  for (int i = 0; rc == SQLITE_OK && i < phrases; ++i) {
    sqlite3_int64 hits = 0;
    rc = api->xQueryPhrase(fts, i, &hits, &count_phrase_row);
    out.push_back(hits);
  }
  return rc;
}

// A search's first read and what its statistics decide. The read's `zorv_bm25` reads them at
// the first matched row and asks `keep_reading`: the search plans its reads from them, and when
// its first read would be this one (all the phrases, the same statement and rows), the read
// goes on with the weights worked out from them, so a search that needs one read runs one
// statement, as scoring every row does. Otherwise the read stops there with an error, the
// statistics kept here for the reads planned. Set for one read, on the connection.
struct StatsProbe {
  std::function<bool(std::span<const std::int64_t>)> keep_reading;
  std::vector<std::int64_t> stats;
  bool read = false;     // the statistics were read
  bool stopped = false;  // the read stopped after them
};

constexpr const char* kStatsProbeKey = "zorv.fts_stats_probe";

// The best scores one statement's `zorv_bm25` has given so far, as many as the statement keeps
// rows: the worst of them is a bound no row below it can be among the rows kept.
struct KeptScores {
  std::size_t kept = 0;
  std::vector<double> heap;  // min-heap of bm25 values (higher is better)
  // The phrase counts of the row whose bound was taken last, for its score to reuse.
  bool counted = false;
  sqlite3_int64 counted_row = 0;
  std::vector<double> freq;
  // The weights a self-weighing read worked out at its first row.
  bool weighed = false;
  double avgdl = 0.0;
  std::vector<double> idf;

  [[nodiscard]] bool full() const { return kept > 0 && heap.size() == kept; }
  [[nodiscard]] double worst() const { return heap.front(); }
  void add(double bm25) {
    if (kept == 0 || !std::isfinite(bm25)) return;
    if (heap.size() < kept) {
      heap.push_back(bm25);
      std::ranges::push_heap(heap, std::greater<>{});
    } else if (bm25 > heap.front()) {
      std::ranges::pop_heap(heap, std::greater<>{});
      heap.back() = bm25;
      std::ranges::push_heap(heap, std::greater<>{});
    }
  }
};

// The connection's read that keeps its best rows, while it runs: the one whose scores
// `zorv_ranking_open()` looks at. Set by that read's first `zorv_bm25` call and cleared when its
// scores go with the read.
struct OpenRanking {
  const KeptScores* current = nullptr;
};

constexpr const char* kOpenRankingKey = "zorv.fts_open_ranking";

// The scores of a read, told to the connection's `OpenRanking` while they last.
struct ListedScores {
  KeptScores scores;
  OpenRanking* open = nullptr;
};

// zorv_bm25(table, plan [, 1]): bm25 of the current row over the phrases from `skip` on, computed
// exactly as the module's bm25() computes it (same terms, same order of operations), so that
// equal rows get bit-equal scores and the order matches a query ranked by bm25() itself.
//
// A statement that keeps only its best `kept` rows needs the exact score of those alone. The
// row's length is the one thing read from outside the row's match (a lookup per row, most of
// a score's cost), and a shorter row scores higher: with its length taken as 0, each phrase's
// term is at least its true value (every operation rounds the same way for a larger
// operand), so the sum bounds the score from above. A row whose bound is below the worst of
// `kept` scores already given cannot be among the rows kept, is not looked up, and gets
// +infinity, which sorts after every score.
//
// With a third argument it gives no score but whether the row may still be among the rows
// kept: 0 when its bound is below that worst score, else 1. The statement checks it before
// the filters, and scores only the rows the filters keep, so the heap holds kept rows'
// scores alone; the row's phrase counts are kept for its score.
void bm25_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nval,
                   sqlite3_value** args) {
  if (nval < 1 || sqlite3_value_type(args[0]) != SQLITE_BLOB) {
    sqlite3_result_error(ctx, "zorv_bm25: missing plan", -1);
    return;
  }
  const auto bytes = static_cast<std::size_t>(sqlite3_value_bytes(args[0]));
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_value_blob(args[0]));
  const std::size_t values = bytes / sizeof(double);
  if (values < kPlanHead || data == nullptr) {
    sqlite3_result_error(ctx, "zorv_bm25: bad plan", -1);
    return;
  }
  double head[kPlanHead];
  std::memcpy(head, data, sizeof(head));
  const bool self_weighing = head[0] < 0.0;
  const int skip = self_weighing ? 0 : static_cast<int>(head[0]);
  double avgdl = head[1];
  const double kept_rows = head[2];
  const bool only_bound = nval >= 2;

  int rc = SQLITE_OK;
  KeptScores* best = nullptr;
  if (kept_rows >= 1.0 && kept_rows <= static_cast<double>(kMaxSearchResults) * 64) {
    auto* listed = static_cast<ListedScores*>(api->xGetAuxdata(fts, 0));
    if (listed == nullptr) {
      listed = new ListedScores;
      listed->scores.kept = static_cast<std::size_t>(kept_rows);
      listed->scores.heap.reserve(listed->scores.kept);
      listed->open = static_cast<OpenRanking*>(
          sqlite3_get_clientdata(sqlite3_context_db_handle(ctx), kOpenRankingKey));
      if (listed->open != nullptr) listed->open->current = &listed->scores;
      rc = api->xSetAuxdata(fts, listed, [](void* p) {
        auto* gone = static_cast<ListedScores*>(p);
        if (gone->open != nullptr && gone->open->current == &gone->scores) {
          gone->open->current = nullptr;
        }
        delete gone;
      });
      if (rc != SQLITE_OK) {
        // The module has run the destructor already.
        sqlite3_result_error_code(ctx, rc);
        return;
      }
    }
    best = &listed->scores;
  }
  if (self_weighing) {
    if (best == nullptr || values != kPlanHead) {
      sqlite3_result_error(ctx, "zorv_bm25: bad plan", -1);
      return;
    }
    if (!best->weighed) {
      auto* probe = static_cast<StatsProbe*>(
          sqlite3_get_clientdata(sqlite3_context_db_handle(ctx), kStatsProbeKey));
      if (probe == nullptr || !probe->keep_reading) {
        sqlite3_result_error(ctx, "zorv_bm25: no search to plan", -1);
        return;
      }
      rc = read_fts_stats(api, fts, probe->stats);
      if (rc != SQLITE_OK) {
        sqlite3_result_error_code(ctx, rc);
        return;
      }
      probe->read = true;
      const auto& stats = probe->stats;
      if (!probe->keep_reading(stats) || stats.size() < 2 || stats[0] <= 0) {
        probe->stopped = true;
        sqlite3_result_error(ctx, "zorv_bm25: the search plans other reads", -1);
        return;
      }
      best->avgdl = static_cast<double>(stats[1]) / static_cast<double>(stats[0]);
      best->idf.clear();
      for (std::size_t i = 2; i < stats.size(); ++i) {
        best->idf.push_back(phrase_idf(stats[0], stats[i]));
      }
      best->weighed = true;
    }
    avgdl = best->avgdl;
  }
  // Until as many rows are scored as the statement keeps, every row may still be among them.
  if (only_bound && (best == nullptr || !best->full())) {
    sqlite3_result_int(ctx, 1);
    return;
  }
  const std::size_t phrases = self_weighing ? best->idf.size() : values - kPlanHead;

  constexpr std::size_t kInline = 32;
  double inline_freq[kInline];
  double inline_idf[kInline];
  std::vector<double> heap;
  double* freq = inline_freq;
  double* idf = inline_idf;
  if (phrases > kInline) {
    heap.resize(phrases * 2);
    freq = heap.data();
    idf = heap.data() + phrases;
  }
  if (self_weighing) {
    std::copy(best->idf.begin(), best->idf.end(), idf);
  } else {
    std::memcpy(idf, data + kPlanHead * sizeof(double), phrases * sizeof(double));
  }
  const sqlite3_int64 row = api->xRowid(fts);
  if (best != nullptr && best->counted && best->counted_row == row &&
      best->freq.size() == phrases) {
    std::copy(best->freq.begin(), best->freq.end(), freq);
  } else {
    std::fill(freq, freq + phrases, 0.0);
    // Each scored phrase's instances in the row, read phrase by phrase: the same counts the
    // row's merged instance list gives (whole numbers, so the order of adding is no matter),
    // without sorting every phrase's instances into one list first.
    const int in_expression = api->xPhraseCount(fts) - skip;
    for (std::size_t i = 0; i < phrases && static_cast<int>(i) < in_expression; ++i) {
      Fts5PhraseIter iter;
      int column = 0;
      int offset = 0;
      rc = api->xPhraseFirst(fts, skip + static_cast<int>(i), &iter, &column, &offset);
      if (rc != SQLITE_OK) break;
      for (; column >= 0; api->xPhraseNext(fts, &iter, &column, &offset)) freq[i] += 1.0;
    }
    if (rc != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
  }
  if (best != nullptr) best->counted = false;
  if (best != nullptr && best->full()) {
    double bound = 0.0;
    for (std::size_t i = 0; i < phrases; ++i) {
      bound += idf[i] * ((freq[i] * (kBm25K1 + 1.0)) / (freq[i] + kBm25K1 * (1 - kBm25B)));
    }
    if (bound < best->worst()) {
      if (only_bound) {
        sqlite3_result_int(ctx, 0);
      } else {
        sqlite3_result_double(ctx, std::numeric_limits<double>::infinity());
      }
      return;
    }
  }
  if (only_bound) {
    best->freq.assign(freq, freq + phrases);
    best->counted_row = row;
    best->counted = true;
    sqlite3_result_int(ctx, 1);
    return;
  }
  int tokens = 0;
  rc = api->xColumnSize(fts, -1, &tokens);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  const double d = static_cast<double>(tokens);
  double score = 0.0;
  for (std::size_t i = 0; i < phrases; ++i) {
    score += idf[i] * ((freq[i] * (kBm25K1 + 1.0)) /
                       (freq[i] + kBm25K1 * (1 - kBm25B + kBm25B * d / avgdl)));
  }
  if (best != nullptr) best->add(score);
  sqlite3_result_double(ctx, -1.0 * score);
}

// The rows one search keeps, as a bitmap over row ids: of the rows kept, or, for a filter
// that keeps most of the store, of the rows dropped (every row not marked is kept). Empty
// outside that search.
struct KeptRowSet {
  std::vector<std::uint64_t> bits;
  bool of_dropped = false;

  [[nodiscard]] bool has(sqlite3_int64 rowid) const {
    const auto at = static_cast<std::uint64_t>(rowid);
    const bool marked =
        rowid >= 0 && at / 64 < bits.size() && ((bits[at / 64] >> (at % 64)) & 1U) != 0;
    return marked != of_dropped;
  }
};

// zorv_kept(rowid): whether the row is in the connection's set of kept rows.
void kept_function(sqlite3_context* ctx, int nval, sqlite3_value** args) {
  const auto* set = static_cast<const KeptRowSet*>(sqlite3_user_data(ctx));
  if (nval != 1 || set->bits.empty()) {
    sqlite3_result_error(ctx, "zorv_kept: no rows set", -1);
    return;
  }
  sqlite3_result_int(ctx, set->has(sqlite3_value_int64(args[0])) ? 1 : 0);
}

// zorv_ranking_open(): 1 while the connection's running read that keeps its best rows has
// scored fewer rows than it keeps, so that every row may still be among them and its bound
// need not be worked out; 0 otherwise (no such read has called `zorv_bm25` yet, or its scores
// are full), and the bound is then asked of `zorv_bm25` itself. A row let through is only
// scored, never kept wrongly, so the answer can err towards 1 without changing a result.
void ranking_open_function(sqlite3_context* ctx, int, sqlite3_value**) {
  const auto* open = static_cast<const OpenRanking*>(sqlite3_user_data(ctx));
  sqlite3_result_int(ctx, open->current != nullptr && !open->current->full() ? 1 : 0);
}

constexpr const char* kRankFunctionsKey = "zorv.fts_rank_functions";
constexpr const char* kKeptRowsKey = "zorv.fts_kept_rows";

// Registers the functions with the connection and its full-text module, once per connection.
Status ensure_rank_functions(Connection& conn) {
  sqlite3* db = RawConnection::handle(conn);
  if (sqlite3_get_clientdata(db, kRankFunctionsKey) != nullptr) return {};
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr);
  if (rc == SQLITE_OK)
    rc = sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt) == SQLITE_ROW ? SQLITE_OK : sqlite3_errcode(db);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_OK || api == nullptr || api->iVersion < 2) {
    return fail(
        CoreError::sqlite("full-text module unavailable", rc == SQLITE_OK ? SQLITE_ERROR : rc));
  }
  rc = api->xCreateFunction(api, "zorv_bm25", nullptr, &bm25_function, nullptr);
  if (rc != SQLITE_OK)
    return fail(CoreError::sqlite("full-text ranking functions not registered", rc));
  // The probe lives as long as the connection.
  if (sqlite3_set_clientdata(db, kStatsProbeKey, new StatsProbe,
                             [](void* p) { delete static_cast<StatsProbe*>(p); }) != SQLITE_OK) {
    return fail(CoreError::sqlite("full-text ranking functions not registered", SQLITE_NOMEM));
  }
  // The set lives as long as the connection.
  auto* set = new KeptRowSet;
  if (sqlite3_set_clientdata(db, kKeptRowsKey, set,
                             [](void* p) { delete static_cast<KeptRowSet*>(p); }) != SQLITE_OK) {
    // SQLite has run the destructor on the set already.
    return fail(CoreError::sqlite("full-text ranking functions not registered", SQLITE_NOMEM));
  }
  rc = sqlite3_create_function_v2(db, "zorv_kept", 1, SQLITE_UTF8, set, &kept_function, nullptr,
                                  nullptr, nullptr);
  if (rc != SQLITE_OK)
    return fail(CoreError::sqlite("full-text ranking functions not registered", rc));
  // The running read lives as long as the connection.
  auto* open = new OpenRanking;
  if (sqlite3_set_clientdata(db, kOpenRankingKey, open,
                             [](void* p) { delete static_cast<OpenRanking*>(p); }) != SQLITE_OK) {
    return fail(CoreError::sqlite("full-text ranking functions not registered", SQLITE_NOMEM));
  }
  rc = sqlite3_create_function_v2(db, "zorv_ranking_open", 0, SQLITE_UTF8, open,
                                  &ranking_open_function, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK)
    return fail(CoreError::sqlite("full-text ranking functions not registered", rc));
  // Any non-null pointer marks the connection; nothing to free.
  static int marker = 0;
  sqlite3_set_clientdata(db, kRankFunctionsKey, &marker, nullptr);
  return {};
}

// Fills the connection's set of kept rows for one read and empties it after.
class KeptRowsScope {
 public:
  KeptRowsScope(Connection& conn, KeptRowSet rows)
      : set_(static_cast<KeptRowSet*>(
            sqlite3_get_clientdata(RawConnection::handle(conn), kKeptRowsKey))) {
    *set_ = std::move(rows);
  }
  KeptRowsScope(const KeptRowsScope&) = delete;
  KeptRowsScope& operator=(const KeptRowsScope&) = delete;
  ~KeptRowsScope() { *set_ = {}; }

 private:
  KeptRowSet* set_;
};

// Sets the connection's probe for one search's first read and empties it after.
class StatsProbeScope {
 public:
  StatsProbeScope(Connection& conn, std::function<bool(std::span<const std::int64_t>)> decide)
      : probe_(static_cast<StatsProbe*>(
            sqlite3_get_clientdata(RawConnection::handle(conn), kStatsProbeKey))) {
    *probe_ = {};
    probe_->keep_reading = std::move(decide);
  }
  StatsProbeScope(const StatsProbeScope&) = delete;
  StatsProbeScope& operator=(const StatsProbeScope&) = delete;
  ~StatsProbeScope() { *probe_ = {}; }

  [[nodiscard]] StatsProbe& operator*() const { return *probe_; }
  [[nodiscard]] StatsProbe* operator->() const { return probe_; }

 private:
  StatsProbe* probe_;
};

// The quoted phrases of an expression build_fts_or_query made: `"a" OR "b" ...`.
std::vector<std::string_view> split_phrases(std::string_view text) {
  std::vector<std::string_view> phrases;
  for (std::size_t pos = text.find('"'); pos != std::string_view::npos;) {
    const std::size_t end = text.find('"', pos + 1);
    if (end == std::string_view::npos) break;
    phrases.push_back(text.substr(pos, end - pos + 1));
    pos = text.find('"', end + 1);
  }
  return phrases;
}

// The filters of one search, checked on the joined rows in the same way the SQL comparisons
// would check them (bytes equal).
struct RowFilter {
  const std::optional<std::string>& agent_id;
  const std::optional<std::string>& project_id;
  std::span<const std::string> visibilities;
  bool by_visibility = false;

  [[nodiscard]] bool active() const { return agent_id || project_id || by_visibility; }

  [[nodiscard]] bool keeps(std::string_view agent, std::string_view project,
                           std::string_view visibility) const {
    if (agent_id && agent != *agent_id) return false;
    if (project_id && project != *project_id) return false;
    if (!by_visibility) return true;
    return std::ranges::find(visibilities, visibility) != visibilities.end();
  }
};

// How much of the store a filter keeps, as far as its groups of rows tell.
enum class KeptShare { None, Some, All };

// One (agent, project, visibility) group of the store's rows.
struct RowGroup {
  std::string agent;
  std::string project;
  std::string visibility;
};

// Where a walk through the groups stands.
struct GroupWalk {
  KeptShare share = KeptShare::Some;
  // The groups the filter keeps and those it drops; when `complete`, every one of them (of the
  // agent's, when the filter names one).
  std::vector<RowGroup> kept;
  std::vector<RowGroup> dropped_groups;
  bool complete = false;
  bool dropped = false;
  int steps = 0;
  RowGroup last;  // the group stepped to last
};

// The one group a group query gives, or none.
template <class... Keys>
Result<std::optional<RowGroup>> read_group(Connection& conn, std::string_view query,
                                           const Keys&... keys) {
  auto stmt = conn.prepare_cached(query);
  if (!stmt) return fail(stmt.error());
  if (auto bound = sql::bind_all(**stmt, keys...); !bound) return fail(bound.error());
  auto group = sql::first<RowGroup>(**stmt, [](sql::RowReader& r) {
    return RowGroup{r.text(0), r.text(1), r.text(2)};
  });
  (void)(*stmt)->reset();
  return group;
}

// The first group after `key`, or none; with `within_agent`, only the key's agent's groups.
Result<std::optional<RowGroup>> group_after(Connection& conn, const RowGroup& key,
                                            bool within_agent) {
  auto group = read_group(conn, kGroupAfterInProject, key.agent, key.project, key.visibility);
  if (!group || *group) return group;
  group = read_group(conn, kGroupAfterInAgent, key.agent, key.project);
  if (!group || *group || within_agent) return group;
  return read_group(conn, kGroupAfterAgent, key.agent);
}

// Walks the groups the filter can keep (an agent's, when it names one, else all of them), at
// most a few dozen, and says whether it keeps none of the store's rows, all of them, or some
// (also when there are too many groups to tell). It stops at the first sign of some unless
// `to_end`; walked again with `to_end`, it goes on from there and lists every kept group.
Status walk_groups(Connection& conn, const RowFilter& filter, GroupWalk& walk, bool to_end) {
  constexpr int kMaxGroups = 64;
  if (walk.complete) return {};
  if (walk.steps == 0) walk.last.agent = filter.agent_id.value_or("");
  for (;; ++walk.steps) {
    if (walk.steps == kMaxGroups) return {};
    auto next = walk.steps == 0 && !filter.agent_id
                    ? read_group(conn, kFirstGroup)
                    : group_after(conn, walk.last, filter.agent_id.has_value());
    if (!next) return fail(next.error());
    if (!*next) break;
    walk.last = std::move(**next);
    if (filter.keeps(walk.last.agent, walk.last.project, walk.last.visibility)) {
      walk.kept.push_back(walk.last);
    } else {
      walk.dropped = true;
      walk.dropped_groups.push_back(walk.last);
    }
    if (!to_end && walk.dropped && !walk.kept.empty()) {
      ++walk.steps;
      return {};
    }
  }
  walk.complete = true;
  if (walk.kept.empty()) {
    walk.share = KeptShare::None;
    return {};
  }
  walk.share = walk.dropped ? KeptShare::Some : KeptShare::All;
  if (!walk.dropped && filter.agent_id) {
    auto other = conn.prepare_cached(kOtherAgent);
    if (!other) return fail(other.error());
    if (auto bound = sql::bind_all(**other, *filter.agent_id); !bound) return fail(bound.error());
    auto any = sql::single<std::int64_t>(**other, [](sql::RowReader& r) { return r.int64(0); });
    if (!any) return fail(any.error());
    if (*any != 0) walk.share = KeptShare::Some;
  }
  return {};
}

// The row ids of one side of a filter, read from the filter columns' index a batch at a time:
// its groups one after the other, then (the dropped side of a filter naming an agent) every
// other agent's rows.
class RowidReader {
 public:
  RowidReader(Connection& conn, std::string_view group_sql, const std::vector<RowGroup>& groups,
              std::optional<std::string> other_than)
      : conn_(conn), group_sql_(group_sql), groups_(groups), other_than_(std::move(other_than)) {}

  // Reads up to `n` more ids; true once the side has no more.
  Result<bool> read(std::size_t n) {
    const std::size_t parts = groups_.size() + (other_than_ ? 1 : 0);
    for (std::size_t left = n; left > 0;) {
      if (!stmt_) {
        if (part_ == parts) return true;
        const bool group = part_ < groups_.size();
        auto prepared = conn_.prepare_cached(group ? group_sql_ : kOtherAgentsRowids);
        if (!prepared) return fail(prepared.error());
        stmt_.emplace(std::move(*prepared));
        const Status bound = group
                                 ? sql::bind_all(**stmt_, groups_[part_].agent,
                                                 groups_[part_].project, groups_[part_].visibility)
                                 : sql::bind_all(**stmt_, *other_than_);
        if (!bound) return fail(bound.error());
      }
      auto more = (*stmt_)->step();
      if (!more) return fail(more.error());
      if (!*more) {
        stmt_.reset();
        ++part_;
        continue;
      }
      auto id = (*stmt_)->column_int64(0);
      if (!id) return fail(id.error());
      ids_.push_back(*id);
      --left;
    }
    return false;
  }

  [[nodiscard]] std::vector<std::int64_t>& ids() { return ids_; }

 private:
  Connection& conn_;
  std::string_view group_sql_;
  const std::vector<RowGroup>& groups_;
  std::optional<std::string> other_than_;
  std::size_t part_ = 0;
  std::optional<CachedStatement> stmt_;
  std::vector<std::int64_t> ids_;
};

// About how many rows the groups hold, told from each group's first ids and its last id: the
// count itself for a group of few rows, else the span of its ids at the density of its first
// ones. Ids are given in order and spread about evenly as rows come; a guess all the same,
// used only to leave a side unread that would overflow its limit anyway.
Result<double> estimated_rows(Connection& conn, const std::vector<RowGroup>& groups) {
  constexpr std::int64_t kSample = 64;
  auto first = conn.prepare_cached(kGroupFirstRowids);
  if (!first) return fail(first.error());
  auto last = conn.prepare_cached(kGroupLastRowid);
  if (!last) return fail(last.error());
  double total = 0.0;
  for (const auto& g : groups) {
    if (auto bound = sql::bind_all(**first, g.agent, g.project, g.visibility, kSample); !bound) {
      return fail(bound.error());
    }
    auto ids = sql::collect<std::int64_t>(**first, [](sql::RowReader& r) { return r.int64(0); });
    if (!ids) return fail(ids.error());
    if (static_cast<std::int64_t>(ids->size()) < kSample) {
      total += static_cast<double>(ids->size());
      continue;
    }
    if (auto bound = sql::bind_all(**last, g.agent, g.project, g.visibility); !bound) {
      return fail(bound.error());
    }
    auto top = sql::single<std::int64_t>(**last, [](sql::RowReader& r) { return r.int64(0); });
    (void)(*last)->reset();
    if (!top) return fail(top.error());
    const auto span = static_cast<double>(ids->back() - ids->front());
    total += 1.0 + static_cast<double>(kSample - 1) * static_cast<double>(*top - ids->front()) /
                       std::max(span, 1.0);
  }
  return total;
}

// The rows a filter keeps as a bitmap over row ids, read from the filter columns' index: of
// the kept rows when they are fewer than `most`, else of the dropped ones when those are;
// both sides together read at most `entries` index entries. None when neither side is
// read to its end, or the ids spread too far for a bitmap of the store's size.
Result<std::optional<KeptRowSet>> kept_rows(Connection& conn, const RowFilter& filter,
                                            const GroupWalk& walk, std::int64_t most,
                                            std::int64_t entries, std::int64_t store_rows) {
  const auto side_limit = [](std::int64_t a, std::int64_t b) {
    return static_cast<std::size_t>(std::max<std::int64_t>(std::min(a, b), 0));
  };
  RowidReader kept(conn, kKeptGroupRowids, walk.kept, std::nullopt);
  RowidReader dropped(conn, kDroppedGroupRowids, walk.dropped_groups, filter.agent_id);
  bool of_dropped = false;
  const std::size_t kept_limit = side_limit(most, entries);
  // A side read up to its limit was read for nothing, at the limit as long as a good part of
  // the ranked read itself: one whose groups tell it holds more than the limit is not read
  // (an agent's shared rows, about 16,700 of them against a limit of 13,500, cost a query of
  // 3,400 rows almost half its instructions when they were read all the same). The other
  // agents' rows (the dropped side of a filter naming an agent) are the store's rows that are
  // not the agent's.
  const auto over = [](double rows, std::size_t limit) {
    return rows > static_cast<double>(limit);
  };
  auto kept_estimate = estimated_rows(conn, walk.kept);
  if (!kept_estimate) return fail(kept_estimate.error());
  const bool kept_over = over(*kept_estimate, kept_limit);
  if (!kept_over) {
    if (auto done = kept.read(kept_limit); !done) return fail(done.error());
  }
  if (kept_over || kept.ids().size() >= kept_limit) {
    const std::size_t dropped_limit =
        side_limit(most, entries - static_cast<std::int64_t>(kept.ids().size()));
    if (dropped_limit == 0) return std::nullopt;
    auto dropped_estimate = estimated_rows(conn, walk.dropped_groups);
    if (!dropped_estimate) return fail(dropped_estimate.error());
    double dropped_rows = *dropped_estimate;
    if (filter.agent_id) {
      dropped_rows +=
          std::max(0.0, static_cast<double>(store_rows) - *kept_estimate - dropped_rows);
    }
    if (over(dropped_rows, dropped_limit)) return std::nullopt;
    if (auto done = dropped.read(dropped_limit); !done) return fail(done.error());
    if (dropped.ids().size() >= dropped_limit) return std::nullopt;
    of_dropped = true;
  }
  const auto& ids = (of_dropped ? dropped : kept).ids();
  // Row ids are given in order and gaps come only from deleted rows; a store whose ids lie
  // far beyond its size gets no bitmap (at most 64 bits for each of its rows).
  const std::int64_t top = ids.empty() ? 0 : *std::ranges::max_element(ids);
  if (top < 0 || top / 64 > store_rows + 1024) return std::nullopt;
  KeptRowSet set;
  set.of_dropped = of_dropped;
  set.bits.assign(static_cast<std::size_t>(top / 64) + 1, 0);
  for (const auto id : ids) {
    if (id < 0) return std::nullopt;
    const auto at = static_cast<std::uint64_t>(id);
    set.bits[at / 64] |= std::uint64_t{1} << (at % 64);
  }
  return set;
}

struct TopRows {
  std::vector<ChunkSearchHit> kept;  // in rank order
  bool exhausted = false;            // the expression matched no more rows than were read
};

// The filters bound to ?4..?9 of kFtsTopKeptRows.
Status bind_filter(Statement& stmt, const RowFilter& filter) {
  Status status = stmt.bind(4, filter.agent_id);
  if (status) status = stmt.bind(5, filter.project_id);
  if (status) status = stmt.bind(6, std::int64_t{filter.by_visibility ? 1 : 0});
  for (std::size_t i = 0; status && i < kVisibilitySlots; ++i) {
    const int slot = 7 + static_cast<int>(i);
    status = i < filter.visibilities.size() ? stmt.bind(slot, filter.visibilities[i])
                                            : stmt.bind_null(slot);
  }
  return status;
}

// The best `rows` rows of `expression` by zorv_bm25 (ties by row id), joined, the filtered
// ones kept. With `inside`, the statement is kFtsTopKeptRows and the rows counted are those
// the filters keep.
Result<TopRows> read_top_rows(Statement& stmt, const std::string& expression,
                              const std::vector<std::uint8_t>& plan, std::int64_t rows,
                              const RowFilter& filter, bool inside) {
  if (auto bound = sql::bind_all(stmt, expression, plan_keeping(plan, rows), rows); !bound) {
    return fail(bound.error());
  }
  if (inside) {
    if (auto bound = bind_filter(stmt, filter); !bound) return fail(bound.error());
  }
  TopRows top;
  std::int64_t read = 0;
  for (;;) {
    auto more = stmt.step();
    if (!more) return fail(more.error());
    if (!*more) break;
    ++read;
    // A row of the full-text table without its chunk is one the join would drop.
    if (stmt.column_type(1) == ColumnType::Null) continue;
    sql::RowReader r(stmt);
    ChunkSearchHit hit;
    hit.agent_id = r.text(6);
    hit.project_id = r.text(7);
    hit.visibility = r.text(8);
    if (auto ok = r.status(); !ok) return fail(ok.error());
    if (!filter.keeps(hit.agent_id, hit.project_id, hit.visibility)) continue;
    hit.score = -r.real(0);
    hit.id = r.text(1);
    hit.parent_id = r.optional_text(2);
    hit.doc_path = r.text(3);
    hit.kind = r.text(4);
    hit.content = r.text(5);
    if (auto ok = r.status(); !ok) return fail(ok.error());
    top.kept.push_back(std::move(hit));
  }
  top.exhausted = read < rows;
  return top;
}

// The `k` best rows of the whole OR expression that pass the filter, in bm25 order with ties
// by row id: the rows and order of ranking every match by bm25(), joining and filtering all of
// them, without scoring every row that holds a common word.
//
// A phrase can add at most weight x (k1 + 1) to a row's score. Phrases are taken rarest first
// into the essential set; the rows holding none of them can score at most the sum of the other
// phrases' bounds. Once the k-th best kept row among those holding an essential phrase scores
// above that sum, no other row can reach the top k and the search is done; otherwise the next
// phrase joins the set (at the end, every phrase: the plain ranked query). Each attempt reads
// only the best rows of its set from the full-text table, with the filters checked inside the
// ranking, so each set is read once.
//
// The statistics come from the search's first read (`StatsProbe`); with `first_read_is_all`
// set, the reads are only planned, and whether the first of them reads all the phrases with
// the probe's statement is told there.
Result<std::vector<ChunkSearchHit>> planned_search(Connection& conn, const std::string& expression,
                                                   std::span<const std::string_view> phrases,
                                                   std::int64_t k, const RowFilter& filter,
                                                   bool filtered, GroupWalk& groups,
                                                   std::span<const std::int64_t> stats,
                                                   bool* first_read_is_all) {
  if (stats.size() != phrases.size() + 2 || stats[0] <= 0) {
    if (first_read_is_all != nullptr) {
      *first_read_is_all = false;
      return std::vector<ChunkSearchHit>{};
    }
    return fail(CoreError::sqlite("full-text statistics do not match the query", SQLITE_ERROR));
  }
  const std::int64_t total_rows = stats[0];
  RankPlan plan;
  plan.avgdl = static_cast<double>(stats[1]) / static_cast<double>(total_rows);
  std::vector<double> bound(phrases.size());
  for (std::size_t i = 0; i < phrases.size(); ++i) {
    const std::int64_t hits = stats[i + 2];
    const double idf = phrase_idf(total_rows, hits);
    plan.idf.push_back(idf);
    // A phrase no row holds adds nothing to any row.
    bound[i] = hits == 0 ? 0.0 : idf * (kBm25K1 + 1.0);
  }
  const auto full_plan = plan.blob();

  // Rarest (highest bound) first; equal bounds in query order.
  std::vector<std::size_t> order(phrases.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::stable_sort(order,
                           [&](std::size_t a, std::size_t b) { return bound[a] > bound[b]; });
  // rest[j]: the sum of the bounds of order[j..], with room for rounding.
  std::vector<double> rest(order.size() + 1, 0.0);
  for (std::size_t j = order.size(); j-- > 0;) rest[j] = rest[j + 1] + bound[order[j]];
  for (auto& r : rest) r *= 1.0 + 1e-9;
  // hits_of[j]: the rows holding the first j phrases of that order, counted with repeats.
  std::vector<std::int64_t> hits_of(order.size() + 1, 0);
  for (std::size_t j = 0; j < order.size(); ++j) hits_of[j + 1] = hits_of[j] + stats[order[j] + 2];

  // The smallest set, from `from` on, whose phrases rows hold at least `rows` times.
  const auto smallest_set = [&](std::size_t from, double rows) {
    std::size_t to = from;
    while (to < order.size() && static_cast<double>(hits_of[to]) < rows) ++to;
    return to;
  };
  // The rows a set needs to hold about twice k rows the filters keep, at the share they kept.
  const auto rows_for_kept = [&](std::size_t kept, double read) {
    return 2.0 * static_cast<double>(k) * read / std::max(static_cast<double>(kept), 0.5);
  };

  // A set whose phrases all rows together hold fewer than k times cannot fill the top k, so
  // the first attempt starts at the smallest set that might.
  std::size_t essential = smallest_set(1, static_cast<double>(k));
  // The rows of the whole expression are at least those of its commonest phrase, and reading
  // them once is what scoring every row costs. Unfiltered, a narrowed read that does not settle the
  // top k is work on top of that read, so all of them together may read at most a fifth as many
  // rows (counted with repeats, so never fewer than they read); past that, all the phrases are
  // taken at once. When every phrase is common, no narrowed set is small enough and the one
  // read is all there is.
  const std::int64_t matched_at_least = *std::max_element(stats.begin() + 2, stats.end());
  const double budget = 0.2 * static_cast<double>(matched_at_least);
  double spent = 0.0;
  // Whether the filters are checked inside the ranked read: whenever they keep some rows and
  // not others. Checked on the joined rows, a filter that keeps few rows would need the
  // ranking read again deeper and deeper, each time scoring every row of the set; inside,
  // only the rows it keeps are scored (the chunk lookup of a row costs far less than its
  // score) and one read gives the set's best kept rows however deep they lie.
  const bool inside = filtered;
  // Read with the filters inside, a set that falls short of k kept rows was read for nothing
  // and the next one is at least four times larger; a kept row is looked up before it is
  // scored, so such a read costs more for each row than the rows alone tell. A set of more
  // than a quarter of all the phrases' rows is not worth its read: all the phrases are taken
  // at once.
  const auto or_all = [&](std::size_t set) {
    return set < order.size() && 4 * hits_of[set] > hits_of[order.size()] ? order.size() : set;
  };
  if (inside) {
    // A set whose own phrases' bounds add up to less than the rest's can settle the top k only
    // through rows that hold the rest's phrases too, few when every phrase is rare and the
    // filters keep some of the rows: such a set is read for nothing, so the set starts larger.
    while (essential < order.size() && rest[0] - rest[essential] < rest[essential]) ++essential;
    essential = or_all(essential);
  }
  // A filter makes scoring every row cheaper: each matched row is looked up, and only the
  // kept ones are scored. A narrowed read that does not settle the top k still reads the
  // postings of every phrase, so next to that one read it costs far more than its rows tell
  // (measured: up to 1.5x scoring every row with half the rows kept, and up to 2.3x with
  // three in five kept, from queries of common words only). So all the phrases are read at
  // once, each matched row tested against a bitmap of the kept rows' ids, or of the dropped
  // rows' ids when those are fewer, read from the filter columns' index: never more of them,
  // both sides together, than four times the rows of all the phrases, counted with repeats (what
  // that read goes through: stepping over an index entry costs a small fraction of a matched row's
  // postings, lookup and score), and testing a row against them costs less than looking it up.
  // Groups holding more on both sides say nothing of the share and the sets are read as below. The
  // rest of the group walk is a few dozen seeks at most, worth it only for a query of some
  // thousand rows, counted over all its phrases: three phrases of a few hundred rows each cost a
  // lookup a row all the same (measured on one such query, 3,400 rows looked up cost twice what
  // reading 6,700 kept ids and testing those rows against them did).
  constexpr std::int64_t kRowsWorthTheWalk = 2048;
  std::optional<CachedStatement> in_set;
  std::optional<KeptRowsScope> scope;
  bool by_dropped = false;
  const bool by_kept_ids = inside && hits_of[order.size()] >= kRowsWorthTheWalk;
  if (first_read_is_all != nullptr) {
    *first_read_is_all =
        !by_kept_ids && (essential >= order.size() || rest[essential] == 0.0 ||
                         (!inside && static_cast<double>(hits_of[essential]) > budget));
    return std::vector<ChunkSearchHit>{};
  }
  auto stmt = conn.prepare_cached(kFtsTopRows);
  if (!stmt) return fail(stmt.error());
  std::optional<CachedStatement> kept_stmt;
  if (by_kept_ids) {
    if (auto walked = walk_groups(conn, filter, groups, true); !walked) {
      return fail(walked.error());
    }
  }
  if (by_kept_ids && groups.complete) {
    auto rows =
        kept_rows(conn, filter, groups, total_rows / 2 + 1, 4 * hits_of[order.size()], total_rows);
    if (!rows) return fail(rows.error());
    if (*rows) {
      auto prepared = conn.prepare_cached(kFtsTopRowsInSet);
      if (!prepared) return fail(prepared.error());
      in_set.emplace(std::move(*prepared));
      by_dropped = (*rows)->of_dropped;
      scope.emplace(conn, std::move(**rows));
    }
  }
  // Over the marked rows, one read of all the phrases. A filter told by the rows it drops
  // keeps most of the store, so narrowed reads settle the top k about as often as unfiltered
  // and get the same budget first (measured on a store where filters keep three rows in five
  // to three in four: the median went from 0.66x full scoring to 0.25x, the worst stayed
  // within the one read's). With most rows dropped, a narrowed read rarely holds k kept rows.
  const bool by_set = in_set.has_value();
  const double set_budget = by_dropped ? budget : 0.0;
  for (;;) {
    const bool all = essential >= order.size() || rest[essential] == 0.0 ||
                     (!inside && spent + static_cast<double>(hits_of[essential]) > budget) ||
                     (by_set && spent + static_cast<double>(hits_of[essential]) > set_budget);
    if (!all) spent += static_cast<double>(hits_of[essential]);
    std::string narrowed;
    std::vector<std::uint8_t> narrowed_plan;
    if (!all) {
      narrowed = "(";
      for (std::size_t j = 0; j < essential; ++j) {
        if (j > 0) narrowed += " OR ";
        narrowed += phrases[order[j]];
      }
      narrowed += ") AND (" + expression + ")";
      plan.skip = essential;
      narrowed_plan = plan.blob();
    }
    const std::string& text = all ? expression : narrowed;
    const auto& blob = all ? full_plan : narrowed_plan;

    TopRows top;
    if (!inside || by_set) {
      // Without filters, or over marked rows, only rows missing their chunk go uncounted:
      // read deeper for those. The first read asks for no more than it needs, since the
      // fewer rows a read keeps, the fewer it has to score in full.
      for (std::int64_t rows = k;; rows *= 4) {
        auto read = read_top_rows(by_set ? **in_set : **stmt, text, blob, rows, filter, false);
        if (!read) return fail(read.error());
        top = std::move(*read);
        if (static_cast<std::int64_t>(top.kept.size()) >= k || top.exhausted) break;
      }
    } else {
      if (!kept_stmt) {
        auto prepared = conn.prepare_cached(kFtsTopKeptRows);
        if (!prepared) return fail(prepared.error());
        kept_stmt.emplace(std::move(*prepared));
      }
      auto read = read_top_rows(**kept_stmt, text, blob, k, filter, true);
      if (!read) return fail(read.error());
      top = std::move(*read);
    }
    if (all) {
      if (static_cast<std::int64_t>(top.kept.size()) > k)
        top.kept.resize(static_cast<std::size_t>(k));
      return std::move(top.kept);
    }
    if (static_cast<std::int64_t>(top.kept.size()) >= k) {
      const double threshold = top.kept[static_cast<std::size_t>(k - 1)].score;
      if (rest[essential] < threshold) {
        top.kept.resize(static_cast<std::size_t>(k));
        return std::move(top.kept);
      }
      // The threshold can only rise as the set grows: every phrase whose remaining bounds
      // still reach it must be essential.
      std::size_t next = essential + 1;
      while (next < order.size() && rest[next] >= threshold) ++next;
      essential = next;
    } else if (inside) {
      // The set holds only these kept rows. The next one is at least four times as large, so
      // the sets read add up to little more than the last, and large enough for k kept rows
      // at the share kept so far.
      const auto had = static_cast<double>(std::max<std::int64_t>(hits_of[essential], 1));
      essential =
          smallest_set(essential + 1, std::max(4.0 * had, rows_for_kept(top.kept.size(), had)));
      essential = or_all(essential);
    } else {
      // Too few rows: take phrases until the set holds at least twice the rows it had.
      const std::int64_t had = std::max<std::int64_t>(hits_of[essential], 1);
      essential = smallest_set(essential + 1, static_cast<double>(2 * had));
    }
  }
}

Result<std::vector<ChunkSearchHit>> search_top_k(Connection& conn, const std::string& expression,
                                                 std::int64_t k, const RowFilter& filter) {
  if (auto ready = ensure_rank_functions(conn); !ready) return fail(ready.error());
  const auto phrases = split_phrases(expression);
  if (phrases.empty()) return std::vector<ChunkSearchHit>{};
  // What the filters keep, told by the store's groups of rows before any full-text read: a
  // filter that keeps no row finds nothing, one that keeps every row is no filter.
  bool filtered = filter.active();
  GroupWalk groups;
  if (filtered) {
    if (auto walked = walk_groups(conn, filter, groups, false); !walked) {
      return fail(walked.error());
    }
    if (groups.share == KeptShare::None) return std::vector<ChunkSearchHit>{};
    filtered = groups.share == KeptShare::Some;
  }

  // The first read: all the phrases, with the filters inside when there are any, reading the
  // statistics at its first row and going on only when the plan's first read is this one.
  // Only planned there, so no statement runs inside the read.
  StatsProbeScope probe(conn, [&](std::span<const std::int64_t> stats) {
    bool all = false;
    (void)planned_search(conn, expression, phrases, k, filter, filtered, groups, stats, &all);
    return all;
  });
  Result<TopRows> read = [&]() -> Result<TopRows> {
    auto first = conn.prepare_cached(filtered ? kFtsTopKeptRows : kFtsTopRows);
    if (!first) return fail(first.error());
    return read_top_rows(**first, expression, self_weighing_plan(), k, filter, filtered);
  }();
  if (read) {
    // No row matches at all.
    if (!probe->read) return std::vector<ChunkSearchHit>{};
    // Unfiltered, rows missing their chunk go uncounted: the planned reads go deeper.
    if (filtered || static_cast<std::int64_t>(read->kept.size()) >= k || read->exhausted) {
      if (static_cast<std::int64_t>(read->kept.size()) > k)
        read->kept.resize(static_cast<std::size_t>(k));
      return std::move(read->kept);
    }
  } else if (!probe->stopped) {
    return fail(read.error());
  }
  const std::vector<std::int64_t> stats = std::move(probe->stats);
  return planned_search(conn, expression, phrases, k, filter, filtered, groups, stats, nullptr);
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
    auto stmt = conn.prepare_cached(kGetChunk);
    if (!stmt) return fail(stmt.error());
    std::vector<MemoryChunk> chunks;
    for (const auto& id : ids) {
      if (auto bound = sql::bind_all(**stmt, id); !bound) return fail(bound.error());
      auto chunk = sql::first<MemoryChunk>(**stmt, [](sql::RowReader& r) {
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

Result<std::unordered_map<std::string, std::string>> committed_memory_contents(
    const SqliteStore& store, const std::vector<std::string>& ids) {
  std::unordered_map<std::string, std::string> found;
  if (ids.empty()) return found;
  auto chunks = get_chunk(store, ids);
  if (!chunks) return fail(chunks.error());
  for (auto& chunk : *chunks) {
    if (chunk.doc_path.starts_with("memory://")) found.emplace(chunk.id, std::move(chunk.content));
  }
  return found;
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
  const std::int64_t k = clamp_results(limit);
  std::vector<std::string> allowed;
  if (visibilities) {
    if (visibilities->empty()) return std::vector<ChunkSearchHit>{};
    // The schema knows three visibilities; a longer list says nothing more.
    for (std::size_t i = 0; i < kVisibilitySlots && i < visibilities->size(); ++i) {
      allowed.push_back((*visibilities)[i]);
    }
  }
  const RowFilter filter{agent_id, project_id, allowed, visibilities.has_value()};
  return run_read_query(store, [&](Connection& conn) -> Result<std::vector<ChunkSearchHit>> {
    // One snapshot for all of the search's statements: the statistics the scores are made
    // from, the kept rows and the ranked rows.
    return run_in_read_transaction(
        conn, [&] { return search_top_k(conn, expression.text(), k, filter); });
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
    auto stmt = conn.prepare_cached(kVectorSearch);
    if (!stmt) return fail(stmt.error());
    if (auto bound = sql::bind_all(**stmt, blob, clamped, agent_id, project_id); !bound) {
      return fail(bound.error());
    }
    return sql::collect<ChunkSearchHit>(**stmt, [](sql::RowReader& r) {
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
