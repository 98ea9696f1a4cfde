/*
 * Checks graph rows that carry two times: when a fact is valid and when it was recorded. Rows from
 * the node and edge helpers go in through the upserts and are read back for a chosen pair of
 * times, where a missing time means now. Expectations build on the rows written earlier in the
 * same test, so the order of writes and reads matters. The combined snapshot and the ranking read
 * are held mainly against the plain reads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "storage/graph/bitemporal_graph.hpp"
#include "storage_ops_test_support.hpp"

namespace zorv::storage {
namespace {

using testing::StoreFixture;

GraphNode node(std::string id, std::string from, std::optional<std::string> to,
               std::string recorded) {
  // Positional, so the order must match the fields of GraphNode: id, kind, label, agent, project,
  // payload, then the three times.
  return {std::move(id), "memory",           "label", "codex", "proj", "{}", std::move(from),
          std::move(to), std::move(recorded)};
}

GraphEdge edge(std::string id, std::string from, std::optional<std::string> to,
               std::string recorded) {
  // Fields not set here keep their defaults. No test writes nodes "a" or "b", yet the upserts must
  // succeed, so an edge does not need its end nodes in the store.
  GraphEdge e;
  e.id = std::move(id);
  e.src_id = "a";
  e.dst_id = "b";
  e.rel_type = GraphRelType::TriggersSkill;
  e.valid_from = std::move(from);
  e.valid_to = std::move(to);
  e.recorded_at = std::move(recorded);
  return e;
}

std::vector<std::string> node_ids(const SqliteStore& store, std::optional<std::string> valid,
                                  std::optional<std::string> known) {
  auto nodes = graph_nodes_as_of(store, std::move(valid), std::move(known));
  // EXPECT rather than ASSERT, because a fatal assertion returns no value and would not compile
  // here. A failed read is reported and then gives an empty list, so a test that expects an empty
  // list still fails.
  EXPECT_TRUE(nodes) << nodes.error().message();
  std::vector<std::string> ids;
  if (nodes) {
    for (const auto& n : *nodes) ids.push_back(n.id);
  }
  return ids;
}

TEST(GraphAsOf, ReturnsWhatWasValidAndKnownAtThatTime) {
  StoreFixture f;
  // old: valid in 2024 only; current: from 2025 on; late: valid since 2024 but written in 2026.
  ASSERT_TRUE(upsert_graph_nodes(*f.store, node("old", "2024-01-01T00:00:00Z",
                                                "2025-01-01T00:00:00Z", "2024-01-01T00:00:00Z")));
  ASSERT_TRUE(upsert_graph_nodes(
      *f.store, node("current", "2025-01-01T00:00:00Z", std::nullopt, "2025-01-01T00:00:00Z")));
  ASSERT_TRUE(upsert_graph_nodes(
      *f.store, node("late", "2024-06-01T00:00:00Z", std::nullopt, "2026-01-01T00:00:00Z")));

  struct Case {
    const char* valid;
    const char* known;
    std::vector<std::string> ids;  // newest write first
  };
  // The first row shows that validity includes its start: late begins at exactly the time asked
  // for, and precedes old because it was recorded in 2026, not 2024. The second row moves the
  // known time back to mid 2025, before late was recorded, and late drops out.
  const std::vector<Case> cases = {
      {"2024-06-01T00:00:00Z", "2027-01-01T00:00:00Z", {"late", "old"}},
      {"2024-06-01T00:00:00Z", "2025-06-01T00:00:00Z", {"old"}},
      {"2025-01-01T00:00:00Z", "2027-01-01T00:00:00Z", {"late", "current"}},  // valid_to excl.
      {"2023-12-31T23:59:59Z", "2027-01-01T00:00:00Z", {}},
      // Compared as times: 00:00:00.25 is after 00:00:00 although "." sorts before "Z".
      {"2024-12-31T23:59:59.5Z", "2024-01-01T00:00:00.25Z", {"old"}},
      {"2024-06-01T00:00:00Z", "2023-12-31T23:59:59.999Z", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.valid) + " / " + c.known);
    EXPECT_EQ(node_ids(*f.store, c.valid, c.known), c.ids);
  }
  // Without times: now for both, so the future-stamped row stays hidden until it is due.
  ASSERT_TRUE(upsert_graph_nodes(
      *f.store, node("future", "2999-01-01T00:00:00Z", std::nullopt, "2025-01-01T00:00:00Z")));
  // future was recorded in 2025, so its validity start in 2999 is what hides it. late was recorded
  // at the start of 2026, so the system clock must be at or past that moment.
  auto now_ids = node_ids(*f.store, std::nullopt, std::nullopt);
  std::sort(now_ids.begin(), now_ids.end());
  EXPECT_EQ(now_ids, (std::vector<std::string>{"current", "late"}));
}

TEST(GraphAsOf, RewriteKeepsOwnerAndEdgeStartAndHidesEarlierVersion) {
  StoreFixture f;
  ASSERT_TRUE(upsert_graph_nodes(
      *f.store, node("n", "2024-01-01T00:00:00Z", std::nullopt, "2024-01-01T00:00:00Z")));
  // The same id makes this a rewrite: label, valid_from and recorded time are taken over, while
  // agent and project stay as first written.
  GraphNode rewrite = node("n", "2024-05-01T00:00:00Z", std::nullopt, "2024-05-01T00:00:00Z");
  rewrite.agent_id = "other";
  rewrite.project_id = "other";
  rewrite.label = "new label";
  ASSERT_TRUE(upsert_graph_nodes(*f.store, rewrite));
  auto nodes = graph_nodes_as_of(*f.store, "2024-06-01T00:00:00Z", std::nullopt).value();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].agent_id, "codex");
  EXPECT_EQ(nodes[0].project_id, "proj");
  EXPECT_EQ(nodes[0].label, "new label");
  EXPECT_EQ(nodes[0].valid_from, "2024-05-01T00:00:00Z");
  // The version of January no longer exists, so a read as known in March finds nothing.
  EXPECT_TRUE(node_ids(*f.store, "2024-06-01T00:00:00Z", "2024-03-01T00:00:00Z").empty());

  ASSERT_TRUE(upsert_graph_edges(
      *f.store, edge("e", "2024-01-01T00:00:00Z", std::nullopt, "2024-01-01T00:00:00Z")));
  GraphEdge moved =
      edge("e", "2024-05-01T00:00:00Z", "2030-01-01T00:00:00Z", "2024-05-01T00:00:00Z");
  moved.src_id = "x";
  moved.rel_type = GraphRelType::RelatesTo;
  moved.weight = 2.5;
  moved.feedback_score = 0.5;
  ASSERT_TRUE(upsert_graph_edges(*f.store, moved));
  // March lies before the rewrite's start in May, so the edge is found only because it kept its
  // January start. A rewritten node takes the new start instead, as checked above.
  auto edges = graph_edges_as_of(*f.store, "2024-03-01T00:00:00Z", std::nullopt).value();
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges[0].src_id, "a");
  EXPECT_EQ(edges[0].rel_type, GraphRelType::TriggersSkill);
  EXPECT_EQ(edges[0].valid_from, "2024-01-01T00:00:00Z");
  EXPECT_EQ(edges[0].weight, 2.5);
  EXPECT_EQ(edges[0].feedback_score, 0.5);
  EXPECT_EQ(edges[0].valid_to, "2030-01-01T00:00:00Z");
}

TEST(GraphAsOf, RelationNamesParseExactly) {
  for (auto rel : {GraphRelType::DerivedFrom, GraphRelType::GovernedBy, GraphRelType::TriggersSkill,
                   GraphRelType::UsesMcp, GraphRelType::RelatesTo, GraphRelType::SupersededBy}) {
    EXPECT_EQ(parse_rel_type(rel_type_name(rel)).value(), rel);
  }
  auto lower = parse_rel_type("relates_to");
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().message(), "Invalid configuration: Unknown graph rel_type: relates_to");
  EXPECT_FALSE(parse_rel_type(" RELATES_TO"));
}

TEST(GraphAsOf, SnapshotHoldsBothReadsAtOneTime) {
  StoreFixture f;
  ASSERT_TRUE(upsert_graph_nodes(*f.store, node("old", "2024-01-01T00:00:00Z",
                                                "2025-01-01T00:00:00Z", "2024-01-01T00:00:00Z")));
  ASSERT_TRUE(upsert_graph_nodes(
      *f.store, node("current", "2025-01-01T00:00:00Z", std::nullopt, "2025-01-01T00:00:00Z")));
  ASSERT_TRUE(upsert_graph_edges(*f.store, edge("e1", "2024-01-01T00:00:00Z",
                                                "2024-09-01T00:00:00Z", "2024-01-01T00:00:00Z")));
  ASSERT_TRUE(upsert_graph_edges(
      *f.store, edge("e2", "2024-06-01T00:00:00Z", std::nullopt, "2024-06-01T00:00:00Z")));
  // July 2024 sees old with both edges; June 2025 sees current with e2 alone, since e1 ended in
  // September 2024.
  for (const char* at : {"2024-07-01T00:00:00Z", "2025-06-01T00:00:00Z"}) {
    auto snapshot = graph_as_of(*f.store, at, std::nullopt);
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    EXPECT_EQ(snapshot->nodes, graph_nodes_as_of(*f.store, at, std::nullopt).value()) << at;
    EXPECT_EQ(snapshot->edges, graph_edges_as_of(*f.store, at, std::nullopt).value()) << at;
  }
  auto mid = graph_as_of(*f.store, "2024-07-01T00:00:00Z", std::nullopt).value();
  ASSERT_EQ(mid.nodes.size(), 1u);
  EXPECT_EQ(mid.nodes[0].id, "old");
  EXPECT_EQ(mid.edges.size(), 2u);
  // Ranking's read: the same rows in the same order, with the columns it uses.
  ASSERT_TRUE(upsert_graph_nodes(
      *f.store, {"payload", "skill", "Label B", "codex", "proj", R"({"file_path":"a.cpp"})",
                 "2024-02-01T00:00:00Z", std::nullopt, "2024-03-01T00:00:00Z"}));
  // Two nodes are valid at either time, so order is tested too: payload before old in July 2024,
  // current before payload now.
  for (const std::optional<std::string> at :
       {std::optional<std::string>("2024-07-01T00:00:00Z"), std::optional<std::string>()}) {
    const auto full = graph_as_of(*f.store, at, std::nullopt).value();
    const auto ranking = ranking_graph_as_of(*f.store, at).value();
    ASSERT_EQ(ranking.nodes.size(), full.nodes.size()) << at.value_or("now");
    for (std::size_t i = 0; i < full.nodes.size(); ++i) {
      // The binding names all nine fields, so a field added to GraphNode stops the build here
      // until someone decides whether ranking carries it. Owner and times are expected blank.
      const auto& [id, kind, label, agent, project, payload, from, to, recorded] = full.nodes[i];
      EXPECT_EQ(ranking.nodes[i],
                (GraphNode{id, kind, label, "", "", payload, "", std::nullopt, ""}));
    }
    EXPECT_EQ(ranking.edges, full.edges);
  }
}

TEST(GraphAsOf, EmptyTablesGiveEmptyLists) {
  StoreFixture f;
  EXPECT_TRUE(graph_nodes_as_of(*f.store, std::nullopt, std::nullopt).value().empty());
  EXPECT_TRUE(graph_edges_as_of(*f.store, std::nullopt, std::nullopt).value().empty());
  const auto snapshot = graph_as_of(*f.store, std::nullopt, std::nullopt).value();
  EXPECT_TRUE(snapshot.nodes.empty() && snapshot.edges.empty());
}

}  // namespace
}  // namespace zorv::storage
