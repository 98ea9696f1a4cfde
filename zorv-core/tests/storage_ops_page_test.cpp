/*
 * Checks the paged listing of stored documents and the two chunk catalogs, from the query to the
 * serialized JSON. The listing reads through the same store the rows were written with, while the
 * catalog functions get only a home directory and find the database from it, so the catalog test
 * builds its home on the fixture's directory. Expected values rest on what make_chunk fills in:
 * kind "memory", agent "codex", project "proj" and 3 tokens.
 */
#include <gtest/gtest.h>

#include "core/home_layout.hpp"
#include "projects/chunk_listings.hpp"
#include "storage/common_ops.hpp"
#include "storage_ops_test_support.hpp"
#include "util/json.hpp"

namespace zorv::storage {
namespace {

using testing::make_chunk;
using testing::StoreFixture;
using testing::unit_vector;

// Keeps the page's order, so comparing the result with a list checks the sorting as well as the
// contents.
std::vector<std::string> doc_paths(const PersistedMemoryPage& page) {
  std::vector<std::string> out;
  for (const auto& s : page.items) out.push_back(s.doc_path);
  return out;
}

TEST(StorageOpsPage, EmptyStoreGivesZeroTotalsAndAllKeys) {
  StoreFixture f;
  auto page = list_persisted_memories(*f.store, std::nullopt, std::nullopt, 40, 0);
  ASSERT_TRUE(page.has_value());
  // Compared as one string, which pins the key order too; an empty store still reports its vector
  // width and an items array.
  EXPECT_EQ(json::write_compact(serialize_persisted_memory_page(*page)),
            R"({"total_chunks":0,"total_vectors":0,"total_docs":0,"vec_dim":384,"items":[]})");
}

TEST(StorageOpsPage, AggregatesFiltersAndPages) {
  StoreFixture f;
  // Written at different times; "older.md" last touched before "newer.md". The fraction makes
  // the text order disagree with the time order.
  auto o1 = make_chunk("o1", "older.md", "zeta text");
  auto o2 = make_chunk("o2", "older.md", std::string(300, 'b') + "é");
  o2.agent_id = "aider";
  o2.kind = "doc";
  ASSERT_TRUE(upsert_chunks(*f.store, {o1, o2}, "2024-05-01T10:00:00Z"));
  // Same document, but only n1 holds the word searched for below, so a filtered token sum (10) can
  // be told from the whole one (10 + 3 = 13).
  auto n1 = make_chunk("n1", "newer.md", "Needle_here");
  n1.project_id = "";
  n1.token_count = 10;
  auto n2 = make_chunk("n2", "newer.md", "no match");
  ASSERT_TRUE(upsert_chunks(*f.store, {n1, n2}, "2024-05-01T10:00:00.5Z"));
  auto s1 = make_chunk("s1", "skill.md", "skill body");
  s1.kind = "skill";
  ASSERT_TRUE(upsert_chunks(*f.store, {s1}, "2024-04-01T00:00:00Z"));
  ASSERT_TRUE(upsert_chunk_with_vector(*f.store, make_chunk("o3", "older.md", "zeta", 2),
                                       unit_vector(0)));  // stamped now: newest

  auto page = list_persisted_memories(*f.store, std::nullopt, std::nullopt, 40, 0);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(page->total_chunks, 6u);
  EXPECT_EQ(page->total_vectors, 1u);
  EXPECT_EQ(page->total_docs, 3u);
  EXPECT_EQ(doc_paths(*page), (std::vector<std::string>{"older.md", "newer.md", "skill.md"}));
  const auto& older = page->items[0];
  // Several chunks make one row. Kind, agent and preview are expected to be the smallest in the
  // group: "doc" before "memory", "aider" before "codex", "bbb" before "zeta". Tokens are summed:
  // 3 + 3 + 3 = 9.
  EXPECT_EQ(older.kind, "doc");
  EXPECT_EQ(older.agent_id, "aider");
  EXPECT_EQ(older.chunk_count, 3u);
  EXPECT_EQ(older.vector_count, 1u);
  EXPECT_EQ(older.total_tokens, 9u);
  // The smallest content, cut at 220 characters (the 2-byte letter lies beyond).
  EXPECT_EQ(older.preview, std::string(220, 'b'));
  EXPECT_EQ(page->items[1].project_id, "");
  EXPECT_EQ(page->items[1].updated_at, "2024-05-01T10:00:00.5Z");

  // Filtered: aggregates cover the matching chunks only, totals stay whole.
  auto found = list_persisted_memories(*f.store, std::string("  NEEDLE "), std::string(" "), 40, 0);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->total_chunks, 6u);
  ASSERT_EQ(found->items.size(), 1u);
  EXPECT_EQ(found->items[0].chunk_count, 1u);
  EXPECT_EQ(found->items[0].total_tokens, 10u);
  EXPECT_EQ(found->items[0].preview, "Needle_here");
  // "_" is a wildcard, spaces only mean no filter.
  EXPECT_EQ(list_persisted_memories(*f.store, std::string("needle_"), {}, 40, 0)->items.size(), 1u);
  EXPECT_EQ(list_persisted_memories(*f.store, std::string("   "), {}, 40, 0)->items.size(), 3u);

  auto by_kind = [&](std::string kind) {
    return doc_paths(*list_persisted_memories(*f.store, {}, kind, 40, 0));
  };
  EXPECT_EQ(by_kind("all").size(), 3u);
  EXPECT_EQ(by_kind("skill"), std::vector<std::string>{"skill.md"});
  // Kinds are compared exactly here, and "all" lifts the filter only in lower case;
  // list_memory_chunks, tested below, is looser about both.
  EXPECT_TRUE(by_kind("Skill").empty());
  EXPECT_TRUE(by_kind("ALL").empty());

  // A limit of 0 is raised to 1. With limit 1 and offset 2 the page is the third document alone,
  // and an offset past the end gives no items but the same totals.
  EXPECT_EQ(list_persisted_memories(*f.store, {}, {}, 0, 0)->items.size(), 1u);
  EXPECT_EQ(doc_paths(*list_persisted_memories(*f.store, {}, {}, 1, 2)),
            std::vector<std::string>{"skill.md"});
  auto beyond = list_persisted_memories(*f.store, {}, {}, 40, 10);
  EXPECT_TRUE(beyond->items.empty());
  EXPECT_EQ(beyond->total_docs, 3u);

  // The variable hides the namespace for plain uses of the name, but a name before "::" is looked
  // up among namespaces and types only, so json::write_compact still compiles.
  auto json = serialize_persisted_memory_page(*found);
  EXPECT_EQ(json::write_compact(json["items"][0]),
            R"({"doc_path":"newer.md","kind":"memory","agent_id":"codex","project_id":"",)"
            R"("visibility":"shared","chunk_count":1,"vector_count":0,"total_tokens":10,)"
            R"("preview":"Needle_here","updated_at":"2024-05-01T10:00:00.5Z"})");
}

TEST(StorageOpsPage, LimitIsCappedAt200) {
  StoreFixture f;
  std::vector<MemoryChunk> chunks;
  // One document per chunk and ten more than the cap, so the cap and not the data sets the page
  // size.
  for (int i = 0; i < 210; ++i)
    chunks.push_back(make_chunk("c" + std::to_string(i), "d" + std::to_string(i), "x"));
  ASSERT_TRUE(upsert_chunks(*f.store, chunks, testing::kNow));
  EXPECT_EQ(list_persisted_memories(*f.store, {}, {}, 500, 0)->items.size(), 200u);
}

TEST(ProjectsChunkListings, NoSharedDatabaseListsNothing) {
  testing::TempDir dir;
  core::HomeLayout home(dir.path());
  EXPECT_EQ(projects::search_chat_chunks(home, std::nullopt),
            Result<std::vector<storage::ChatChunkEntry>>({}));
  EXPECT_EQ(projects::list_memory_chunks(home, std::nullopt, std::nullopt),
            Result<std::vector<storage::MemoryChunkEntry>>({}));
  // Listing must not create the database as a side effect: a home without one stays that way.
  EXPECT_FALSE(std::filesystem::exists(home.shared_db_path()));
}

TEST(ProjectsChunkListings, ChatAndChunkCatalogs) {
  StoreFixture f;
  core::HomeLayout home(f.dir.path());
  auto chat = [](std::string id, std::string agent, std::string content) {
    // The path must be built before agent is moved from on the next line, or it could lose the
    // agent's name.
    auto c = make_chunk(std::move(id), "chat://" + agent + "/conv", std::move(content));
    c.agent_id = std::move(agent);
    c.metadata_json = R"({"source_type":"chat_turn"})";
    return c;
  };
  ASSERT_TRUE(
      upsert_chunks(*f.store, {chat("c1", "claude", "User: 50 apples")}, "2024-05-01T10:00:00.5Z"));
  ASSERT_TRUE(upsert_chunks(*f.store, {chat("c2", "grok", "User: Hello")}, "2024-05-01T10:00:00Z"));
  auto upper = make_chunk("u1", "CHAT://x/y", "upper");
  upper.kind = "skill";
  ASSERT_TRUE(upsert_chunks(*f.store, {upper, make_chunk("m1", "notes.md", "hello Project")},
                            "2024-04-01T00:00:00Z"));

  auto all = projects::search_chat_chunks(home, std::nullopt);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  std::vector<std::string> ids;
  for (const auto& r : *all) ids.push_back(r.id);
  // LIKE ignores ASCII case, so "CHAT://" counts as a chat path; newest by time first.
  EXPECT_EQ(ids, (std::vector<std::string>{"c1", "c2", "u1"}));

  auto by_agent = projects::search_chat_chunks(home, std::string(" GRO "));
  ASSERT_EQ(by_agent->size(), 1u);
  EXPECT_EQ((*by_agent)[0].id, "c2");
  // "%" acts as a wildcard: taken literally, "50%" would not be found in "User: 50 apples".
  EXPECT_EQ(projects::search_chat_chunks(home, std::string("50%"))->size(), 1u);
  EXPECT_EQ(json::write_compact(projects::serialize_catalog_chat_row((*by_agent)[0])),
            R"({"id":"c2","agent_id":"grok","doc_path":"chat://grok/conv","token_count":3,)"
            R"("updated_at":"2024-05-01T10:00:00Z","content":"User: Hello",)"
            R"("metadata_json":"{\"source_type\":\"chat_turn\"}"})");

  auto kinds = [&](std::optional<std::string> filter, std::optional<std::string> kind) {
    std::vector<std::string> out;
    // ASSERT_ macros return void, so this lambda can't use them; a failed query is reported by
    // EXPECT_TRUE and then read as an empty list.
    auto rows = projects::list_memory_chunks(home, filter, kind);
    EXPECT_TRUE(rows.has_value());
    for (const auto& r : rows.value_or(std::vector<storage::MemoryChunkEntry>{})) {
      out.push_back(r.id);
    }
    return out;
  };
  // The kind is trimmed and its case ignored here, so " ALL " gives c1, c2, u1 and m1. It must
  // still be a whole kind: "note" finds nothing, though one path is "notes.md".
  EXPECT_EQ(kinds({}, std::string(" ALL ")).size(), 4u);
  EXPECT_EQ(kinds({}, std::string("Skill")), std::vector<std::string>{"u1"});
  EXPECT_TRUE(kinds({}, std::string("note")).empty());
  EXPECT_EQ(kinds(std::string("PROJECT"), {}), std::vector<std::string>{"m1"});
  auto rows = projects::list_memory_chunks(home, std::string("upper"), {});
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(json::write_compact(projects::serialize_catalog_chunk_row((*rows)[0])),
            R"({"id":"u1","kind":"skill","project_id":"proj","agent_id":"codex",)"
            R"("doc_path":"CHAT://x/y","token_count":3,"updated_at":"2024-04-01T00:00:00Z",)"
            R"("content":"upper"})");
}

}  // namespace
}  // namespace zorv::storage
