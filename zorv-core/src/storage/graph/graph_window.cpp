#include "storage/graph/graph_window.hpp"

#include <sqlite3.h>

#include <boost/unordered/unordered_flat_set.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/anonymous_pages.hpp"
#include "storage/graph/graph_as_of_sql.hpp"
#include "storage/raw_connection.hpp"
#include "storage/sql_rows.hpp"
#include "storage/writer_queue.hpp"
#include "util/text.hpp"

namespace zorv::storage {

namespace {

// Ids travel as a JSON array of hex strings: any bytes an id holds come back unchanged.
#define ZORV_GRAPH_IDS(n) "(SELECT CAST(unhex(value) AS TEXT) AS v FROM json_each(?" n "))"

constexpr std::string_view kSupersedingEdges =
    "SELECT id, src_id FROM graph_edges WHERE rel_type = 'SUPERSEDED_BY' AND " ZORV_GRAPH_AS_OF;
// One pass over the nodes for both things only a pass finds: the nodes a payload marks
// superseded, and the seeds (a label or id holding a query word, or a label holding the
// branch), by the terms of the read in hand, set on the connection for it.
constexpr std::string_view kMarkedNodes =
    "SELECT id, zorv_ascii_upper_contains(payload_json, '\"SUPERSEDED\"') AS superseded, "
    "zorv_graph_seed(label, id) AS seed FROM graph_nodes WHERE " ZORV_GRAPH_AS_OF
    " AND (superseded OR seed)";
constexpr std::string_view kNodeIdsPresent =
    "SELECT id FROM graph_nodes WHERE id IN " ZORV_GRAPH_IDS("3") " AND " ZORV_GRAPH_AS_OF;
constexpr std::string_view kEdgeIdsPresent =
    "SELECT id FROM graph_edges WHERE id IN " ZORV_GRAPH_IDS("3") " AND " ZORV_GRAPH_AS_OF;
constexpr std::string_view kEdgeEndsTouching =
    "SELECT src_id, dst_id FROM graph_edges WHERE (src_id IN " ZORV_GRAPH_IDS(
        "3") " OR dst_id IN " ZORV_GRAPH_IDS("3") ") AND " ZORV_GRAPH_AS_OF;
constexpr std::string_view kEdgesTouching =
    "SELECT id, src_id, dst_id, rel_type, weight, feedback_score FROM graph_edges "
    "WHERE (src_id IN " ZORV_GRAPH_IDS("3") " OR dst_id IN " ZORV_GRAPH_IDS(
        "3") ") AND " ZORV_GRAPH_AS_OF ZORV_GRAPH_ORDER;
constexpr std::string_view kRankingNodes =
    "SELECT id, kind, label FROM graph_nodes WHERE id IN " ZORV_GRAPH_IDS(
        "3") " AND " ZORV_GRAPH_AS_OF ZORV_GRAPH_ORDER;
constexpr std::string_view kPayloadNodes =
    "SELECT id, kind, label, payload_json FROM graph_nodes WHERE id IN " ZORV_GRAPH_IDS(
        "3") " AND " ZORV_GRAPH_AS_OF ZORV_GRAPH_ORDER;

// The same rows for a list of ids that is a good part of the table: one pass over it, the
// rows of other ids left out as they come, costs less than a probe per id.
constexpr std::string_view kNodeIdsAll = "SELECT id FROM graph_nodes WHERE " ZORV_GRAPH_AS_OF;
constexpr std::string_view kEdgeIdsAll = "SELECT id FROM graph_edges WHERE " ZORV_GRAPH_AS_OF;
constexpr std::string_view kEdgeEndsAll =
    "SELECT src_id, dst_id FROM graph_edges WHERE " ZORV_GRAPH_AS_OF;
constexpr std::string_view kEdgesAll =
    "SELECT id, src_id, dst_id, rel_type, weight, feedback_score FROM graph_edges "
    "WHERE " ZORV_GRAPH_AS_OF ZORV_GRAPH_ORDER;
constexpr std::string_view kRankingNodesAll =
    "SELECT id, kind, label FROM graph_nodes WHERE " ZORV_GRAPH_AS_OF ZORV_GRAPH_ORDER;
constexpr std::string_view kPayloadNodesAll =
    "SELECT id, kind, label, payload_json FROM graph_nodes WHERE " ZORV_GRAPH_AS_OF
        ZORV_GRAPH_ORDER;
// A reader's copy of the nodes: every row that can ever be visible, in the order of a full
// read, with its times as numbers and its payload's mark.
constexpr std::string_view kNodeTable =
    "SELECT id, kind, label, julianday(valid_from), valid_to IS NULL, julianday(valid_to), "
    "julianday(recorded_at), zorv_ascii_upper_contains(payload_json, '\"SUPERSEDED\"') "
    "FROM graph_nodes WHERE julianday(valid_from) IS NOT NULL "
    "AND julianday(recorded_at) IS NOT NULL" ZORV_GRAPH_ORDER;
// The times of a read as the visibility test compares them (NULL when not a time).
constexpr std::string_view kReadTimes = "SELECT julianday(?1), julianday(?2)";
constexpr std::string_view kDataVersion = "PRAGMA data_version";
constexpr std::string_view kJournalMode = "PRAGMA main.journal_mode";
// The node rows up to a bound, counted without reading them.
constexpr std::string_view kNodeRowsUpTo =
    "SELECT count(*) FROM (SELECT 1 FROM graph_nodes LIMIT ?1)";
// The end of the rowid tree, read without a pass: at least the table's row count.
constexpr std::string_view kNodeSpan = "SELECT coalesce(max(rowid), 0) FROM graph_nodes";
constexpr std::string_view kEdgeSpan = "SELECT coalesce(max(rowid), 0) FROM graph_edges";

#undef ZORV_GRAPH_AS_OF
#undef ZORV_GRAPH_ORDER
#undef ZORV_GRAPH_IDS

using IdSet = std::unordered_set<std::string>;
// Views of ids held elsewhere (a kept table's rows, or `IdStore`), found without a node per id:
// a walk that reaches a whole store tests and inserts every node's id several times.
using IdViews = boost::unordered_flat_set<std::string_view, std::hash<std::string_view>>;

// Ids read in SQL, kept where a view of them stays valid for the whole read.
class IdStore {
 public:
  std::string_view keep(std::string id) { return held_.emplace_back(std::move(id)); }

 private:
  std::deque<std::string> held_;
};

// The nodes as a read-only connection last read them, kept on the connection and read again
// only once the store has changed. Seeds are found by matching every label, so each call
// would otherwise pass over the whole table, and a query whose words are in every label
// would read and order it twice; kept, a call tests each row's times as numbers instead.
// A table of more rows than `set_graph_table_rows` allows is not kept: its reads run in SQL.
std::atomic<std::size_t> max_table_rows{kGraphTableRows};
constexpr const char* kNodeTableKey = "zorv.graph_node_table";

// A kept table is read again after every commit while readers are busy, and dropped when the
// program idles; its rows and texts live in memory mapped for the table alone, so a dropped
// table goes back to the system whole instead of leaving a store's worth of small blocks free
// among the heap's live ones.
template <class T>
struct MappedAllocator {
  using value_type = T;
  MappedAllocator() = default;
  template <class U>
  explicit MappedAllocator(const MappedAllocator<U>& /*other*/) {}
  T* allocate(std::size_t n) {
    void* pages = platform::map_anonymous_pages(n * sizeof(T));
    if (pages == nullptr) throw std::bad_alloc();
    return static_cast<T*>(pages);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    platform::unmap_anonymous_pages(p, n * sizeof(T));
  }
  bool operator==(const MappedAllocator& /*other*/) const { return true; }
};

// The texts of a kept table, one after another in mapped blocks.
class MappedText {
 public:
  MappedText() = default;
  MappedText(MappedText&& other) noexcept { *this = std::move(other); }
  MappedText& operator=(MappedText&& other) noexcept {
    if (this != &other) {
      release();
      blocks_ = std::move(other.blocks_);
      free_ = std::exchange(other.free_, nullptr);
      left_ = std::exchange(other.left_, 0);
    }
    return *this;
  }
  MappedText(const MappedText&) = delete;
  MappedText& operator=(const MappedText&) = delete;
  ~MappedText() { release(); }

  std::string_view keep(std::string_view text) {
    if (text.empty()) return {};
    if (text.size() > left_) {
      const std::size_t bytes = std::max(kBlockBytes, text.size());
      auto* block = static_cast<char*>(platform::map_anonymous_pages(bytes));
      if (block == nullptr) throw std::bad_alloc();
      blocks_.emplace_back(block, bytes);
      free_ = block;
      left_ = bytes;
    }
    char* at = free_;
    std::copy(text.begin(), text.end(), at);
    free_ += text.size();
    left_ -= text.size();
    return {at, text.size()};
  }

 private:
  static constexpr std::size_t kBlockBytes = 1024 * 1024;
  void release() noexcept {
    for (const auto& [block, bytes] : blocks_) platform::unmap_anonymous_pages(block, bytes);
    blocks_.clear();
    free_ = nullptr;
    left_ = 0;
  }
  std::vector<std::pair<char*, std::size_t>> blocks_;
  char* free_ = nullptr;
  std::size_t left_ = 0;
};

// A row's times and mark; its texts are the table's `text` at the same position.
struct TableNode {
  double valid_from = 0;
  std::optional<double> valid_to;  // absent when valid_to is not a time
  double recorded = 0;
  bool open_ended = false;  // valid_to IS NULL
  bool marked = false;      // the payload says "SUPERSEDED"
};

struct NodeTable {
  bool loaded = false;  // `version` is the data version the rows were read at
  std::int64_t version = 0;
  std::size_t limit = 0;  // the most rows it could keep when read
  bool kept = false;      // the rows are the table (not too many, no id twice)
  MappedText chars;
  std::vector<TableNode, MappedAllocator<TableNode>> rows;
  // Each row's id, kind and label, views of `chars`: a call's window hands them to ranking
  // by position.
  std::vector<NodeText, MappedAllocator<NodeText>> text;
  // (id, row) by id: a store's worth of nodes is held by every reader, so kept compact.
  using ById = std::pair<std::string_view, std::uint32_t>;
  std::vector<ById, MappedAllocator<ById>> by_id;

  static constexpr std::uint32_t kNone = UINT32_MAX;
  // The row of `id`, kNone when the table holds none.
  [[nodiscard]] std::uint32_t find(std::string_view id) const {
    const auto at = std::ranges::lower_bound(by_id, id, {}, &decltype(by_id)::value_type::first);
    return at != by_id.end() && at->first == id ? at->second : kNone;
  }
};

// The nodes one window read in SQL (no kept table to point into), their texts one after another
// in blocks that never move, so the views stay put as more are added.
class ReadNodes {
 public:
  std::vector<NodeText> text;

  void add(std::string_view id, std::string_view kind, std::string_view label) {
    text.push_back({keep(id), keep(kind), keep(label)});
  }

 private:
  std::string_view keep(std::string_view s) {
    if (s.empty()) return {};
    if (s.size() > left_) {
      // Doubling from a small first block: most windows are a few nodes, some a whole store.
      block_bytes_ = std::min(block_bytes_ * 2, kMaxBlockBytes);
      const std::size_t bytes = std::max(block_bytes_, s.size());
      free_ = blocks_.emplace_back(std::make_unique_for_overwrite<char[]>(bytes)).get();
      left_ = bytes;
    }
    char* at = free_;
    std::ranges::copy(s, at);
    free_ += s.size();
    left_ -= s.size();
    return {at, s.size()};
  }

  static constexpr std::size_t kMaxBlockBytes = 1024 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t block_bytes_ = 2048;
  char* free_ = nullptr;
  std::size_t left_ = 0;
};

// One database file's nodes, shared by every read-only connection of this process to it: a
// table per connection would hold a store's worth of nodes once per reader, and a burst of
// clients opens many readers, each keeping its copy for as long as it stays open. The table is
// taken by a read only at the very state of the write-ahead log it was read at, which names
// the file's content exactly; a read at another state reads the nodes again, or, while another
// connection is reading them, runs its reads in SQL.
//
// A log no commit has written to since it was made names no state, but needs none: the file
// is then as the log was made, and the log stays (so unwritten means the same content) as long
// as one connection that read it is open, which every connection holding the shared table is.
struct Snapshot {
  sqlite3_snapshot* at = nullptr;
  bool unwritten = false;  // the log has no commit yet
  Snapshot() = default;
  explicit Snapshot(sqlite3_snapshot* s) : at(s) {}
  static Snapshot of_unwritten_log() {
    Snapshot s;
    s.unwritten = true;
    return s;
  }
  Snapshot(Snapshot&& o) noexcept
      : at(std::exchange(o.at, nullptr)), unwritten(std::exchange(o.unwritten, false)) {}
  Snapshot& operator=(Snapshot&& o) noexcept {
    if (this != &o) {
      if (at != nullptr) sqlite3_snapshot_free(at);
      at = std::exchange(o.at, nullptr);
      unwritten = std::exchange(o.unwritten, false);
    }
    return *this;
  }
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  ~Snapshot() {
    if (at != nullptr) sqlite3_snapshot_free(at);
  }
  [[nodiscard]] bool named() const { return at != nullptr || unwritten; }
  [[nodiscard]] bool same(const Snapshot& o) const {
    if (unwritten || o.unwritten) return unwritten && o.unwritten;
    return at != nullptr && o.at != nullptr && sqlite3_snapshot_cmp(at, o.at) == 0;
  }
};

struct SharedNodeTable {
  std::mutex mu;
  std::condition_variable loaded;          // `loading` went false
  Snapshot at;                             // the state `table` was read at
  std::shared_ptr<const NodeTable> table;  // absent: none read yet
  bool loading = false;                    // a connection is reading them now
  Snapshot loading_at;                     // the state it reads them at
};

// How long a read waits for another connection reading the nodes at its own state, before it
// matches in SQL itself. Reading them takes about as long as matching in SQL, which holds a
// store's worth of rows per read: a burst of readers after a commit holds them once.
constexpr auto kTableWait = std::chrono::seconds(2);

// The shared table of each file, held by its connections (the registry only finds it), so
// it goes with the last connection to the file.
constexpr const char* kSharedTableKey = "zorv.graph_shared_node_table";
std::mutex shared_tables_mu;
std::unordered_map<std::string, std::weak_ptr<SharedNodeTable>> shared_tables;

std::shared_ptr<SharedNodeTable> shared_table_of(sqlite3* db) {
  if (auto* held = static_cast<std::shared_ptr<SharedNodeTable>*>(
          sqlite3_get_clientdata(db, kSharedTableKey))) {
    return *held;
  }
  const char* file = sqlite3_db_filename(db, "main");
  // A temporary or in-memory database has no file another connection could share.
  if (file == nullptr || *file == '\0') return nullptr;
  std::shared_ptr<SharedNodeTable> slot;
  {
    std::lock_guard lock(shared_tables_mu);
    std::erase_if(shared_tables, [](const auto& kv) { return kv.second.expired(); });
    auto& weak = shared_tables[file];
    slot = weak.lock();
    if (!slot) {
      slot = std::make_shared<SharedNodeTable>();
      weak = slot;
    }
  }
  auto* held = new std::shared_ptr<SharedNodeTable>(slot);
  if (sqlite3_set_clientdata(db, kSharedTableKey, held, [](void* p) {
        delete static_cast<std::shared_ptr<SharedNodeTable>*>(p);
      }) != SQLITE_OK) {
    // SQLite has run the destructor already.
    return nullptr;
  }
  return slot;
}

// The read's times as julianday() gives them: absent when not a time.
struct ReadTimes {
  std::optional<double> valid;
  std::optional<double> known;
};

// The visibility of the SQL reads, where a comparison with a missing time leaves a row out.
bool visible(const TableNode& n, const ReadTimes& t) {
  if (!t.valid || !t.known) return false;
  if (!(n.valid_from <= *t.valid)) return false;
  if (!n.open_ended && !(n.valid_to && *n.valid_to > *t.valid)) return false;
  return n.recorded <= *t.known;
}

// The matching in SQL is the matching of the C++ code: one function, no second folding rule.
template <bool (*Contains)(std::string_view, std::string_view) noexcept>
void contains_function(sqlite3_context* ctx, int /*argc*/, sqlite3_value** args) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
  const int text_len = sqlite3_value_bytes(args[0]);
  const auto* needle = reinterpret_cast<const char*>(sqlite3_value_text(args[1]));
  const int needle_len = sqlite3_value_bytes(args[1]);
  if (text == nullptr || needle == nullptr) {
    sqlite3_result_null(ctx);
    return;
  }
  const bool found = Contains(std::string_view(text, static_cast<std::size_t>(text_len)),
                              std::string_view(needle, static_cast<std::size_t>(needle_len)));
  sqlite3_result_int(ctx, found ? 1 : 0);
}

constexpr const char* kMatchFunctionsKey = "zorv.graph_match_functions";
constexpr const char* kSeedTermsKey = "zorv.graph_seed_terms";

struct SeedTerms {
  const std::vector<std::string>* words = nullptr;
  const std::optional<std::string>* branch = nullptr;
};

std::string_view text_arg(sqlite3_value* v) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(v));
  if (text == nullptr) return {};
  return {text, static_cast<std::size_t>(sqlite3_value_bytes(v))};
}

bool is_seed(std::string_view label, std::string_view id, const SeedTerms& terms) {
  if (terms.words && std::ranges::any_of(*terms.words, [&](const std::string& w) {
        return util::ascii_lower_contains(label, w) || util::ascii_lower_contains(id, w);
      })) {
    return true;
  }
  return terms.branch && terms.branch->has_value() &&
         util::ascii_lower_contains(label, **terms.branch);
}

void seed_function(sqlite3_context* ctx, int /*argc*/, sqlite3_value** args) {
  const auto* terms = static_cast<const SeedTerms*>(sqlite3_user_data(ctx));
  sqlite3_result_int(ctx, is_seed(text_arg(args[0]), text_arg(args[1]), *terms) ? 1 : 0);
}

Status ensure_match_functions(Connection& conn) {
  sqlite3* db = RawConnection::handle(conn);
  if (sqlite3_get_clientdata(db, kMatchFunctionsKey) != nullptr) return {};
  constexpr int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  int rc = sqlite3_create_function_v2(db, "zorv_ascii_lower_contains", 2, flags, nullptr,
                                      &contains_function<util::ascii_lower_contains>, nullptr,
                                      nullptr, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_create_function_v2(db, "zorv_ascii_upper_contains", 2, flags, nullptr,
                                    &contains_function<util::ascii_upper_contains>, nullptr,
                                    nullptr, nullptr);
  }
  // The terms live as long as the connection; each seed read fills them for its run.
  auto* terms = new SeedTerms;
  if (sqlite3_set_clientdata(db, kSeedTermsKey, terms,
                             [](void* p) { delete static_cast<SeedTerms*>(p); }) != SQLITE_OK) {
    // SQLite has run the destructor on the terms already.
    return fail(CoreError::sqlite("graph match functions not registered", SQLITE_NOMEM));
  }
  if (rc == SQLITE_OK) {
    rc = sqlite3_create_function_v2(db, "zorv_graph_seed", 2, SQLITE_UTF8, terms, &seed_function,
                                    nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) return fail(CoreError::sqlite("graph match functions not registered", rc));
  static int marker = 0;
  sqlite3_set_clientdata(db, kMatchFunctionsKey, &marker, nullptr);
  return {};
}

template <class Ids>
std::string hex_json(const Ids& ids) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "[";
  for (const auto& id : ids) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (const unsigned char ch : std::string_view(id)) {
      out += kDigits[ch >> 4];
      out += kDigits[ch & 0xF];
    }
    out += '"';
  }
  out += ']';
  return out;
}

// One store read at one moment: a transaction held over every statement of the walk.
class StoreRead {
 public:
  StoreRead(Connection& conn, const std::string& valid_at, const std::string& known_at)
      : conn_(conn), valid_at_(valid_at), known_at_(known_at) {}
  StoreRead(const StoreRead&) = delete;
  StoreRead& operator=(const StoreRead&) = delete;
  ~StoreRead() {
    if (!conn_.autocommit()) (void)conn_.exec("ROLLBACK");
  }

  Status begin() {
    if (auto ok = ensure_match_functions(conn_); !ok) return ok;
    if (auto ok = conn_.exec("BEGIN"); !ok) return ok;
    return use_table();
  }

  // Runs `sql_text` bound to the times and `extra`, handing each row to `row`.
  template <class... Extra>
  Status each(std::string_view sql_text, const std::function<void(sql::RowReader&)>& row,
              const Extra&... extra) {
    auto stmt = conn_.prepare_cached(sql_text);
    if (!stmt) return fail(stmt.error());
    if (auto bound = sql::bind_all(**stmt, valid_at_, known_at_, extra...); !bound) return bound;
    for (;;) {
      auto more = (*stmt)->step();
      if (!more) return fail(more.error());
      if (!*more) return {};
      sql::RowReader reader(**stmt);
      row(reader);
      if (auto ok = reader.status(); !ok) return ok;
    }
  }

  // The store's superseded-marked nodes and its seeds.
  Status marked(const std::vector<std::string>& words, const std::optional<std::string>& branch,
                std::vector<std::string>& superseded, std::vector<std::string_view>& seeds,
                IdStore& held) {
    auto* terms = static_cast<SeedTerms*>(
        sqlite3_get_clientdata(RawConnection::handle(conn_), kSeedTermsKey));
    terms->words = &words;
    terms->branch = &branch;
    struct Clear {
      SeedTerms* terms;
      ~Clear() { *terms = {}; }
    } clear{terms};
    if (table_) {
      for (std::size_t i = 0; i < table_->rows.size(); ++i) {
        if (!visible(table_->rows[i], times_)) continue;
        const auto& t = table_->text[i];
        if (table_->rows[i].marked) superseded.emplace_back(t.id);
        if (is_seed(t.label, t.id, *terms)) seeds.emplace_back(t.id);
      }
      return {};
    }
    return each(kMarkedNodes, [&](sql::RowReader& r) {
      auto id = r.text(0);
      const bool marked = r.boolean(1);
      const bool seed = r.boolean(2);
      if (marked) superseded.push_back(id);
      if (seed) seeds.push_back(held.keep(std::move(id)));
    });
  }

  enum class Table : std::uint8_t { Nodes, Edges };

  // Whether one pass over the table costs less than `probes` index look-ups.
  Result<bool> scans(Table table, std::size_t probes) {
    auto& span = table == Table::Nodes ? node_span_ : edge_span_;
    if (!span) {
      auto stmt = conn_.prepare_cached(table == Table::Nodes ? kNodeSpan : kEdgeSpan);
      if (!stmt) return fail(stmt.error());
      (void)(*stmt)->reset();
      auto row = sql::single<std::int64_t>(**stmt, [](sql::RowReader& r) { return r.int64(0); });
      if (!row) return fail(row.error());
      span = *row;
    }
    return static_cast<std::int64_t>(probes) * 4 >= *span;
  }

  // The probe for a list of ids, or the pass over the table when that is cheaper; `row`
  // leaves out the rows of other ids either way.
  template <class Ids>
  Status each_of(Table table, const Ids& ids, std::string_view probe, std::string_view pass,
                 const std::function<void(sql::RowReader&)>& row, std::size_t probes_per_id = 1) {
    auto scan = scans(table, ids.size() * probes_per_id);
    if (!scan) return fail(scan.error());
    if (*scan) return each(pass, row);
    return each(probe, row, hex_json(ids));
  }

  // Visits each of the ids (given once each) that is a node visible at the read's times.
  Status live_among(const std::vector<std::string>& ids,
                    const std::function<void(const std::string&)>& visit) {
    if (ids.empty()) return {};
    if (table_) {
      for (const auto& id : ids) {
        const auto row = table_->find(id);
        if (row != NodeTable::kNone && visible(table_->rows[row], times_)) visit(id);
      }
      return {};
    }
    const IdSet asked(ids.begin(), ids.end());
    return each_of(Table::Nodes, ids, kNodeIdsPresent, kNodeIdsAll, [&](sql::RowReader& r) {
      const auto id = r.text(0);
      if (asked.contains(id)) visit(id);
    });
  }

  // The visible nodes with the ids (id, kind and label), in the order of a full read: positions
  // in the kept table, held for the part's life, or the rows read in SQL.
  Result<WindowNodes::Part> ranking_nodes(const IdViews& ids) {
    WindowNodes::Part part;
    if (!table_) {
      auto read = std::make_shared<ReadNodes>();
      // At most one row an id: growing the list would hold it twice while it moves.
      read->text.reserve(ids.size());
      auto ok = each_of(Table::Nodes, ids, kRankingNodes, kRankingNodesAll, [&](sql::RowReader& r) {
        auto id = r.text(0);
        if (!ids.contains(id)) return;
        read->add(id, r.text(1), r.text(2));
      });
      if (!ok) return fail(ok.error());
      part.rows.resize(read->text.size());
      std::iota(part.rows.begin(), part.rows.end(), std::uint32_t{0});
      part.text = read->text.data();
      part.owner = std::move(read);
      return part;
    }
    part.owner = held_;
    part.text = table_->text.data();
    const auto& rows = table_->rows;
    if (ids.size() * 8 < rows.size()) {
      // A few ids: found by id, put in the table's order.
      for (const auto& id : ids) {
        const auto row = table_->find(id);
        if (row != NodeTable::kNone && visible(rows[row], times_)) part.rows.push_back(row);
      }
      std::ranges::sort(part.rows);
      return part;
    }
    for (std::uint32_t i = 0; i < rows.size(); ++i) {
      if (visible(rows[i], times_) && ids.contains(table_->text[i].id)) part.rows.push_back(i);
    }
    return part;
  }

  template <class... Extra>
  Result<std::vector<std::string>> ids(std::string_view sql_text, const Extra&... extra) {
    std::vector<std::string> out;
    auto ok = each(
        sql_text, [&](sql::RowReader& r) { out.push_back(r.text(0)); }, extra...);
    if (!ok) return fail(ok.error());
    return out;
  }

 private:
  // Takes the kept nodes when they can serve this read: the file's shared table when it was
  // read at this read's state, else read again (while another connection reads them: waited
  // for when at this read's state, else left to SQL; and left to SQL when too large).
  Status use_table() {
    sqlite3* db = RawConnection::handle(conn_);
    // A connection that never writes sees every commit as a new data version; one that writes
    // does not see its own.
    if (sqlite3_db_readonly(db, "main") != 1) return {};
    auto version = scalar<std::int64_t>(kDataVersion, [](sql::RowReader& r) { return r.int64(0); });
    if (!version) return fail(version.error());
    const auto limit = max_table_rows.load(std::memory_order_relaxed);
    // The read transaction is open (the pragma read the file): its state can be named.
    auto slot = shared_table_of(db);
    Snapshot now;
    if (slot) {
      auto state = read_state(db);
      if (!state) return fail(state.error());
      now = std::move(*state);
    }
    if (slot && now.named()) {
      // The state once more, named for the reads that wait while this one reads the nodes.
      auto again = read_state(db);
      if (!again) return fail(again.error());
      {
        std::unique_lock lock(slot->mu);
        if (slot->loading && slot->loading_at.same(now)) {
          (void)slot->loaded.wait_for(lock, kTableWait, [&] { return !slot->loading; });
        }
        if (slot->table && slot->table->limit == limit && slot->at.same(now)) {
          held_ = slot->table;
        } else if (slot->loading) {
          return {};
        } else {
          slot->loading = true;
          slot->loading_at = std::move(*again);
        }
      }
      if (!held_) {
        auto table = std::make_shared<NodeTable>();
        auto ok = load(*table, limit);
        std::lock_guard lock(slot->mu);
        slot->loading = false;
        slot->loading_at = Snapshot{};
        slot->loaded.notify_all();
        if (!ok) return ok;
        table->version = *version;
        table->loaded = true;
        slot->table = table;
        slot->at = std::move(now);
        held_ = std::move(table);
      }
      // This connection's own table, if an earlier read kept one, is not needed any more.
      if (sqlite3_get_clientdata(db, kNodeTableKey) != nullptr) {
        (void)sqlite3_set_clientdata(db, kNodeTableKey, nullptr, nullptr);
      }
      if (!held_->kept) return {};
      return use_times(*held_);
    }
    // No state to name (a file out of WAL mode): the connection keeps its own table, read
    // again once the data version moves. Read again, it is a new table: a window of an earlier
    // read may still hold positions in the old one.
    using Own = std::shared_ptr<const NodeTable>;
    auto* own = static_cast<Own*>(sqlite3_get_clientdata(db, kNodeTableKey));
    if (own == nullptr) {
      own = new Own;
      if (sqlite3_set_clientdata(db, kNodeTableKey, own,
                                 [](void* p) { delete static_cast<Own*>(p); }) != SQLITE_OK) {
        // SQLite has run the destructor already.
        return {};
      }
    }
    if (!*own || (*own)->version != *version || (*own)->limit != limit) {
      // Let go first: unless a window holds it, the old table is freed before the new is read.
      own->reset();
      auto table = std::make_shared<NodeTable>();
      if (auto ok = load(*table, limit); !ok) return ok;
      table->version = *version;
      table->loaded = true;
      *own = std::move(table);
    }
    held_ = *own;
    if (!held_->kept) return {};
    return use_times(*held_);
  }

  // The write-ahead log state of the open read transaction; not named out of WAL mode.
  Result<Snapshot> read_state(sqlite3* db) {
    sqlite3_snapshot* raw = nullptr;
    const int rc = sqlite3_snapshot_get(db, "main", &raw);
    if (rc == SQLITE_OK) return Snapshot(raw);
    if (rc != SQLITE_ERROR) return Snapshot{};
    // In a read transaction of a reader, the one refusal in WAL mode: a log no commit has
    // written to since it was made.
    auto mode = scalar<std::string>(kJournalMode, [](sql::RowReader& r) { return r.text(0); });
    if (!mode) return fail(mode.error());
    return util::ascii_iequals(*mode, "wal") ? Snapshot::of_unwritten_log() : Snapshot{};
  }

  Status use_times(const NodeTable& table) {
    auto times = scalar<ReadTimes>(
        kReadTimes,
        [](sql::RowReader& r) {
          return ReadTimes{r.optional_real(0), r.optional_real(1)};
        },
        valid_at_, known_at_);
    if (!times) return fail(times.error());
    times_ = *times;
    table_ = &table;
    return {};
  }

  Status load(NodeTable& table, std::size_t limit) {
    table.loaded = false;
    table.limit = limit;
    table.kept = false;
    table.by_id = {};
    table.rows = {};
    table.text = {};
    table.chars = {};
    // A table of more rows than kept is found so by counting, without reading them: a large
    // store's table changes with every commit, and each read would otherwise build a limit's
    // worth of rows only to drop them.
    auto rows_at_most = scalar<std::int64_t>(
        kNodeRowsUpTo, [](sql::RowReader& r) { return r.int64(0); },
        static_cast<std::int64_t>(limit) + 1);
    if (!rows_at_most) return fail(rows_at_most.error());
    if (*rows_at_most > static_cast<std::int64_t>(limit)) return {};
    decltype(table.rows) rows;
    decltype(table.text) text;
    rows.reserve(static_cast<std::size_t>(*rows_at_most));
    text.reserve(static_cast<std::size_t>(*rows_at_most));
    MappedText chars;
    auto stmt = conn_.prepare_cached(kNodeTable);
    if (!stmt) return fail(stmt.error());
    (void)(*stmt)->reset();
    bool too_many = false;
    for (;;) {
      auto more = (*stmt)->step();
      if (!more) return fail(more.error());
      if (!*more) break;
      if (rows.size() >= limit) {
        too_many = true;
        break;
      }
      sql::RowReader r(**stmt);
      NodeText t;
      t.id = chars.keep(r.text(0));
      t.kind = chars.keep(r.text(1));
      t.label = chars.keep(r.text(2));
      TableNode n;
      n.valid_from = r.real(3);
      n.open_ended = r.boolean(4);
      n.valid_to = r.optional_real(5);
      n.recorded = r.real(6);
      n.marked = r.boolean(7);
      if (auto ok = r.status(); !ok) return ok;
      rows.push_back(n);
      text.push_back(t);
    }
    (void)(*stmt)->reset();
    if (too_many) return {};
    decltype(table.by_id) by_id;
    by_id.reserve(rows.size());
    for (std::uint32_t i = 0; i < text.size(); ++i) by_id.emplace_back(text[i].id, i);
    std::ranges::sort(by_id);
    // An id twice (a table without its key) is left to the SQL reads.
    if (std::ranges::adjacent_find(by_id, {}, &decltype(by_id)::value_type::first) != by_id.end()) {
      return {};
    }
    table.chars = std::move(chars);
    table.rows = std::move(rows);
    table.text = std::move(text);
    table.by_id = std::move(by_id);
    table.kept = true;
    return {};
  }

  template <class T, class Read, class... Values>
  Result<T> scalar(std::string_view sql_text, Read read, const Values&... values) {
    auto stmt = conn_.prepare_cached(sql_text);
    if (!stmt) return fail(stmt.error());
    if (auto bound = sql::bind_all(**stmt, values...); !bound) return fail(bound.error());
    auto row = sql::single<T>(**stmt, read);
    (void)(*stmt)->reset();
    return row;
  }

  Connection& conn_;
  const std::string& valid_at_;
  const std::string& known_at_;
  std::optional<std::int64_t> node_span_;
  std::optional<std::int64_t> edge_span_;
  // The shared table this read holds, so that a newer one replacing it leaves it whole.
  std::shared_ptr<const NodeTable> held_;
  const NodeTable* table_ = nullptr;
  ReadTimes times_;
};

// Both stores of a call, the first one's rows taking over the shared one's.
class Stores {
 public:
  Stores(StoreRead& primary, StoreRead* shared) : primary_(primary), shared_(shared) {}

  // The superseded ids of the combined graph.
  // One pass over each store's nodes: the ids its payloads mark superseded, and every seed.
  struct Marks {
    std::vector<std::string> primary;
    std::vector<std::string> shared;
    // Views of `held` or of the stores' kept nodes; an id both stores hold comes twice.
    std::vector<std::string_view> seeds;
    IdStore held;
  };
  Result<Marks> marked(const std::vector<std::string>& words,
                       const std::optional<std::string>& branch) {
    Marks m;
    if (auto ok = primary_.marked(words, branch, m.primary, m.seeds, m.held); !ok)
      return fail(ok.error());
    if (shared_) {
      if (auto ok = shared_->marked(words, branch, m.shared, m.seeds, m.held); !ok)
        return fail(ok.error());
    }
    return m;
  }

  Result<IdSet> superseded(Marks& marks) {
    IdSet out;
    std::vector<std::pair<std::string, std::string>> shared_edges;
    if (auto ok =
            primary_.each(kSupersedingEdges, [&](sql::RowReader& r) { out.insert(r.text(1)); });
        !ok)
      return fail(ok.error());
    for (auto& id : marks.primary) out.insert(std::move(id));
    if (!shared_) return out;

    if (auto ok = shared_->each(kSupersedingEdges,
                                [&](sql::RowReader& r) {
                                  auto id = r.text(0);
                                  shared_edges.emplace_back(std::move(id), r.text(1));
                                });
        !ok)
      return fail(ok.error());
    if (!shared_edges.empty()) {
      std::vector<std::string_view> edge_ids;
      for (const auto& [id, src] : shared_edges) edge_ids.push_back(id);
      auto taken = taken_edge_ids(edge_ids);
      if (!taken) return fail(taken.error());
      for (auto& [id, src] : shared_edges) {
        if (!taken->contains(id)) out.insert(std::move(src));
      }
    }
    auto& theirs = marks.shared;
    if (!theirs.empty()) {
      IdSet taken;
      auto ok = primary_.live_among(theirs, [&](const std::string& id) { taken.insert(id); });
      if (!ok) return fail(ok.error());
      for (auto& id : theirs) {
        if (!taken.contains(id)) out.insert(std::move(id));
      }
    }
    return out;
  }

  // The ids among `ids` that are nodes of either store.
  Result<IdSet> nodes_among(const std::vector<std::string>& ids) {
    IdSet out;
    for (StoreRead* s : {&primary_, shared_}) {
      if (!s) continue;
      auto ok = s->live_among(ids, [&](const std::string& id) { out.insert(id); });
      if (!ok) return fail(ok.error());
    }
    return out;
  }

  // Every id at the other end of an edge touching one of `ids`, over both stores' edges.
  template <class Ids>
  Status neighbours(const Ids& ids, const std::function<void(std::string)>& visit) {
    if (ids.empty()) return {};
    // Made at the first edge: a store without edges never needs it.
    std::optional<IdViews> from;
    for (StoreRead* s : {&primary_, shared_}) {
      if (!s) continue;
      // An edge is two look-ups, one per end.
      auto ok = s->each_of(
          StoreRead::Table::Edges, ids, kEdgeEndsTouching, kEdgeEndsAll,
          [&](sql::RowReader& r) {
            if (!from) from.emplace(ids.begin(), ids.end());
            auto src = r.text(0);
            auto dst = r.text(1);
            if (from->contains(src)) visit(dst);
            if (from->contains(dst)) visit(std::move(src));
          },
          2);
      if (!ok) return ok;
    }
    return {};
  }

  // The nodes with the ids and their payloads, the first store's first, each id once.
  Result<std::vector<GraphNode>> payload_nodes(const IdSet& ids) {
    std::vector<GraphNode> out;
    if (ids.empty()) return out;
    IdSet seen;
    for (StoreRead* s : {&primary_, shared_}) {
      if (!s) continue;
      const bool later = s == shared_;
      auto ok = s->each_of(StoreRead::Table::Nodes, ids, kPayloadNodes, kPayloadNodesAll,
                           [&](sql::RowReader& r) {
                             auto id = r.text(0);
                             if (!ids.contains(id) || (later && seen.contains(id))) return;
                             GraphNode n;
                             n.id = std::move(id);
                             n.kind = r.text(1);
                             n.label = r.text(2);
                             n.payload_json = r.text(3);
                             if (!later) seen.insert(n.id);
                             out.push_back(std::move(n));
                           });
      if (!ok) return fail(ok.error());
    }
    return out;
  }

  // The same without payloads, as ranking reads them: the first store's, then the shared
  // store's whose ids the first store does not hold.
  Result<WindowNodes> ranking_nodes(const IdViews& ids) {
    if (ids.empty()) return WindowNodes{};
    std::vector<WindowNodes::Part> parts;
    auto mine = primary_.ranking_nodes(ids);
    if (!mine) return fail(mine.error());
    parts.push_back(std::move(*mine));
    if (shared_) {
      auto theirs = shared_->ranking_nodes(ids);
      if (!theirs) return fail(theirs.error());
      if (!theirs->rows.empty()) {
        const auto& first = parts.front();
        IdViews taken;
        taken.reserve(first.rows.size());
        for (const auto row : first.rows) taken.insert(first.text[row].id);
        std::erase_if(theirs->rows,
                      [&](std::uint32_t row) { return taken.contains(theirs->text[row].id); });
        parts.push_back(std::move(*theirs));
      }
    }
    return WindowNodes(std::move(parts));
  }

  // The edges touching the ids, the first store's first; a shared edge whose id the first
  // store holds is left out.
  template <class Ids>
  Result<std::vector<GraphEdge>> edges(const Ids& ids) {
    std::vector<GraphEdge> out;
    if (ids.empty()) return out;
    std::size_t own = 0;
    std::optional<CoreError> bad_rel;
    for (StoreRead* s : {&primary_, shared_}) {
      if (!s) continue;
      auto ok = s->each_of(
          StoreRead::Table::Edges, ids, kEdgesTouching, kEdgesAll,
          [&](sql::RowReader& r) {
            GraphEdge e;
            e.src_id = r.text(1);
            e.dst_id = r.text(2);
            if (!ids.contains(e.src_id) && !ids.contains(e.dst_id)) return;
            e.id = r.text(0);
            const auto rel = r.text(3);
            e.weight = r.real(4);
            e.feedback_score = r.real(5);
            if (r.status()) {
              if (auto parsed = parse_rel_type(rel)) {
                e.rel_type = *parsed;
              } else if (!bad_rel) {
                bad_rel = parsed.error();
              }
            }
            out.push_back(std::move(e));
          },
          2);
      if (!ok) return fail(ok.error());
      if (s == &primary_) own = out.size();
    }
    if (bad_rel) return fail(std::move(*bad_rel));
    if (out.size() > own) {
      std::vector<std::string_view> later;
      for (std::size_t i = own; i < out.size(); ++i) later.push_back(out[i].id);
      auto taken = taken_edge_ids(later);
      if (!taken) return fail(taken.error());
      if (!taken->empty()) {
        std::size_t kept = own;
        for (std::size_t i = own; i < out.size(); ++i) {
          if (taken->contains(out[i].id)) continue;
          if (kept != i) out[kept] = std::move(out[i]);
          ++kept;
        }
        out.resize(kept);
      }
    }
    return out;
  }

 private:
  // The edge ids, from the shared store, that the first store holds as well.
  Result<IdSet> taken_edge_ids(const std::vector<std::string_view>& ids) {
    const std::unordered_set<std::string_view> asked(ids.begin(), ids.end());
    IdSet taken;
    auto ok = primary_.each_of(StoreRead::Table::Edges, ids, kEdgeIdsPresent, kEdgeIdsAll,
                               [&](sql::RowReader& r) {
                                 auto id = r.text(0);
                                 if (asked.contains(id)) taken.insert(std::move(id));
                               });
    if (!ok) return fail(ok.error());
    return taken;
  }

  StoreRead& primary_;
  StoreRead* shared_;
};

// Runs `body(Stores&)` with both stores read in one transaction each.
template <class T>
Result<T> with_stores(const SqliteStore& primary, const SqliteStore* shared,
                      const std::string& valid_at, const std::string& known_at,
                      const std::function<Result<T>(Stores&)>& body) {
  return run_read_query(primary, [&](Connection& pc) -> Result<T> {
    StoreRead p(pc, valid_at, known_at);
    if (auto ok = p.begin(); !ok) return fail(ok.error());
    if (!shared) {
      Stores stores(p, nullptr);
      return body(stores);
    }
    return run_read_query(*shared, [&](Connection& sc) -> Result<T> {
      StoreRead s(sc, valid_at, known_at);
      if (auto ok = s.begin(); !ok) return fail(ok.error());
      Stores stores(p, &s);
      return body(stores);
    });
  });
}

}  // namespace

WindowNodes::WindowNodes(std::vector<Part> parts) : parts_(std::move(parts)) {
  std::erase_if(parts_, [](const Part& p) { return p.rows.empty(); });
  for (const auto& p : parts_) size_ += p.rows.size();
}

std::vector<std::string_view> WindowNodes::ids() const {
  std::vector<std::string_view> out;
  out.reserve(size_);
  for (const auto& p : parts_) {
    for (const auto row : p.rows) out.push_back(p.text[row].id);
  }
  return out;
}

GraphNode WindowNodes::node(std::size_t i) const {
  const auto& t = (*this)[i];
  GraphNode n;
  n.id = t.id;
  n.kind = t.kind;
  n.label = t.label;
  return n;
}

void drop_shared_node_tables() {
  std::vector<std::shared_ptr<SharedNodeTable>> slots;
  {
    std::lock_guard lock(shared_tables_mu);
    for (const auto& [file, weak] : shared_tables) {
      if (auto slot = weak.lock()) slots.push_back(std::move(slot));
    }
  }
  for (const auto& slot : slots) {
    std::shared_ptr<const NodeTable> dropped;
    {
      std::lock_guard lock(slot->mu);
      // One being read is left to the connection reading it.
      if (slot->loading) continue;
      dropped = std::move(slot->table);
      slot->at = Snapshot{};
    }
    // A read that took it keeps it until its end; the last one frees it, outside the lock.
  }
}

void set_graph_table_rows(std::size_t rows) {
  max_table_rows.store(rows, std::memory_order_relaxed);
}

Result<GraphWindow> read_graph_window(const SqliteStore& primary, const SqliteStore* shared,
                                      const std::string& valid_at, const std::string& known_at,
                                      const GraphWindowQuery& query) {
  return with_stores<GraphWindow>(
      primary, shared, valid_at, known_at, [&](Stores& stores) -> Result<GraphWindow> {
        GraphWindow out;
        auto marks = stores.marked(query.words, query.branch);
        if (!marks) return fail(marks.error());
        auto superseded = stores.superseded(*marks);
        if (!superseded) return fail(superseded.error());
        out.superseded = std::move(*superseded);

        // Any id a seed could have, found in either store; those that are no live node drop
        // out below. Starting from a few more ids than rank does only reads a little more.
        std::vector<std::string> level = query.seed_ids;
        IdViews superseded_ids(out.superseded.begin(), out.superseded.end());
        // Views of the kept nodes' ids, or of `held`'s: both outlast the walk.
        IdStore& held = marks->held;
        IdViews reached;
        reached.reserve(marks->seeds.size() + level.size());
        // The ids reached at the current hop. The node pass's seeds are nodes of a store
        // already: reached without a look-up.
        std::vector<std::string_view> fresh;
        for (const auto id : marks->seeds) {
          if (!superseded_ids.contains(id) && reached.insert(id).second) fresh.push_back(id);
        }
        for (std::size_t hop = 0;; ++hop) {
          {
            IdSet wanted;
            for (auto& id : level) {
              if (!reached.contains(id) && !superseded_ids.contains(id))
                wanted.insert(std::move(id));
            }
            std::vector<std::string> asked(std::make_move_iterator(wanted.begin()),
                                           std::make_move_iterator(wanted.end()));
            auto live = stores.nodes_among(asked);
            if (!live) return fail(live.error());
            for (auto& id : asked) {
              if (!live->contains(id)) continue;
              const auto view = held.keep(std::move(id));
              if (reached.insert(view).second) fresh.push_back(view);
            }
          }
          level.clear();
          // A node `max_hops` edges away gets rank in the last iteration and passes none on.
          if (fresh.empty() || hop >= query.max_hops) break;
          auto ok = stores.neighbours(fresh, [&](std::string id) {
            if (!reached.contains(id)) level.push_back(std::move(id));
          });
          if (!ok) return fail(ok.error());
          fresh.clear();
        }

        auto nodes = stores.ranking_nodes(reached);
        if (!nodes) return fail(nodes.error());
        auto edges = stores.edges(reached);
        if (!edges) return fail(edges.error());
        out.nodes = std::move(*nodes);
        out.edges = std::move(*edges);
        return out;
      });
}

Result<GraphSnapshot> read_graph_neighbourhood(const SqliteStore& primary,
                                               const SqliteStore* shared,
                                               const std::string& valid_at,
                                               const std::string& known_at,
                                               const std::vector<std::string>& seeds,
                                               std::size_t hops, const IdSet& superseded) {
  if (seeds.empty()) return GraphSnapshot{};
  return with_stores<GraphSnapshot>(
      primary, shared, valid_at, known_at, [&](Stores& stores) -> Result<GraphSnapshot> {
        std::vector<std::string> start;
        {
          IdSet unique;
          for (const auto& id : seeds) {
            if (!superseded.contains(id) && unique.insert(id).second) start.push_back(id);
          }
        }
        auto live = stores.nodes_among(start);
        if (!live) return fail(live.error());
        std::vector<std::string> level;
        for (auto& id : start) {
          if (live->contains(id)) level.push_back(std::move(id));
        }

        // The walk passes through ids that are no node (or superseded ones) as well.
        IdSet visited(level.begin(), level.end());
        IdSet expanded;
        for (std::size_t hop = 0; hop < hops && !level.empty(); ++hop) {
          for (const auto& id : level) expanded.insert(id);
          std::vector<std::string> next;
          auto ok = stores.neighbours(level, [&](std::string id) {
            if (visited.insert(id).second) next.push_back(std::move(id));
          });
          if (!ok) return fail(ok.error());
          level = std::move(next);
        }

        auto nodes = stores.payload_nodes(visited);
        if (!nodes) return fail(nodes.error());
        std::erase_if(*nodes, [&](const GraphNode& n) { return superseded.contains(n.id); });
        auto edges = stores.edges(expanded);
        if (!edges) return fail(edges.error());
        return GraphSnapshot{std::move(*nodes), std::move(*edges)};
      });
}

}  // namespace zorv::storage
