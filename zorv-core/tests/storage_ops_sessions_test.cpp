/*
 * Checks how the store keeps session states, stage histories, baselines, branch strikes, memory
 * suggestions, graph rows and rule evidence. Each test has its own fixture and so starts from an
 * empty store. The usual pattern is to write a row, write the same key again with other values,
 * and read it back, which shows the columns the second write replaces and those that keep the
 * first write's value. Where the read functions don't show enough, raw SQL counts the rows that
 * match in every column of interest. Two tests let eight threads write to one store, to show that
 * a call's check and its write can't be split by another caller.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "storage/common_ops.hpp"
#include "storage/graph/bitemporal_graph.hpp"
#include "storage/shared_db.hpp"
#include "storage_ops_test_support.hpp"

namespace zorv::storage {
namespace {

using testing::StoreFixture;

// A state is keyed by project and branch, with case counting: "main" and "Main" are two rows.
// Asking for a row not yet written succeeds with an empty optional, so callers must tell that
// apart from an error.
TEST(StorageOpsSessions, SessionStateUpsertAndRead) {
  StoreFixture f;
  EXPECT_EQ(get_session_state(*f.store, "p", "main"),
            Result<std::optional<SessionStateEntry>>(std::nullopt));
  SessionStateEntry first{"p", "main", 1, "# one", "abc", "2024-01-01T00:00:00Z"};
  // The upsert replaces the whole row: the missing sha here must come back as missing, not as the
  // "abc" of the first write.
  SessionStateEntry second{"p", "main", 2, "# two", std::nullopt, "2024-01-02T00:00:00Z"};
  SessionStateEntry other_branch{"p", "Main", 7, "# other", "def", "t"};
  ASSERT_TRUE(upsert_session_state(*f.store, first));
  ASSERT_TRUE(upsert_session_state(*f.store, other_branch));
  ASSERT_TRUE(upsert_session_state(*f.store, second));  // clears head_sha
  EXPECT_EQ(get_session_state(*f.store, "p", "main"),
            Result<std::optional<SessionStateEntry>>(second));
  EXPECT_EQ(get_session_state(*f.store, "p", "Main"),
            Result<std::optional<SessionStateEntry>>(other_branch));
}

// History is only added to, and the listing's limit is held between 1 and 100.
TEST(StorageOpsSessions, StageHistoryNewestFirstAndClamped) {
  StoreFixture f;
  EXPECT_EQ(list_stage_history(*f.store, "p", "main", 10),
            Result<std::vector<StageHistoryEntry>>({}));
  for (int i = 1; i <= 3; ++i) {
    // Only the second stage has a sha, so finding "sha2" at index 1 confirms that the three rows
    // come back in reverse order.
    ASSERT_TRUE(append_stage_history(*f.store, "p", "main", i, "stage " + std::to_string(i),
                                     i == 2 ? std::optional<std::string>("sha2") : std::nullopt));
  }
  // A row of another branch in the same project; the size of 3 below shows that it stays out of
  // the list.
  ASSERT_TRUE(append_stage_history(*f.store, "p", "dev", 9, "elsewhere", std::nullopt));
  auto list = list_stage_history(*f.store, "p", "main", 1000);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].stage_idx, 3);
  EXPECT_EQ((*list)[1].head_sha, std::optional<std::string>("sha2"));
  EXPECT_EQ((*list)[2].summary_md, "stage 1");
  // Neither the id nor the time is passed to append_stage_history: ids grow with each append, and
  // recorded_at is filled in as a text ending in "Z".
  EXPECT_GT((*list)[0].id, (*list)[1].id);
  EXPECT_FALSE((*list)[0].recorded_at.empty());
  EXPECT_EQ((*list)[0].recorded_at.back(), 'Z');
  EXPECT_EQ(list_stage_history(*f.store, "p", "main", 0)->size(), 1u);

  // Ten rows more than the upper bound, so asking for 500 gives 100.
  for (int i = 0; i < 110; ++i) ASSERT_TRUE(append_stage_history(*f.store, "q", "b", i, "s", {}));
  EXPECT_EQ(list_stage_history(*f.store, "q", "b", 500)->size(), 100u);
}

TEST(StorageOpsSessions, LatestBaselineIsTheOneInsertedLast) {
  StoreFixture f;
  EXPECT_EQ(latest_baseline_snapshot(*f.store, "p", "main"),
            Result<std::optional<BaselineSnapshotEntry>>(std::nullopt));
  BaselineSnapshotEntry one{
      "base:1", "p", "main", "sha1", R"({"passed":1})", "{}", "2024-02-01T00:00:00Z"};
  // Recorded a year before base:1 but inserted after it, so choosing the latest by recorded_at
  // would return the wrong row.
  BaselineSnapshotEntry two{"base:2", "p", "main", "sha2", "{}", "{}", "2023-01-01T00:00:00Z"};
  ASSERT_TRUE(upsert_baseline_snapshot(*f.store, one));
  ASSERT_TRUE(upsert_baseline_snapshot(*f.store, two));
  EXPECT_EQ(latest_baseline_snapshot(*f.store, "p", "main"),
            Result<std::optional<BaselineSnapshotEntry>>(two));

  // Saved again: new columns, but the project, branch and position of the first write.
  ASSERT_TRUE(upsert_baseline_snapshot(*f.store, "base:1", "other", "dev", "sha1b",
                                       R"({"passed": 2 })", R"({"a.rs":"h"})"));
  // Rewriting base:1 doesn't make it the latest again, and since it stays under "p" and "main",
  // nothing appears for "other" and "dev".
  EXPECT_EQ(latest_baseline_snapshot(*f.store, "p", "main")->value().id, "base:2");
  EXPECT_EQ(latest_baseline_snapshot(*f.store, "other", "dev"),
            Result<std::optional<BaselineSnapshotEntry>>(std::nullopt));
  // The summary is stored as the exact text given, odd spaces included. This form of the upsert
  // takes no time, and recorded_at is expected to change from the first write's value.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM baseline_snapshots WHERE id = 'base:1' AND "
                    "project_id = 'p' AND head_sha = 'sha1b' AND "
                    "test_summary_json = '{\"passed\": 2 }' AND recorded_at != "
                    "'2024-02-01T00:00:00Z'"),
            1);
}

TEST(StorageOpsSessions, BranchStrikes) {
  StoreFixture f;
  EXPECT_EQ(get_branch_strikes(*f.store, "p", "main"),
            Result<std::optional<BranchStrikeEntry>>(std::nullopt));
  EXPECT_EQ(record_branch_strike(*f.store, "p", "main", "boom", "base1"), Result<std::int64_t>(1));
  // A strike without a baseline keeps the one known before, while a strike without an error text
  // drops the old text.
  EXPECT_EQ(record_branch_strike(*f.store, "p", "main", std::nullopt, std::nullopt),
            Result<std::int64_t>(2));
  auto row = get_branch_strikes(*f.store, "p", "main");
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((*row)->strike_count, 2);
  EXPECT_EQ((*row)->last_error, std::nullopt);  // a strike without text clears it
  EXPECT_EQ((*row)->last_baseline_sha, std::optional<std::string>("base1"));

  // A reset sets the count to 0 but keeps the row and its baseline sha, so the next strike counts
  // as 1 again.
  ASSERT_TRUE(reset_branch_strikes(*f.store, "p", "main"));
  row = get_branch_strikes(*f.store, "p", "main");
  EXPECT_EQ((*row)->strike_count, 0);
  EXPECT_EQ((*row)->last_baseline_sha, std::optional<std::string>("base1"));
  EXPECT_EQ(record_branch_strike(*f.store, "p", "main", "again", "base2"), Result<std::int64_t>(1));
  EXPECT_EQ(get_branch_strikes(*f.store, "p", "main")->value().last_baseline_sha,
            std::optional<std::string>("base2"));

  // Resetting a branch that has no strikes creates its row with a count of 0, so a present row
  // doesn't mean that a strike was ever recorded.
  ASSERT_TRUE(reset_branch_strikes(*f.store, "p", "fresh"));
  auto fresh = get_branch_strikes(*f.store, "p", "fresh");
  ASSERT_TRUE(fresh.has_value() && fresh->has_value());
  EXPECT_EQ((*fresh)->strike_count, 0);
  EXPECT_EQ((*fresh)->last_error, std::nullopt);
  EXPECT_EQ((*fresh)->last_baseline_sha, std::nullopt);
}

// The count returned must belong to the caller's own increment. If it were read in a separate
// step, two threads could both be told the same number.
TEST(StorageOpsSessions, ConcurrentStrikesGetConsecutiveCounts) {
  StoreFixture f;
  std::vector<std::thread> threads;
  // Sized before the threads start: each one writes only its own element, so no lock is needed and
  // the vector doesn't move under them.
  std::vector<std::int64_t> counts(8, 0);
  for (std::size_t i = 0; i < counts.size(); ++i) {
    threads.emplace_back([&, i] {
      // A failed call leaves -1, which sorts to the front and fails the comparison with 1 below.
      counts[i] = record_branch_strike(*f.store, "p", "b", std::nullopt, std::nullopt).value_or(-1);
    });
  }
  for (auto& t : threads) t.join();
  // Threads finish in any order, so the counts are sorted first; they must then be exactly 1 to 8,
  // with no gap or repeat.
  std::sort(counts.begin(), counts.end());
  for (std::size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(counts[i], std::int64_t(i + 1));
}

TEST(StorageOpsSuggestions, Ledger) {
  StoreFixture f;
  EXPECT_EQ(memory_suggestion_exists(*f.store, "k1"), Result<bool>(false));
  EXPECT_EQ(count_stage_suggestions(*f.store, "p", "main", 1), Result<std::int64_t>(0));

  ASSERT_TRUE(upsert_memory_suggestion(
      *f.store, {"k1", "p", "main", 1, "long_term", "pending_user_approval", "t1"}));
  // The same key with every other field changed. Only the status and tier are taken over; project,
  // branch, stage and creation time stay, so k1 still counts for "main" stage 1 and not for "dev"
  // stage 5.
  ASSERT_TRUE(
      upsert_memory_suggestion(*f.store, {"k1", "q", "dev", 5, "global", "declined", "t2"}));
  EXPECT_EQ(memory_suggestion_exists(*f.store, "k1"), Result<bool>(true));
  EXPECT_EQ(memory_suggestion_exists(*f.store, "K1"), Result<bool>(false));
  EXPECT_EQ(count_stage_suggestions(*f.store, "p", "main", 1), Result<std::int64_t>(1));
  EXPECT_EQ(count_stage_suggestions(*f.store, "q", "dev", 5), Result<std::int64_t>(0));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM memory_suggestions WHERE status = 'declined' AND "
                    "recommended_tier = 'global' AND created_at = 't1' AND stage_idx = 1"),
            1);

  // The count ignores the status: the declined k1 and the accepted k2 make 2.
  ASSERT_TRUE(
      upsert_memory_suggestion(*f.store, {"k2", "p", "main", 1, "project", "accepted", "t3"}));
  // Branch names are compared exactly, so the trailing space makes another branch, and a negative
  // stage is counted like the rest.
  ASSERT_TRUE(
      upsert_memory_suggestion(*f.store, {"k3", "p", "main ", -1, "hybrid", "accepted", "t"}));
  EXPECT_EQ(count_stage_suggestions(*f.store, "p", "main", 1), Result<std::int64_t>(2));
  EXPECT_EQ(count_stage_suggestions(*f.store, "p", "main ", -1), Result<std::int64_t>(1));
  EXPECT_EQ(count_stage_suggestions(*f.store, "p", "MAIN", 1), Result<std::int64_t>(0));
}

// An answer is recorded only while the suggestion waits (or is unknown); after that every
// answer finds the first one's row, left as it was, and answers racing each other record one.
TEST(StorageOpsSuggestions, SettlingRecordsTheFirstAnswerOnly) {
  StoreFixture f;
  const std::string waiting = "pending_user_approval";
  const MemorySuggestionRecord asked{"k", "p", "main", 1, "long_term", waiting, "t1"};
  ASSERT_TRUE(upsert_memory_suggestion(*f.store, asked));
  auto declined = asked;
  declined.status = "declined";
  // An empty optional means this answer was recorded; a row means an earlier answer stands, and it
  // is that row. Callers must not read the empty result as "not found".
  EXPECT_EQ(settle_memory_suggestion(*f.store, declined, waiting),
            Result<std::optional<MemorySuggestionRecord>>(std::nullopt));
  auto accepted = asked;
  accepted.status = "accepted";
  accepted.recommended_tier = "global";
  // The late answer also carries another tier, so getting the declined row back shows that neither
  // its status nor its tier was written.
  EXPECT_EQ(settle_memory_suggestion(*f.store, accepted, waiting),
            Result<std::optional<MemorySuggestionRecord>>(declined));
  EXPECT_EQ(memory_suggestion(*f.store, "k"),
            Result<std::optional<MemorySuggestionRecord>>(declined));
  EXPECT_EQ(memory_suggestion(*f.store, "K"),
            Result<std::optional<MemorySuggestionRecord>>(std::nullopt));

  // Unknown: the answer is the whole row.
  const MemorySuggestionRecord fresh{"n", "p", "dev", 2, "project", "accepted", "t2"};
  EXPECT_EQ(settle_memory_suggestion(*f.store, fresh, waiting),
            Result<std::optional<MemorySuggestionRecord>>(std::nullopt));
  EXPECT_EQ(memory_suggestion(*f.store, "n"), Result<std::optional<MemorySuggestionRecord>>(fresh));

  // A new waiting suggestion under its own key, since "k" is already settled.
  auto racing = asked;
  racing.dedup_key = "r";
  ASSERT_TRUE(upsert_memory_suggestion(*f.store, racing));
  std::atomic<int> recorded = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto answer = racing;
      // Half of the threads accept and half decline, so the race is between different answers and
      // not just repeats of one.
      answer.status = i % 2 ? "accepted" : "declined";
      auto settled = settle_memory_suggestion(*f.store, answer, waiting);
      // Both levels are needed: the call must succeed, and it must return no earlier row. The
      // other seven threads get the winner's row and don't count.
      if (settled && !*settled) ++recorded;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(recorded.load(), 1);
}

TEST(StorageOpsGraph, NodeAndEdgeUpsertsKeepTheirFixedColumns) {
  StoreFixture f;
  GraphNode node{"n1",
                 "lesson",
                 "first",
                 "codex",
                 "p",
                 "{}",
                 "2024-01-01T00:00:00Z",
                 "2024-02-01T00:00:00Z",
                 "2024-01-01T00:00:00Z"};
  ASSERT_TRUE(upsert_graph_nodes(*f.store, node));
  // Every field but the id differs. Agent and project keep their first values; kind, label,
  // payload and both validity times are replaced, and the missing end time clears the old one.
  GraphNode moved{"n1",
                  "skill",
                  "second",
                  "grok",
                  "q",
                  R"({"a":1})",
                  "2024-03-01T00:00:00Z",
                  std::nullopt,
                  "2024-03-01T00:00:00Z"};
  ASSERT_TRUE(upsert_graph_nodes(*f.store, moved));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM graph_nodes WHERE agent_id = 'codex' AND "
                    "project_id = 'p' AND kind = 'skill' AND label = 'second' AND "
                    "payload_json = '{\"a\":1}' AND valid_to IS NULL AND "
                    "valid_from = '2024-03-01T00:00:00Z'"),
            1);

  // No node "n2" is inserted, yet the edge is expected to be stored: an edge's ends need not exist
  // as nodes.
  GraphEdge edge{"e1",
                 "n1",
                 "n2",
                 GraphRelType::SupersededBy,
                 0.5,
                 0.1,
                 "2024-01-01T00:00:00Z",
                 std::nullopt,
                 "2024-01-01T00:00:00Z"};
  ASSERT_TRUE(upsert_graph_edges(*f.store, edge));
  // For an edge, the ends, the relation and valid_from are fixed by the first write, so unlike a
  // node's, its start doesn't move. Weight, feedback, end time and recorded_at follow the last
  // write.
  GraphEdge again{"e1",
                  "x",
                  "y",
                  GraphRelType::UsesMcp,
                  0.9,
                  -1.0,
                  "2025-01-01T00:00:00Z",
                  "2024-06-01T00:00:00Z",
                  "2024-06-01T00:00:00Z"};
  ASSERT_TRUE(upsert_graph_edges(*f.store, again));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM graph_edges WHERE src_id = 'n1' AND dst_id = 'n2' AND "
                    "rel_type = 'SUPERSEDED_BY' AND valid_from = '2024-01-01T00:00:00Z' AND "
                    "weight = 0.9 AND feedback_score = -1.0 AND "
                    "valid_to = '2024-06-01T00:00:00Z' AND recorded_at = valid_to"),
            1);
}

TEST(StorageOpsGraph, PruneComparesTimes) {
  StoreFixture f;
  const std::string cutoff = "2024-05-01T10:00:00Z";
  // The edges differ only in id and end time, so the end time alone decides which are pruned.
  auto edge = [](std::string id, std::optional<std::string> valid_to) {
    return GraphEdge{std::move(id),
                     "a",
                     "b",
                     GraphRelType::RelatesTo,
                     1.0,
                     0.0,
                     "2024-01-01T00:00:00Z",
                     std::move(valid_to),
                     "2024-01-01T00:00:00Z"};
  };
  ASSERT_TRUE(upsert_graph_edges(*f.store, edge("past", "2024-05-01T09:59:59Z")));
  ASSERT_TRUE(upsert_graph_edges(*f.store, edge("equal", cutoff)));
  ASSERT_TRUE(upsert_graph_edges(*f.store, edge("open", std::nullopt)));
  // As text this sorts after the cut-off, but it ends half a second before it.
  ASSERT_TRUE(upsert_graph_edges(*f.store, edge("fraction", "2024-05-01T09:59:59.5Z")));
  // As text this sorts before the cut-off, but it ends a quarter second after it.
  ASSERT_TRUE(upsert_graph_edges(*f.store, edge("later", "2024-05-01T10:00:00.25Z")));

  // "past" and "fraction" go. The bound is strict, so "equal" stays, and an edge without an end
  // doesn't expire. Comparing text would also take "later", because "." sorts before "Z".
  EXPECT_EQ(prune_expired_graph_edges(*f.store, cutoff), Result<std::uint64_t>(2));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM graph_edges WHERE id IN ('equal', 'open', 'later')"), 3);
  EXPECT_EQ(prune_expired_graph_edges(*f.store, cutoff), Result<std::uint64_t>(0));
}

TEST(StorageOpsGraph, RelTypeNamesPassTheTableCheck) {
  StoreFixture f;
  // Relies on SupersededBy being the last enumerator and on the values running from 0 without
  // gaps; a type added after it would not be reached by this loop.
  for (int i = 0; i <= static_cast<int>(GraphRelType::SupersededBy); ++i) {
    const auto rel = static_cast<GraphRelType>(i);
    GraphEdge e{"e" + std::to_string(i), "a", "b", rel, 1.0, 0.0, "t", std::nullopt, "t"};
    ASSERT_TRUE(upsert_graph_edges(*f.store, e)) << rel_type_name(rel);
  }
  EXPECT_EQ(rel_type_name(GraphRelType::TriggersSkill), "TRIGGERS_SKILL");
  // Counting distinct names shows that no two types are written under the same one. The number has
  // to change when a type is added.
  EXPECT_EQ(f.count("SELECT COUNT(DISTINCT rel_type) FROM graph_edges"), 6);
}

// A second write under the same id replaces the evidence and the confidence only.
TEST(StorageOpsEvidence, UpsertKeepsRuleTierSourceAndTime) {
  StoreFixture f;
  ASSERT_TRUE(upsert_rule_evidence(*f.store, "ev:1", "rule", "long_term", R"(["a"])",
                                   std::string("chunk-1"), 0.4));
  // A separate connection to the same file sees only committed data, so this also shows that the
  // upsert has committed by the time it returns.
  auto conn = testing::open_plain(f.dir.path() / "shared.db");
  // The store sets created_at itself, so it is read before the second write to have something to
  // compare with.
  const auto created = testing::query_text(conn, "SELECT created_at FROM rule_evidence");
  ASSERT_TRUE(
      upsert_rule_evidence(*f.store, "ev:1", "other", "global", R"(["b","c"])", std::nullopt, 1.0));
  // In SQL, joining with NULL gives NULL, so a source_chunk_id cleared by the second write would
  // spoil the whole text. The confidence reads "1.0" because it is stored as a real number.
  EXPECT_EQ(testing::query_text(conn,
                                "SELECT rule_key || '|' || tier || '|' || source_chunk_id "
                                "|| '|' || evidence_json || '|' || confidence || '|' || "
                                "created_at FROM rule_evidence"),
            "rule|long_term|chunk-1|[\"b\",\"c\"]|1.0|" + created);
}

}  // namespace
}  // namespace zorv::storage
