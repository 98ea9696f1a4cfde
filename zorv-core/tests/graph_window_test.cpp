#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "retrieval/ppr.hpp"
#include "retrieval/retrieval_helpers.hpp"
#include "storage/graph/bitemporal_graph.hpp"
#include "storage/graph/graph_window.hpp"
#include "storage_ops_test_support.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace zorv::retrieval {
namespace {

using storage::GraphEdge;
using storage::GraphNode;
using storage::GraphRelType;
using storage::testing::StoreFixture;

using Candidates = std::vector<std::pair<std::string, double>>;

struct Ranked {
  std::string id;
  std::uint64_t bits;
  friend bool operator==(const Ranked&, const Ranked&) = default;
};

void PrintTo(const Ranked& r, std::ostream* os) {
  *os << r.id << "=" << r.bits;
}

// How retrieval seeds and ranks a graph: candidates first, then every node a word or the
// branch names.
std::vector<Ranked> rank(const std::vector<GraphNode>& nodes, const std::vector<GraphEdge>& edges,
                         const Candidates& candidates, const std::vector<std::string>& words,
                         const std::optional<std::string>& branch,
                         const std::unordered_set<std::string>& superseded) {
  PprSeeds seeds;
  for (const auto& [id, w] : candidates) {
    if (!superseded.contains(id)) seeds[id] = std::max(w, 0.2);
  }
  for (const auto& n : nodes) {
    const auto hits = std::ranges::count_if(words, [&](const auto& w) {
      return util::ascii_lower_contains(n.label, w) || util::ascii_lower_contains(n.id, w);
    });
    if (hits > 0) seeds[n.id] += static_cast<double>(hits);
    if (branch && util::ascii_lower_contains(n.label, *branch)) seeds[n.id] += 0.8;
  }
  std::vector<Ranked> out;
  for (const auto& [at, score] : personalized_pagerank_positions(nodes, edges, seeds, {})) {
    out.push_back({nodes[at].id, std::bit_cast<std::uint64_t>(score)});
  }
  return out;
}

std::vector<GraphNode> records(const storage::WindowNodes& nodes) {
  std::vector<GraphNode> out;
  for (std::size_t i = 0; i < nodes.size(); ++i) out.push_back(nodes.node(i));
  return out;
}

std::vector<Ranked> rank(const storage::GraphWindow& window, const Candidates& candidates,
                         const std::vector<std::string>& words,
                         const std::optional<std::string>& branch) {
  return rank(records(window.nodes), window.edges, candidates, words, branch, window.superseded);
}

// The whole graph of both stores, combined as retrieval did before it read only a window.
struct FullGraph {
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;
  std::unordered_set<std::string> superseded;
};

FullGraph full_graph(const storage::SqliteStore& primary, const storage::SqliteStore* shared,
                     const std::string& valid_at) {
  FullGraph g;
  for (const auto* store : {&primary, shared}) {
    if (!store) continue;
    auto read = storage::ranking_graph_as_of(*store, valid_at);
    EXPECT_TRUE(read) << read.error().message();
    std::ranges::move(read->nodes, std::back_inserter(g.nodes));
    std::ranges::move(read->edges, std::back_inserter(g.edges));
  }
  dedupe_graph_by_id(g.nodes, g.edges);
  for (const auto& e : g.edges) {
    if (e.rel_type == GraphRelType::SupersededBy) g.superseded.insert(e.src_id);
  }
  for (const auto& n : g.nodes) {
    if (util::ascii_upper_contains(n.payload_json, "\"SUPERSEDED\"")) g.superseded.insert(n.id);
  }
  std::erase_if(g.nodes, [&](const GraphNode& n) { return g.superseded.contains(n.id); });
  return g;
}

constexpr const char* kTimes[] = {"2024-01-01T00:00:00Z", "2024-06-01T00:00:00Z",
                                  "2024-06-01T00:00:00.5Z", "2025-01-01T00:00:00Z"};
constexpr const char* kLabels[] = {"alpha notes", "Beta release", "gamma",    "main branch",
                                   "Alpha-main",  "delta",        "unrelated"};
constexpr const char* kKinds[] = {"memory", "function", "file", "memory"};
constexpr const char* kPayloads[] = {"{}", "{}", "{\"status\":\"Superseded\"}",
                                     "{\"file_path\":\"src/a.rs\"}", "{}"};

struct Generated {
  std::vector<std::string> ids;
};

// A random graph in one store: ids shared with the other store, edges to ids no store has,
// superseding edges and payloads, times that tie, and a chain longer than PageRank iterates.
void fill(const storage::SqliteStore& store, std::mt19937& rng, const std::vector<std::string>& ids,
          int tag) {
  const auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  for (const auto& id : ids) {
    if (pick(3) == 0) continue;
    GraphNode n;
    n.id = id;
    n.kind = kKinds[pick(std::size(kKinds))];
    n.label = kLabels[pick(std::size(kLabels))];
    n.agent_id = "codex";
    n.payload_json = kPayloads[pick(std::size(kPayloads))];
    n.valid_from = kTimes[pick(2)];
    if (pick(6) == 0) n.valid_to = kTimes[2 + pick(2)];
    n.recorded_at = kTimes[pick(std::size(kTimes))];
    ASSERT_TRUE(storage::upsert_graph_nodes(store, n));
  }
  const std::size_t edge_count = ids.size() + pick(ids.size());
  for (std::size_t i = 0; i < edge_count; ++i) {
    GraphEdge e;
    // Ids e0.. in both stores, with other ends in each.
    e.id = "e" + std::to_string(pick(ids.size() * 2)) +
           (pick(4) == 0 ? "-" + std::to_string(tag) : "");
    e.src_id = pick(12) == 0 ? "ghost" + std::to_string(pick(3)) : ids[pick(ids.size())];
    e.dst_id = pick(12) == 0 ? "ghost" + std::to_string(pick(3)) : ids[pick(ids.size())];
    e.rel_type = pick(15) == 0 ? GraphRelType::SupersededBy : GraphRelType::RelatesTo;
    e.weight = std::uniform_real_distribution<double>(0.0, 2.0)(rng);
    e.feedback_score = std::uniform_real_distribution<double>(-1.0, 3.0)(rng);
    e.valid_from = kTimes[pick(2)];
    if (pick(8) == 0) e.valid_to = kTimes[2 + pick(2)];
    e.recorded_at = kTimes[pick(std::size(kTimes))];
    ASSERT_TRUE(storage::upsert_graph_edges(store, e));
  }
  // A chain of 30 from c0, beyond the 20 iterations rank spreads over.
  for (int i = 0; i < 30 && tag == 0; ++i) {
    GraphNode n{"c" + std::to_string(i),
                "memory",
                "chain link",
                "codex",
                "",
                "{}",
                kTimes[0],
                std::nullopt,
                kTimes[i % 4]};
    ASSERT_TRUE(storage::upsert_graph_nodes(store, n));
    if (i == 0) continue;
    GraphEdge e;
    e.id = "chain" + std::to_string(i);
    e.src_id = "c" + std::to_string(i - 1);
    e.dst_id = "c" + std::to_string(i);
    e.valid_from = kTimes[0];
    e.recorded_at = kTimes[0];
    ASSERT_TRUE(storage::upsert_graph_edges(store, e));
  }
}

// Ranks `agent` (and `shared`) through the window and through the whole graph, and compares
// the superseded ids, ranked ids with their score bits, and the impact radius around
// `around` (the best ranked ids are added to it). True when the window was smaller.
bool expect_window_as_whole(const storage::SqliteStore& agent, const storage::SqliteStore* shared,
                            const std::string& valid_at, const Candidates& candidates,
                            const std::vector<std::string>& words,
                            const std::optional<std::string>& branch,
                            std::vector<std::string> around) {
  const auto full = full_graph(agent, shared, valid_at);
  storage::GraphWindowQuery query;
  for (const auto& [id, w] : candidates) query.seed_ids.push_back(id);
  query.words = words;
  query.branch = branch;
  const std::string known_at = util::now_rfc3339();
  auto window = storage::read_graph_window(agent, shared, valid_at, known_at, query);
  EXPECT_TRUE(window) << window.error().message();
  if (!window) return false;
  EXPECT_EQ(window->superseded, full.superseded);
  const auto expected = rank(full.nodes, full.edges, candidates, words, branch, full.superseded);
  EXPECT_EQ(rank(*window, candidates, words, branch), expected);

  for (std::size_t i = 0; i < expected.size() && i < 8; ++i) around.push_back(expected[i].id);
  for (const auto& id : full.superseded) around.push_back(id);
  auto near = storage::read_graph_neighbourhood(agent, shared, valid_at, known_at, around, 2,
                                                window->superseded);
  EXPECT_TRUE(near) << near.error().message();
  if (near) {
    EXPECT_EQ(collect_impact_radius(near->nodes, near->edges, around, 2),
              collect_impact_radius(full.nodes, full.edges, around, 2));
  }
  return window->nodes.size() < full.nodes.size();
}

// A reader keeps the nodes between reads, or reads them in SQL each time when not let to.
struct TableRows {
  explicit TableRows(std::size_t rows) { storage::set_graph_table_rows(rows); }
  ~TableRows() { storage::set_graph_table_rows(storage::kGraphTableRows); }
};

TEST(GraphWindow, RanksAndReachesExactlyAsTheWholeGraph) {
  const std::vector<std::vector<std::string>> word_sets = {{},        {"alpha"}, {"main", "beta"},
                                                           {"chain"}, {"zzz"},   {"a"}};
  std::size_t windows_smaller = 0;
  for (std::uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const auto pick = [&](std::size_t n) {
      return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    };
    std::vector<std::string> ids;
    const std::size_t count = 10 + pick(50);
    for (std::size_t i = 0; i < count; ++i) ids.push_back("n" + std::to_string(i));
    ids.push_back(std::string("odd\xff\"id"));
    StoreFixture agent, shared;
    fill(*agent.store, rng, ids, 0);
    fill(*shared.store, rng, ids, 1);

    Candidates candidates;
    for (int i = 0; i < 3; ++i) {
      candidates.emplace_back(ids[pick(ids.size())],
                              std::uniform_real_distribution<double>(0, 2)(rng));
    }
    if (pick(2) == 0) candidates.emplace_back("c0", 1.0);
    candidates.emplace_back("no-such-node", 1.0);
    const auto& words = word_sets[pick(word_sets.size())];
    const std::optional<std::string> branch =
        pick(3) == 0 ? std::optional<std::string>("main") : std::nullopt;
    const std::string valid_at = kTimes[pick(std::size(kTimes))];
    const std::vector<std::string> around = {ids[pick(ids.size())], "ghost0"};

    for (const std::size_t rows : {storage::kGraphTableRows, std::size_t{0}}) {
      const TableRows kept(rows);
      for (const bool with_shared : {true, false}) {
        SCOPED_TRACE(std::string(with_shared ? "agent + shared" : "agent only") +
                     (rows == 0 ? ", read in SQL" : ", kept nodes"));
        const auto* other = with_shared ? shared.store.get() : nullptr;
        if (expect_window_as_whole(*agent.store, other, valid_at, candidates, words, branch,
                                   around)) {
          ++windows_smaller;
        }
      }
    }
  }
  // The window is a window: the chain's far end and isolated parts stay unread.
  EXPECT_GT(windows_smaller, 40u);
}

// A reader that kept the nodes sees every change made since, by the program's writer or by
// another process on the same file, and each read's own times.
TEST(GraphWindow, KeptNodesFollowEveryChangeToTheStore) {
  StoreFixture agent;
  std::mt19937 rng(7);
  std::vector<std::string> ids;
  for (int i = 0; i < 30; ++i) ids.push_back("n" + std::to_string(i));
  fill(*agent.store, rng, ids, 0);
  const auto node = [](std::string id, std::string label, const char* from, const char* recorded) {
    return GraphNode{std::move(id), "memory", std::move(label), "codex", "",
                     "{}",          from,     std::nullopt,     recorded};
  };
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(storage::upsert_graph_nodes(
        *agent.store, node("k" + std::to_string(i), "kept", kTimes[0], kTimes[0])));
    GraphEdge e;
    e.id = "ke" + std::to_string(i);
    e.src_id = "k" + std::to_string(i);
    e.dst_id = i == 0 ? "c0" : "k" + std::to_string(i - 1);
    e.valid_from = kTimes[0];
    e.recorded_at = kTimes[0];
    ASSERT_TRUE(storage::upsert_graph_edges(*agent.store, e));
  }
  auto outside =
      storage::Connection::open(agent.dir.path() / "shared.db", storage::OpenMode::ReadWriteCreate);
  ASSERT_TRUE(outside) << outside.error().message();
  ASSERT_TRUE(outside->exec("PRAGMA busy_timeout = 5000"));

  const Candidates candidates = {{"k1", 1.0}, {"n1", 0.5}};
  const std::vector<std::string> words = {"alpha"};
  const auto check = [&](const std::string& step) {
    SCOPED_TRACE(step);
    // More reads than the store has readers, at two valid times, so every reader serves one
    // after the change.
    for (int i = 0; i < 3; ++i) {
      for (const char* at : {kTimes[1], kTimes[3]}) {
        expect_window_as_whole(*agent.store, nullptr, at, candidates, words, std::nullopt, {"k2"});
      }
    }
  };
  check("first reads");
  ASSERT_TRUE(storage::upsert_graph_nodes(*agent.store,
                                          node("k2", "alpha, renamed", kTimes[0], kTimes[1])));
  ASSERT_TRUE(
      storage::upsert_graph_nodes(*agent.store, node("k9", "alpha, added", kTimes[0], kTimes[3])));
  check("renamed and added by the writer");
  const std::vector<std::pair<std::string, std::string>> outside_changes = {
      {"ended", "UPDATE graph_nodes SET valid_to = '2024-03-01T00:00:00Z' WHERE id = 'k1'"},
      {"marked superseded",
       "UPDATE graph_nodes SET payload_json = '{\"s\":\"superseded\"}' WHERE id = 'k3'"},
      {"renamed", "UPDATE graph_nodes SET label = 'Alpha too' WHERE id = 'k0'"},
      {"deleted", "DELETE FROM graph_nodes WHERE id = 'k9'"},
      {"recorded later",
       "UPDATE graph_nodes SET recorded_at = '2999-01-01T00:00:00Z' WHERE id = 'k2'"},
      {"added",
       "INSERT INTO graph_nodes (id, kind, label, agent_id, valid_from, recorded_at) "
       "VALUES ('k8', 'memory', 'alpha outside', 'codex', '2024-01-01T00:00:00Z', "
       "'2024-01-01T00:00:00Z')"},
  };
  for (const auto& [what, sql] : outside_changes) {
    ASSERT_TRUE(outside->exec(sql)) << what;
    check(what + " by another process");
  }
  // Dropped while idle, the kept nodes are read again by the next reads.
  storage::drop_shared_node_tables();
  check("after the kept nodes were dropped");
}

// The readers of one store share the nodes they keep: reads on many threads at once, between
// changes by the writer, each rank exactly as the whole graph of that moment, whichever reader
// read the nodes and whether it served from them or from SQL while another was reading them.
TEST(GraphWindow, ReadersAtOnceRankAsTheWholeGraphAcrossChanges) {
  StoreFixture agent;
  std::mt19937 rng(11);
  std::vector<std::string> ids;
  for (int i = 0; i < 80; ++i) ids.push_back("n" + std::to_string(i));
  fill(*agent.store, rng, ids, 0);
  const Candidates candidates = {{"n3", 1.0}, {"c0", 0.5}};
  const std::vector<std::string> words = {"alpha", "chain"};
  const std::string valid_at = kTimes[1];
  for (int step = 0; step < 4; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    if (step > 0) {
      GraphNode n{"added" + std::to_string(step),
                  "memory",
                  "alpha added",
                  "codex",
                  "",
                  "{}",
                  kTimes[0],
                  std::nullopt,
                  kTimes[0]};
      ASSERT_TRUE(storage::upsert_graph_nodes(*agent.store, n));
      GraphEdge e;
      e.id = "added-edge" + std::to_string(step);
      e.src_id = n.id;
      e.dst_id = ids[static_cast<std::size_t>(step)];
      e.valid_from = kTimes[0];
      e.recorded_at = kTimes[0];
      ASSERT_TRUE(storage::upsert_graph_edges(*agent.store, e));
    }
    const auto full = full_graph(*agent.store, nullptr, valid_at);
    const auto expected =
        rank(full.nodes, full.edges, candidates, words, std::nullopt, full.superseded);
    ASSERT_FALSE(expected.empty());
    storage::GraphWindowQuery query;
    for (const auto& [id, w] : candidates) query.seed_ids.push_back(id);
    query.words = words;
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
      readers.emplace_back([&] {
        for (int i = 0; i < 5; ++i) {
          auto window = storage::read_graph_window(*agent.store, nullptr, valid_at,
                                                   util::now_rfc3339(), query);
          ASSERT_TRUE(window) << window.error().message();
          EXPECT_EQ(window->superseded, full.superseded);
          EXPECT_EQ(rank(*window, candidates, words, std::nullopt), expected);
        }
      });
    }
    for (auto& r : readers) r.join();
  }
}

// A window points into the nodes the readers keep, or into its own copy of what it read in SQL:
// held past commits that make the readers read the nodes again, and past the kept nodes being
// dropped, it still has the nodes of the moment it was read at.
TEST(GraphWindow, AHeldWindowKeepsTheNodesOfItsRead) {
  for (const std::size_t rows : {storage::kGraphTableRows, std::size_t{0}}) {
    SCOPED_TRACE(rows == 0 ? "read in SQL" : "kept nodes");
    const TableRows kept(rows);
    StoreFixture agent;
    std::mt19937 rng(3);
    std::vector<std::string> ids;
    for (int i = 0; i < 40; ++i) ids.push_back("n" + std::to_string(i));
    fill(*agent.store, rng, ids, 0);
    const Candidates candidates = {{"n1", 1.0}, {"c0", 0.5}};
    // In nearly every label: the window is most of the store.
    const std::vector<std::string> words = {"a"};
    const std::string valid_at = kTimes[1];
    storage::GraphWindowQuery query;
    for (const auto& [id, w] : candidates) query.seed_ids.push_back(id);
    query.words = words;
    const auto read = [&] {
      return storage::read_graph_window(*agent.store, nullptr, valid_at, util::now_rfc3339(),
                                        query);
    };
    const auto ranked_whole = [&] {
      const auto full = full_graph(*agent.store, nullptr, valid_at);
      return rank(full.nodes, full.edges, candidates, words, std::nullopt, full.superseded);
    };

    const auto expected = ranked_whole();
    auto held = read();
    ASSERT_TRUE(held) << held.error().message();
    const auto nodes = records(held->nodes);
    ASSERT_GT(nodes.size(), 20u);

    auto outside = storage::Connection::open(agent.dir.path() / "shared.db",
                                             storage::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(outside) << outside.error().message();
    ASSERT_TRUE(outside->exec("PRAGMA busy_timeout = 5000"));
    ASSERT_TRUE(outside->exec("UPDATE graph_nodes SET label = 'alpha, renamed ' || id"));
    ASSERT_TRUE(outside->exec("DELETE FROM graph_nodes WHERE rowid % 3 = 0"));
    // Every reader reads the changed store (more reads than it has readers).
    const auto now_expected = ranked_whole();
    ASSERT_NE(now_expected, expected);
    for (int i = 0; i < 4; ++i) {
      auto window = read();
      ASSERT_TRUE(window) << window.error().message();
      EXPECT_EQ(rank(*window, candidates, words, std::nullopt), now_expected);
    }
    storage::drop_shared_node_tables();

    EXPECT_EQ(records(held->nodes), nodes);
    EXPECT_EQ(rank(*held, candidates, words, std::nullopt), expected);
  }
}

// A store opened again after every connection closed has a log no commit has written to: its
// readers share the nodes read then, and see the first commit after, made by another process.
TEST(GraphWindow, ReadersOfAnUnwrittenLogSeeTheFirstCommitAfter) {
  StoreFixture agent;
  std::mt19937 rng(5);
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) ids.push_back("n" + std::to_string(i));
  fill(*agent.store, rng, ids, 0);
  const auto path = agent.dir.path() / "shared.db";
  agent.store.reset();
  auto reopened = storage::open_store_full(path, 2);
  ASSERT_TRUE(reopened) << reopened.error().message();
  agent.store = *reopened;

  const Candidates candidates = {{"n1", 1.0}, {"c0", 0.5}};
  const std::vector<std::string> words = {"alpha"};
  const auto check = [&](const std::string& step) {
    SCOPED_TRACE(step);
    for (int i = 0; i < 3; ++i) {
      expect_window_as_whole(*agent.store, nullptr, kTimes[1], candidates, words, std::nullopt,
                             {"n2"});
    }
  };
  check("unwritten log");
  auto outside = storage::Connection::open(path, storage::OpenMode::ReadWriteCreate);
  ASSERT_TRUE(outside) << outside.error().message();
  ASSERT_TRUE(outside->exec("PRAGMA busy_timeout = 5000"));
  ASSERT_TRUE(
      outside->exec("INSERT INTO graph_nodes (id, kind, label, agent_id, valid_from, recorded_at) "
                    "VALUES ('late', 'memory', 'alpha late', 'codex', '2024-01-01T00:00:00Z', "
                    "'2024-01-01T00:00:00Z')"));
  ASSERT_TRUE(outside->exec("UPDATE graph_nodes SET label = 'Alpha now' WHERE id = 'n3'"));
  check("first commits, by another process");
}

}  // namespace
}  // namespace zorv::retrieval
