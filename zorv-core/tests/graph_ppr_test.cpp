/*
 * Checks a personalized PageRank over graph nodes and edges, and the JSON form of impact nodes.
 * Small graphs are compared with ranks worked out by hand, including their order and the absence
 * of nodes without rank. A larger generated graph is compared bit for bit with reference_ranks, a
 * plain version of the same iteration, so the order of floating-point operations there is part of
 * the check.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "retrieval/ppr.hpp"

namespace zorv::retrieval {
namespace {

using storage::GraphEdge;
using storage::GraphNode;

std::vector<GraphNode> nodes(std::initializer_list<const char*> ids) {
  std::vector<GraphNode> out;
  for (const char* id : ids) {
    GraphNode n;
    n.id = id;
    out.push_back(n);
  }
  return out;
}

GraphEdge edge(const char* src, const char* dst, double weight = 1.0, double feedback = 0.0) {
  GraphEdge e;
  e.id = std::string(src) + "-" + dst;
  e.src_id = src;
  e.dst_id = dst;
  e.weight = weight;
  e.feedback_score = feedback;
  return e;
}

// (id, rank) in result order.
std::vector<std::pair<std::string, double>> ranks(const std::vector<RankedNode>& ranked) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& [node, rank] : ranked) out.emplace_back(node.id, rank);
  return out;
}

void expect_ranks(const std::vector<RankedNode>& ranked,
                  const std::vector<std::pair<std::string, double>>& expected, double tol) {
  const auto got = ranks(ranked);
  // The fatal check keeps the loop from indexing past the shorter list. It leaves this helper
  // only; the calling test goes on.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, expected[i].first) << i;
    EXPECT_NEAR(got[i].second, expected[i].second, tol) << got[i].first;
  }
}

TEST(PersonalizedPageRank, WorkedExamples) {
  const PprConfig config;  // 0.85, 20 iterations, 0.00001
  // No edges: every node dangles, the seeds keep their shares.
  expect_ranks(personalized_pagerank(nodes({"A", "B", "C"}), {}, {{"A", 1.0}, {"B", 3.0}}, config),
               {{"B", 0.75}, {"A", 0.25}}, 1e-12);
  // One iteration over one edge.
  const std::vector<GraphEdge> ab = {edge("A", "B")};
  // A keeps the restart share 1 - 0.85 = 0.15 and sends 0.85 to B. C gets nothing and is left out
  // of the result.
  expect_ranks(personalized_pagerank(nodes({"A", "B", "C"}), ab, {{"A", 1.0}},
                                     {.damping = 0.85, .max_iterations = 1}),
               {{"B", 0.85}, {"A", 0.15}}, 1e-12);
  // Smallest edge weight, damping 0.5: equal ranks keep input order.
  const std::vector<GraphEdge> weak = {edge("A", "B", 0.0, -3.0)};
  // The edge must still carry rank despite weight 0 and feedback -3. Were it dropped, A would
  // dangle, get its damped half back and end at 1.0.
  expect_ranks(personalized_pagerank(nodes({"A", "B"}), weak, {{"A", 1.0}},
                                     {.damping = 0.5, .max_iterations = 1}),
               {{"A", 0.5}, {"B", 0.5}}, 1e-12);
  // A chain that does not settle within 20 iterations; D is unreachable.
  const std::vector<GraphEdge> chain = {edge("A", "B"), edge("B", "C")};
  // Settled ranks would be about 0.4595, 0.3453 and 0.1953. B's error changes sign and shrinks by
  // 0.85 each pass, so after 20 passes it is still about 0.018 off, which shows that the iteration
  // limit ended the run.
  expect_ranks(personalized_pagerank(nodes({"A", "B", "C", "D"}), chain, {{"A", 1.0}}, config),
               {{"B", 0.44165}, {"A", 0.35417}, {"C", 0.20417}}, 5e-6);
}

TEST(PersonalizedPageRank, DegenerateInputsAndClamps) {
  const auto abc = nodes({"A", "B", "C"});
  const std::vector<GraphEdge> ab = {edge("A", "B")};
  EXPECT_TRUE(personalized_pagerank({}, ab, {{"A", 1.0}}, {}).empty());
  EXPECT_TRUE(personalized_pagerank(abc, ab, {}, {}).empty());
  EXPECT_TRUE(personalized_pagerank(abc, ab, {{"Z", 1.0}}, {}).empty());
  EXPECT_TRUE(personalized_pagerank(abc, ab, {{"A", 0.0}, {"B", -1.0}}, {}).empty());
  // Negative damping: the normalised seeds come back.
  expect_ranks(personalized_pagerank(abc, ab, {{"A", 1.0}}, {.damping = -1.0}), {{"A", 1.0}},
               1e-12);
  // Damping above 0.99 acts as 0.99; 0 iterations run one.
  expect_ranks(personalized_pagerank(abc, ab, {{"A", 1.0}}, {.damping = 5.0, .max_iterations = 0}),
               {{"B", 0.99}, {"A", 0.01}}, 1e-12);
  // Edges to unknown nodes are ignored; a self-loop keeps rank in its node.
  const std::vector<GraphEdge> loop = {edge("A", "A"), edge("A", "Z")};
  // The edge to Z must not count towards A's outgoing weight either: with damping 0.85, half of
  // the damped rank would leave, and the first pass would give 0.15 + 0.425 = 0.575.
  expect_ranks(personalized_pagerank(abc, loop, {{"A", 1.0}}, {}), {{"A", 1.0}}, 1e-9);
}

TEST(PersonalizedPageRank, LaterDuplicateIdTakesTheIdOver) {
  // Both rows share an id, and the seed goes to the last one. The first gets no rank, hence a
  // single result.
  auto ns = nodes({"A", "B", "A"});
  ns[0].label = "first";
  ns[2].label = "second";
  const auto ranked = personalized_pagerank(ns, {}, {{"A", 1.0}}, {});
  ASSERT_EQ(ranked.size(), 1u);
  EXPECT_EQ(ranked[0].first.label, "second");
}

// Rank as a list of links per node, each filled in the order of the edges: the plain form of
// the iteration the ranking runs, to hold it to the same sums.
std::vector<RankedPosition> reference_ranks(const std::vector<GraphNode>& ns,
                                            const std::vector<GraphEdge>& es, const PprSeeds& seeds,
                                            double d, std::size_t iters) {
  // A later duplicate id overwrites the earlier position. Seeds and edges must name nodes in the
  // list, since at() throws for an unknown id, and the seed weights must not sum to zero.
  std::unordered_map<std::string, std::size_t> at;
  for (std::size_t i = 0; i < ns.size(); ++i) at[ns[i].id] = i;
  const std::size_t n = ns.size();
  std::vector<double> s(n, 0.0);
  double total = 0.0;
  for (const auto& [id, w] : seeds) {
    s[at.at(std::string(id))] += w;
    total += w;
  }
  for (double& v : s) v /= total;
  std::vector<std::vector<std::pair<std::size_t, double>>> adj(n);
  std::vector<double> out(n, 0.0);
  for (const auto& e : es) {
    const double w = (e.feedback_score + 1.0) * std::max(e.weight, 0.05);
    const auto a = at.at(e.src_id);
    const auto b = at.at(e.dst_id);
    adj[a].emplace_back(b, w);
    out[a] += w;
    // Rank flows both ways along an edge. A self-loop is entered once, or its weight would count
    // double.
    if (a != b) {
      adj[b].emplace_back(a, w);
      out[b] += w;
    }
  }
  std::vector<double> r = s;
  std::vector<double> next(n);
  for (std::size_t iter = 1; iter <= iters; ++iter) {
    for (std::size_t i = 0; i < n; ++i) next[i] = (1.0 - d) * s[i];
    double dangling = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      if (!(r[j] > 0.0)) continue;
      // A node without edges gives its damped rank back to the seeds in proportion to their
      // shares, so the ranks still sum to 1.
      if (out[j] <= 0.0) {
        dangling += r[j];
        continue;
      }
      // Keep this grouping of operations: another order can round differently and break the exact
      // comparison.
      const double share = r[j] * d / out[j];
      for (const auto& [to, w] : adj[j]) next[to] += w * share;
    }
    if (dangling > 0.0) {
      for (std::size_t i = 0; i < n; ++i) next[i] += s[i] * (dangling * d);
    }
    r.swap(next);
  }
  std::vector<RankedPosition> ranked;
  for (std::size_t i = 0; i < n; ++i) {
    if (r[i] > 0.0) ranked.emplace_back(i, r[i]);
  }
  std::ranges::stable_sort(ranked,
                           [](const auto& a, const auto& b) { return a.second > b.second; });
  return ranked;
}

TEST(PersonalizedPageRank, ManyEdgesSumInTheOrderOfTheEdges) {
  // Forty nodes, edges of uneven weights in a scrambled order, with repeats, self-loops and
  // nodes of no edge: every rank must be bit-equal to the plain iteration's, by position and
  // by id, whether the ranking is given the nodes or their ids.
  std::vector<GraphNode> ns;
  for (int i = 0; i < 40; ++i) {
    GraphNode n;
    n.id = "n" + std::to_string(i);
    ns.push_back(n);
  }
  std::vector<GraphEdge> es;
  std::uint32_t x = 12345;
  for (int k = 0; k < 150; ++k) {
    x = x * 1103515245U + 12345U;
    // Modulo 34 leaves n34 to n39 without edges. Of these n38 is a seed, so the dangling branch
    // runs, and the other five end without rank.
    const auto a = (x >> 8) % 34;
    const auto b = (x >> 16) % 34;
    es.push_back(edge(ns[a].id.c_str(), ns[b].id.c_str(), 0.1 + (x % 97) / 13.0,
                      static_cast<double>(x % 5) / 4.0 - 0.4));
  }
  const PprSeeds seeds = {{"n3", 0.7}, {"n17", 2.5}, {"n29", 0.31}, {"n38", 1.0}};
  // The reference has no early stop, so the tolerance is zero and both sides are meant to run
  // seven passes.
  const PprConfig config{.damping = 0.85, .max_iterations = 7, .tolerance = 0.0};
  const auto expected = reference_ranks(ns, es, seeds, 0.85, 7);
  ASSERT_GT(expected.size(), 30u);
  // The views point into the strings of ns, so ns must be complete before this and unchanged until
  // the ranking returns.
  std::vector<std::string_view> ids;
  for (const auto& n : ns) ids.emplace_back(n.id);
  const auto by_nodes = personalized_pagerank_positions(ns, es, seeds, config);
  const auto by_ids =
      personalized_pagerank_positions(std::span<const std::string_view>(ids), es, seeds, config);
  EXPECT_EQ(by_nodes, expected);
  EXPECT_EQ(by_ids, expected);
}

// Comparing the text fixes the key order as well. An absent file path is written as null rather
// than left out, though the schema does not list it as required.
TEST(ImpactNodeJson, KeysInOrderAndNullFilePath) {
  EXPECT_EQ(json::write_compact(impact_node_to_json({"ast:p:f", "main", "function", 0, {}})),
            R"({"id":"ast:p:f","label":"main","kind":"function","hop":0,"file_path":null})");
  EXPECT_EQ(json::write_compact(impact_node_to_json({"x", "y", "z", 2, "src/a.cpp"})),
            R"({"id":"x","label":"y","kind":"z","hop":2,"file_path":"src/a.cpp"})");
  EXPECT_EQ(json::write_compact(impact_node_schema()),
            R"({"type":"object","properties":{"id":{"type":"string"},"label":{"type":"string"},)"
            R"("kind":{"type":"string"},"hop":{"type":"integer","format":"uint","minimum":0},)"
            R"("file_path":{"type":["string","null"]}},"required":["id","label","kind","hop"]})");
}

}  // namespace
}  // namespace zorv::retrieval
