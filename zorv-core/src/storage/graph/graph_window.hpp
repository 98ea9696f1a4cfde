#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "error/core_error.hpp"
#include "storage/graph/bitemporal_graph.hpp"
#include "storage/sqlite.hpp"

// The parts of the knowledge graph one retrieval can see: rank starts at a few seeds and
// spreads one edge per iteration, so a store with a node per memory is read only where the
// query reaches, never whole (unless every label holds a query word).
// The window is the seeds (candidates, nodes whose label or id holds a query word or the
// branch, matched by the C++ matcher) and the nodes within as many edges of them as PageRank
// iterates, walked through the edge indexes, in the whole graph's order so every sum runs as
// over it. The read-only connections of a store file share one table of its nodes (up to
// kGraphTableRows, in that order), taken by a read only at the write-ahead log state it was read
// at (sqlite3_snapshot_get; one reader reads it again, the others at that state wait for it, a
// while at most, and those at another match in SQL meanwhile), so a burst of readers holds the
// nodes once, seeds are matched without SQL and a window's nodes are positions in the table,
// which the window holds; a file whose state cannot be named (no WAL, or a log not yet written)
// keeps a table per connection, read again when its data version moves; larger stores (counted
// first, not read) and writing connections match in SQL. The impact radius reads its own two
// hops (read_graph_neighbourhood); ranking_graph_as_of is the whole graph, the tests' reference.
//
// Both reads combine a call's first store with its shared one (absent: none) the way ranking
// always has: the first store's rows first, a shared row whose id the first store also holds
// left out; nodes and edges each in the order of a full read (newest write first).
namespace zorv::storage {

struct GraphWindowQuery {
  // Ids rank starts from, whatever their labels say.
  std::vector<std::string> seed_ids;
  // A node whose label or id holds one of these (ASCII case folded) is a seed too.
  std::vector<std::string> words;
  // Lower-cased; a node whose label holds it is a seed too.
  std::optional<std::string> branch;
  // How far rank can spread: a node further from every seed keeps none.
  std::size_t max_hops = 20;
};

// A node's id, kind and label, as views of text its source keeps.
struct NodeText {
  std::string_view id;
  std::string_view kind;
  std::string_view label;
};

// The window's nodes as ranking reads them (id, kind and label), in the window's order: each
// store's part is positions in the nodes its readers keep, held for as long as this list is, or
// the nodes read in SQL. A window can be the whole store; a copy of each node per call would
// hold a store's worth of nodes once for every call in flight.
class WindowNodes {
 public:
  // What one store's part points into, kept alive with it.
  struct Part {
    std::shared_ptr<const void> owner;
    const NodeText* text = nullptr;  // the source's nodes, by position
    std::vector<std::uint32_t> rows;
  };

  WindowNodes() = default;
  explicit WindowNodes(std::vector<Part> parts);

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  // i < size()
  [[nodiscard]] const NodeText& operator[](std::size_t i) const {
    const Part* p = parts_.data();
    while (i >= p->rows.size()) {
      i -= p->rows.size();
      ++p;
    }
    return p->text[p->rows[i]];
  }
  // Every node's id, in order, for ranking.
  [[nodiscard]] std::vector<std::string_view> ids() const;
  // The node with id, kind and label set, the rest empty.
  [[nodiscard]] GraphNode node(std::size_t i) const;

 private:
  std::vector<Part> parts_;
  std::size_t size_ = 0;
};

struct GraphWindow {
  // Every node valid then within max_hops edges of a seed, through nodes that are not
  // superseded.
  WindowNodes nodes;
  // The edges touching them (id, ends, relation, weight and feedback only).
  std::vector<GraphEdge> edges;
  // Every superseded id: the source of a SUPERSEDED_BY edge, or a node whose payload says
  // "SUPERSEDED" in any case.
  std::unordered_set<std::string> superseded;
};

// The most nodes of a store the readers keep between reads, one table per file shared by all
// of them (see graph_window.cpp); a larger store, and a connection that writes, are read in SQL
// each time. For tests of both ways.
inline constexpr std::size_t kGraphTableRows = 262144;
void set_graph_table_rows(std::size_t rows);
// Drops the tables the readers of each file share; the next read of a file reads its table
// again. For idle moments: a table is a store's worth of nodes, kept only to spare the reads
// that follow until the next commit.
void drop_shared_node_tables();

Result<GraphWindow> read_graph_window(const SqliteStore& primary, const SqliteStore* shared,
                                      const std::string& valid_at, const std::string& known_at,
                                      const GraphWindowQuery& query);

// The ids within `hops` edges of the seeds that are nodes (`superseded` ones left out), with
// payloads, and every edge touching an id closer than `hops`; walked over every edge valid
// then, through ids that are no node too.
Result<GraphSnapshot> read_graph_neighbourhood(
    const SqliteStore& primary, const SqliteStore* shared, const std::string& valid_at,
    const std::string& known_at, const std::vector<std::string>& seeds, std::size_t hops,
    const std::unordered_set<std::string>& superseded);

}  // namespace zorv::storage
