#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "storage/common_ops.hpp"
#include "storage/sql_rows.hpp"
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

// The search as one statement: every matching row scored by bm25(), joined and filtered, then
// sorted. The ranked search must return exactly its rows, in its order, with its scores.
constexpr std::string_view kReferenceFtsSearch =
    "SELECT c.id, c.parent_id, c.doc_path, c.kind, c.content, c.agent_id, c.project_id, "
    "c.visibility, bm25(chunks_fts) AS rank "
    "FROM chunks_fts "
    "JOIN chunks c ON c.rowid = chunks_fts.rowid "
    "WHERE chunks_fts MATCH ?1 "
    "AND (?2 IS NULL OR c.agent_id = ?2) "
    "AND (?3 IS NULL OR c.project_id = ?3) "
    "AND (?4 = 0 OR c.visibility = ?5 OR c.visibility = ?6 OR c.visibility = ?7) "
    "ORDER BY rank ASC "
    "LIMIT ?8";

TEST(StorageOpsSearch, RankedSearchMatchesScoringEveryRow) {
  StoreFixture f;
  // Words drawn with a Zipf law, so a few are in most rows and most in few; every fourth
  // chunk repeats an earlier one's text and place, so many rows tie on score.
  std::mt19937 rng(7);
  std::vector<double> weights;
  for (int i = 0; i < 300; ++i) weights.push_back(1.0 / (i + 1));
  std::discrete_distribution<int> word(weights.begin(), weights.end());
  const std::vector<std::string> agents = {"codex", "grok", "aider"};
  const std::vector<std::string> projects = {"proj", "other", "global"};
  const std::vector<std::string> visibilities = {"shared", "private", "global"};
  std::vector<MemoryChunk> chunks;
  for (int i = 0; i < 2400; ++i) {
    MemoryChunk c;
    if (i % 4 == 3) {
      c = chunks[static_cast<std::size_t>(rng() % chunks.size())];
    } else {
      std::string text;
      const int words = 3 + static_cast<int>(rng() % 30);
      for (int w = 0; w < words; ++w) text += (w ? " w" : "w") + std::to_string(word(rng));
      c = make_chunk("", "doc" + std::to_string(i / 6) + ".md", text, i % 6);
      c.agent_id = agents[rng() % agents.size()];
      c.project_id = projects[rng() % projects.size()];
      c.visibility = visibilities[rng() % visibilities.size()];
    }
    c.id = "c" + std::to_string(i);
    chunks.push_back(std::move(c));
  }
  ASSERT_TRUE(upsert_chunks(*f.store, chunks, kNow));

  auto reference = [](const SqliteStore& store, const FtsMatchExpression& expr,
                      const std::optional<std::string>& agent,
                      const std::optional<std::string>& project,
                      const std::optional<std::vector<std::string>>& vis, std::int64_t k) {
    std::optional<std::string> slots[3];
    if (vis) {
      for (std::size_t i = 0; i < 3 && i < vis->size(); ++i) slots[i] = (*vis)[i];
    }
    const std::int64_t filter = vis ? 1 : 0;
    auto rows = sql::query_all<ChunkSearchHit>(
        store, kReferenceFtsSearch,
        [](sql::RowReader& r) {
          ChunkSearchHit h;
          h.id = r.text(0);
          h.parent_id = r.optional_text(1);
          h.doc_path = r.text(2);
          h.content = r.text(4);
          h.visibility = r.text(7);
          h.score = -r.real(8);
          return h;
        },
        expr.text(), agent, project, filter, slots[0], slots[1], slots[2], k);
    EXPECT_TRUE(rows.has_value());
    return rows.value_or(std::vector<ChunkSearchHit>{});
  };

  using Vis = std::optional<std::vector<std::string>>;
  struct Filter {
    std::optional<std::string> agent;
    std::optional<std::string> project;
    Vis vis;
  };
  const std::vector<Filter> filters = {
      {},
      {std::string("grok"), {}, {}},
      {{}, std::string("other"), {}},
      {{}, {}, Vis(std::vector<std::string>{"private"})},
      {std::string("aider"), std::string("global"),
       Vis(std::vector<std::string>{"shared", "global"})},
      // Filters that keep one row in 27 or fewer: the ranking is read with them inside.
      {std::string("grok"), std::string("other"), Vis(std::vector<std::string>{"global"})},
      {std::string("codex"), std::string("proj"), Vis(std::vector<std::string>{"private"})},
      // Keep no row of the store: an agent without rows, an agent's project it has no rows
      // in, a visibility no row has.
      {std::string("nobody"), {}, {}},
      {std::string("grok"), std::string("nowhere"), {}},
      {{}, {}, Vis(std::vector<std::string>{"secret"})},
      // Keeps every row of the store.
      {{}, {}, Vis(std::vector<std::string>{"global", "private", "shared"})},
      // Keeps two rows in three: the search marks the rows it drops.
      {{}, {}, Vis(std::vector<std::string>{"shared", "global"})},
  };
  std::vector<std::string> queries = {
      "w0",        // in most rows
      "w0 w1 w2",  // common words only
      "w0 w1 w2 w3 w4 w5 w6 w7 w8 w9",
      "w4 w5 w6",             // no phrase in most rows, all of them together in most
      "w0 w250",              // one common, one rare
      "w1 w1 w7",             // a repeated word
      "w299 w3 missingword",  // a word no row holds
      "memory w5",            // the kind column holds it in every row
      "doc3 w2",              // a word of the path column
      "missingword",          // nothing at all
  };
  for (int i = 0; i < 16; ++i) {
    std::string q;
    const int words = 1 + static_cast<int>(rng() % 6);
    for (int w = 0; w < words; ++w) q += " w" + std::to_string(word(rng) * (rng() % 3 + 1) % 300);
    queries.push_back(q);
  }
  // A store of one agent's rows, where a filter naming that agent can keep every row.
  StoreFixture one;
  {
    std::vector<MemoryChunk> own(chunks.begin(), chunks.begin() + 600);
    for (auto& c : own) c.agent_id = "codex";
    ASSERT_TRUE(upsert_chunks(*one.store, own, kNow));
  }
  const std::vector<Filter> own_filters = {
      {std::string("codex"), {}, Vis(std::vector<std::string>{"global", "private", "shared"})},
      {std::string("codex"), std::string("proj"), {}},
      {std::string("grok"), {}, {}},
  };
  // A store where one agent owns most rows, and where a fifth of the chunks went without
  // their full-text rows (the delete trigger dropped first): a filter keeping most rows is
  // told by the rows it drops, so the rows without a chunk look kept until joined.
  StoreFixture most;
  {
    std::vector<MemoryChunk> skewed = chunks;
    for (std::size_t i = 0; i < skewed.size(); ++i) {
      if (i % 3 != 0) skewed[i].agent_id = "codex";
    }
    ASSERT_TRUE(upsert_chunks(*most.store, skewed, kNow));
    ASSERT_TRUE(run_write_job(*most.store, [](Connection& c) -> Status {
                  if (auto dropped = c.exec("DROP TRIGGER chunks_ad"); !dropped) return dropped;
                  return c.exec("DELETE FROM chunks WHERE rowid % 5 = 2");
                }).get());
  }
  const std::vector<Filter> most_filters = {
      {std::string("codex"), {}, {}},
      {std::string("codex"), {}, Vis(std::vector<std::string>{"shared", "private"})},
      {{}, {}, Vis(std::vector<std::string>{"global", "private"})},
      {std::string("grok"), {}, {}},
  };
  // A store where some rows have no agent's or project's name: the groups walked from the
  // empty key start with those.
  StoreFixture blank;
  {
    std::vector<MemoryChunk> unnamed(chunks.begin(), chunks.begin() + 600);
    for (std::size_t i = 0; i < unnamed.size(); ++i) {
      if (i % 2 == 0) unnamed[i].agent_id = "";
      if (i % 3 == 0) unnamed[i].project_id = "";
    }
    ASSERT_TRUE(upsert_chunks(*blank.store, unnamed, kNow));
  }
  const std::vector<Filter> blank_filters = {
      {std::string(""), {}, {}},
      {{}, std::string(""), {}},
      {std::string(""), std::string(""), Vis(std::vector<std::string>{"private"})},
      {std::string("grok"), std::string(""), {}},
      {{}, {}, Vis(std::vector<std::string>{"shared", "global"})},
  };
  int compared = 0;
  const auto check = [&](const SqliteStore& store, const std::vector<Filter>& fls) {
    for (const auto& q : queries) {
      const auto expr = build_fts_or_query(q);
      ASSERT_TRUE(expr) << q;
      for (const auto& fl : fls) {
        for (const std::int64_t k : {1, 5, 15, 40, 100}) {
          const auto want = reference(store, *expr, fl.agent, fl.project, fl.vis, k);
          auto got = fts_search_chunks(store, *expr, fl.agent, fl.project, fl.vis,
                                       static_cast<std::uint64_t>(k));
          ASSERT_TRUE(got.has_value()) << got.error().message();
          ASSERT_EQ(got->size(), want.size()) << q << " k=" << k;
          for (std::size_t i = 0; i < want.size(); ++i) {
            ASSERT_EQ((*got)[i].id, want[i].id) << q << " k=" << k << " at " << i;
            // Bit-equal, not merely close: ties are broken by the order alone.
            ASSERT_EQ((*got)[i].score, want[i].score) << q << " k=" << k << " at " << i;
            ASSERT_EQ((*got)[i].content, want[i].content);
            ASSERT_EQ((*got)[i].parent_id, want[i].parent_id);
          }
          compared += want.empty() ? 0 : 1;
        }
      }
    }
  };
  check(*f.store, filters);
  check(*one.store, own_filters);
  check(*most.store, most_filters);
  check(*blank.store, blank_filters);
  EXPECT_GT(compared, 400);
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
