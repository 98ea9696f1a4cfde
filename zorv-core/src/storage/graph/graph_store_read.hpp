#pragma once

#include <sqlite3.h>

#include <boost/unordered/unordered_flat_set.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "storage/graph/graph_node_table.hpp"
#include "storage/graph/graph_window.hpp"
#include "storage/sql_rows.hpp"
#include "storage/sqlite.hpp"

// One store's part of a graph window read: its transaction, its statements, and the kept
// nodes where they can serve it.
namespace zorv::storage::graph_read {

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
  ~StoreRead();

  Status begin();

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
                IdStore& held);

  enum class Table : std::uint8_t { Nodes, Edges };

  // Whether one pass over the table costs less than `probes` index look-ups.
  Result<bool> scans(Table table, std::size_t probes);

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
                    const std::function<void(const std::string&)>& visit);

  // The visible nodes with the ids (id, kind and label), in the order of a full read: positions
  // in the kept table, held for the part's life, or the rows read in SQL.
  Result<WindowNodes::Part> ranking_nodes(const IdViews& ids);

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
  Status use_table();

  // The write-ahead log state of the open read transaction; not named out of WAL mode.
  Result<Snapshot> read_state(sqlite3* db);

  Status use_times(const NodeTable& table);

  Status load(NodeTable& table, std::size_t limit);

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

}  // namespace zorv::storage::graph_read
