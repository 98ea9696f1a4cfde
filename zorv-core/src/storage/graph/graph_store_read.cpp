#include "storage/graph/graph_store_read.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

#include "storage/graph/graph_window_sql.hpp"
#include "storage/raw_connection.hpp"
#include "util/text.hpp"

namespace zorv::storage::graph_read {

namespace {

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

}  // namespace

StoreRead::~StoreRead() {
  if (!conn_.autocommit()) (void)conn_.exec("ROLLBACK");
}

Status StoreRead::begin() {
  if (auto ok = ensure_match_functions(conn_); !ok) return ok;
  if (auto ok = conn_.exec("BEGIN"); !ok) return ok;
  return use_table();
}

Status StoreRead::marked(const std::vector<std::string>& words,
                         const std::optional<std::string>& branch,
                         std::vector<std::string>& superseded, std::vector<std::string_view>& seeds,
                         IdStore& held) {
  auto* terms =
      static_cast<SeedTerms*>(sqlite3_get_clientdata(RawConnection::handle(conn_), kSeedTermsKey));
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

Result<bool> StoreRead::scans(Table table, std::size_t probes) {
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

Status StoreRead::live_among(const std::vector<std::string>& ids,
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

Result<WindowNodes::Part> StoreRead::ranking_nodes(const IdViews& ids) {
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

Status StoreRead::use_table() {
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

Result<Snapshot> StoreRead::read_state(sqlite3* db) {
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

Status StoreRead::use_times(const NodeTable& table) {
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

Status StoreRead::load(NodeTable& table, std::size_t limit) {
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

}  // namespace zorv::storage::graph_read
