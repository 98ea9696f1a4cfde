#pragma once

#include <cstddef>
#include <optional>
#include <string>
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
// at (sqlite3_snapshot_get; one reader reads it again, the others match in SQL meanwhile), so a
// burst of readers holds the nodes once and seeds are matched without SQL; a file whose state
// cannot be named (no WAL, or a log not yet written) keeps a table per connection, read again
// when its data version moves; larger stores (counted first, not read) and writing connections
// match in SQL. The impact radius reads its own two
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

struct GraphWindow {
  // Every node valid then within max_hops edges of a seed, through nodes that are not
  // superseded, with id, kind and label only; the edges touching them (id, ends, relation,
  // weight and feedback only).
  GraphSnapshot graph;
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
