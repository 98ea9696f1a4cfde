#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "storage/common_ops.hpp"
#include "storage_ops_test_support.hpp"

namespace zorv::storage {
namespace {

using testing::kNow;
using testing::make_chunk;
using testing::StoreFixture;
using testing::unit_vector;

std::set<std::string> ids_of(const std::vector<ChunkSearchHit>& hits) {
  std::set<std::string> ids;
  for (const auto& h : hits) ids.insert(h.id);
  return ids;
}

TEST(StorageOpsSearch, BuildFtsOrQuery) {
  struct Case {
    std::string text;
    std::optional<std::string> query;
  };
  const std::vector<Case> cases = {
      {"multi-agent", R"("multi" OR "agent")"},
      {"a/b", std::nullopt},
      {"C++", std::nullopt},
      {"\"unbalanced", R"("unbalanced")"},
      {"NOT", R"("NOT")"},
      {"ADR-016", R"("ADR" OR "016")"},
      {"", std::nullopt},
      {"  \t ", std::nullopt},
      {"a b 1 ?", std::nullopt},
      {"café naïve", R"("café" OR "naïve")"},
      {"é", R"("é")"},  // one letter, but two bytes
      {"日本語", R"("日本語")"},
      {"Set retry_limit to 3 in the guide!",
       R"("Set" OR "retry_limit" OR "to" OR "in" OR "the" OR "guide")"},
      {"snake_case_name on-call", R"("snake_case_name" OR "on" OR "call")"},
      {"NOT AND OR NEAR", R"("NOT" OR "AND" OR "OR" OR "NEAR")"},
      {"(alpha) \"beta\" *gamma^ col:delta", R"("alpha" OR "beta" OR "gamma" OR "col" OR "delta")"},
      {"go go", R"("go" OR "go")"},
      {"ab\xff\xfe"
       "cd",
       R"("ab" OR "cd")"},  // bytes that are not UTF-8 separate words
  };
  for (const auto& c : cases) {
    const auto built = build_fts_or_query(c.text);
    EXPECT_EQ(built ? std::optional(built->text()) : std::nullopt, c.query) << c.text;
  }
}

// User text never changes the query's logic or raises a syntax error: each input finds exactly
// the chunks holding any of its words.
TEST(StorageOpsSearch, FtsInputIsAlwaysWordsJoinedByOr) {
  StoreFixture f;
  ASSERT_TRUE(upsert_chunks(
      *f.store,
      {make_chunk("multi", "d1", "multi agent routing"), make_chunk("ab", "d2", "the a/b plan"),
       make_chunk("cpp", "d3", "C++ templates"),
       make_chunk("quote", "d4", "unbalanced quotes handled"),
       make_chunk("not", "d5", "NOT operator docs"),
       make_chunk("adr", "d6", "ADR 016 decision record"), make_chunk("cafe", "d7", "café au lait"),
       make_chunk("jp", "d8", "日本語 テキスト"), make_chunk("both", "d9", "alpha beta"),
       make_chunk("alpha", "d10", "alpha only")},
      kNow));
  struct Case {
    std::string query;
    std::set<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"multi-agent", {"multi"}},
      {"a/b", {}},
      {"C++", {}},
      {"\"unbalanced", {"quote"}},
      {"NOT", {"not"}},
      {"ADR-016", {"adr"}},
      {"", {}},
      {"café", {"cafe"}},
      {"日本語", {"jp"}},
      {"NOT AND OR NEAR", {"not"}},
      // As FTS5 syntax this would exclude "both"; here every word is a plain alternative.
      {"alpha NOT beta", {"alpha", "both", "not"}},
      {"alpha AND beta", {"alpha", "both"}},
      {"NEAR(alpha beta)", {"alpha", "both"}},
      {"\"alpha\" OR (beta", {"alpha", "both"}},
      {"content:alpha", {"alpha", "both"}},
      {"alph*", {}},
  };
  for (const auto& c : cases) {
    auto hits = fts_search_chunks(*f.store, c.query, std::nullopt, std::nullopt, std::nullopt, 100);
    ASSERT_TRUE(hits.has_value()) << c.query << ": " << hits.error().message();
    EXPECT_EQ(ids_of(*hits), c.ids) << c.query;
  }
}

TEST(StorageOpsSearch, FtsFiltersLimitsAndScores) {
  StoreFixture f;
  std::vector<MemoryChunk> chunks;
  for (int i = 0; i < 120; ++i) {
    auto c = make_chunk("bulk" + std::to_string(i), "bulk.md", "bulk word " + std::to_string(i), i);
    // Longer texts rank lower, so the scores differ.
    c.content += std::string(static_cast<std::size_t>(i % 7), 'x') + " filler";
    chunks.push_back(c);
  }
  auto priv = make_chunk("priv", "p.md", "needle private");
  priv.visibility = "private";
  priv.parent_id = "parent-1";
  auto glob = make_chunk("glob", "g.md", "needle global");
  glob.visibility = "global";
  glob.project_id = "";
  auto other = make_chunk("other", "o.md", "needle other agent");
  other.agent_id = "grok";
  chunks.insert(chunks.end(), {priv, glob, other});
  ASSERT_TRUE(upsert_chunks(*f.store, chunks, kNow));

  auto search = [&](std::string q, std::optional<std::string> agent,
                    std::optional<std::string> project, std::optional<std::vector<std::string>> vis,
                    std::uint64_t limit) {
    auto r = fts_search_chunks(*f.store, std::move(q), std::move(agent), std::move(project),
                               std::move(vis), limit);
    EXPECT_TRUE(r.has_value());
    return r.value_or(std::vector<ChunkSearchHit>{});
  };

  EXPECT_EQ(search("bulk", {}, {}, {}, 0).size(), 1u);
  auto top = search("bulk", {}, {}, {}, 500);
  ASSERT_EQ(top.size(), 100u);
  for (std::size_t i = 1; i < top.size(); ++i) EXPECT_GE(top[i - 1].score, top[i].score);
  for (const auto& h : top) EXPECT_GT(h.score, 0.0);

  EXPECT_EQ(ids_of(search("needle", {}, {}, {}, 10)),
            (std::set<std::string>{"priv", "glob", "other"}));
  EXPECT_TRUE(search("needle", {}, {}, std::vector<std::string>{}, 10).empty());
  EXPECT_EQ(ids_of(search("needle", {}, {}, std::vector<std::string>{"private"}, 10)),
            std::set<std::string>{"priv"});
  // Only the first three values count.
  EXPECT_EQ(
      ids_of(search("needle", {}, {}, std::vector<std::string>{"private", "x", "y", "global"}, 10)),
      std::set<std::string>{"priv"});
  EXPECT_EQ(ids_of(search("needle", std::string("grok"), {}, {}, 10)),
            std::set<std::string>{"other"});
  EXPECT_EQ(ids_of(search("needle", {}, std::string(""), {}, 10)), std::set<std::string>{"glob"});

  auto hit = search("private", {}, {}, {}, 10);
  ASSERT_EQ(hit.size(), 1u);
  EXPECT_EQ(hit[0].parent_id, std::optional<std::string>("parent-1"));
  auto no_parent = search("global", {}, {}, {}, 10);
  ASSERT_EQ(no_parent.size(), 1u);
  EXPECT_EQ(no_parent[0].parent_id, std::nullopt);
  EXPECT_EQ(no_parent[0].visibility, "global");
}

TEST(StorageOpsSearch, VectorSearchStaysInItsPartition) {
  StoreFixture f;
  auto a = make_chunk("a", "d", "a");
  auto b = make_chunk("b", "d", "b");
  auto elsewhere = make_chunk("e", "d", "e");
  elsewhere.project_id = "other";
  auto near = unit_vector(0);
  near[1] = 0.5f;
  ASSERT_TRUE(upsert_chunk_with_vector(*f.store, a, unit_vector(0)));
  ASSERT_TRUE(upsert_chunk_with_vector(*f.store, b, near));
  ASSERT_TRUE(upsert_chunk_with_vector(*f.store, elsewhere, unit_vector(0)));

  auto hits = vector_search_chunks(*f.store, "codex", "proj", unit_vector(0), 10);
  ASSERT_TRUE(hits.has_value()) << hits.error().message();
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].id, "a");
  EXPECT_DOUBLE_EQ((*hits)[0].score, 1.0);
  EXPECT_EQ((*hits)[1].id, "b");
  EXPECT_NEAR((*hits)[1].score, 1.0 / 1.5, 1e-6);

  EXPECT_EQ(vector_search_chunks(*f.store, "codex", "proj", unit_vector(0), 0)->size(), 1u);
  EXPECT_EQ(ids_of(*vector_search_chunks(*f.store, "codex", "other", unit_vector(0), 10)),
            std::set<std::string>{"e"});
  EXPECT_TRUE(vector_search_chunks(*f.store, "grok", "proj", unit_vector(0), 10)->empty());
  // Another width, or no vector at all, finds nothing and is no error.
  auto wide = vector_search_chunks(*f.store, "codex", "proj", unit_vector(0, 768), 10);
  ASSERT_TRUE(wide.has_value());
  EXPECT_TRUE(wide->empty());
  EXPECT_TRUE(vector_search_chunks(*f.store, "codex", "proj", {}, 10)->empty());
}

TEST(StorageOpsSearch, GetChunkKeepsTheOrderAsked) {
  StoreFixture f;
  auto a = make_chunk("a", "d", "alpha", 0);
  a.parent_id = "p";
  a.metadata_json = R"({"k":1})";
  auto b = make_chunk("b", "d", "beta", 1);
  ASSERT_TRUE(upsert_chunks(*f.store, {a, b}, kNow));
  EXPECT_EQ(get_chunk(*f.store, {}), Result<std::vector<MemoryChunk>>({}));
  EXPECT_EQ(get_chunk(*f.store, {"b", "x", "a", "b"}), Result<std::vector<MemoryChunk>>({b, a, b}));
}

}  // namespace
}  // namespace zorv::storage
