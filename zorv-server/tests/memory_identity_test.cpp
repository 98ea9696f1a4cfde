// A committed memory is one thing wherever it is kept: found once, as itself, by the agents its
// visibility lets find it; a delete takes all of it; a copy owed to a busy database is written
// while the program runs. Each case is checked with the program kept running, after a restart
// and after a rebuild of the index, on real databases and memory files.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "handler/mcp_state.hpp"
#include "handler/tool_router.hpp"
#include "mcp_test_support.hpp"
#include "memory_commit_engine/memory_commit.hpp"
#include "storage/common_ops.hpp"
#include "storage/indexing/indexer.hpp"
#include "storage/sql_rows.hpp"
#include "util/files.hpp"

namespace zorv::memory_commit_engine {
namespace {

using zorv::Json;
namespace fs = std::filesystem;

// What a case does with its memory after the first commit. `busy` differs from the others: its
// only commit is made while another connection holds the shared database's write lock.
enum class Then { nothing, deleted, recommitted, busy };
enum class When { running, restart, rebuild };

// One memory's life; its index in `cases()` supplies its key, word and text, so no two cases share
// a memory.
struct Case {
  std::string tier;
  std::string agent;
  std::string visibility;
  Then then = Then::nothing;
};

constexpr std::string_view kBuiltIn = "vovoreroder";
const std::vector<std::string> kAskers = {"vovoreroder", "alpha", "beta"};

// Three outcomes times two agents times six tier and visibility pairs give cases 0 to 35, and the
// four busy ones follow as 36 to 39. Hybrid and global run only as "private" in the loop, because
// their expected readers do not depend on that field.
std::vector<Case> cases() {
  std::vector<Case> out;
  for (const Then then : {Then::nothing, Then::deleted, Then::recommitted}) {
    for (const std::string agent : {"vovoreroder", "alpha"}) {
      for (const char* tier : {"long_term", "skill_candidate"}) {
        for (const char* visibility : {"private", "shared"}) {
          out.push_back({tier, agent, visibility, then});
        }
      }
      for (const char* tier : {"hybrid", "global"}) out.push_back({tier, agent, "private", then});
    }
  }
  // What a busy shared database owes: a hybrid's global copy, a long-term memory's evidence; a
  // global memory, whose chunk goes there, is refused.
  out.push_back({"hybrid", "vovoreroder", "private", Then::busy});
  out.push_back({"hybrid", "alpha", "shared", Then::busy});
  out.push_back({"long_term", "alpha", "private", Then::busy});
  out.push_back({"global", "alpha", "private", Then::busy});
  return out;
}

// The two-digit padding keeps one word from being part of another: unpadded, the word of case 1
// would also be found in the text of case 12. It holds for up to 100 cases.
std::string word(std::size_t i) {
  return fmt::format("identitymark{:02}", i);
}
std::string key_of(std::size_t i) {
  return fmt::format("Rule {:02}", i);
}
std::string content_of(std::size_t i) {
  return fmt::format("Keep {} in mind.", word(i));
}

// Hybrid and global share decisions.md, so a hybrid is expected to leave one block there, not one
// per store.
std::string_view file_of(const std::string& tier) {
  if (tier == "long_term") return "reflexes.md";
  if (tier == "skill_candidate") return "staging_review.md";
  return "decisions.md";
}

// A failed query gives -1, which none of the exact counts below expects, so it cannot pass for an
// empty table.
std::int64_t count(const storage::SqliteStore& store, const std::string& sql) {
  auto n = storage::run_read_query(
      store, [&](storage::Connection& conn) { return storage::read_count(conn, sql); });
  EXPECT_TRUE(n) << sql;
  return n ? *n : -1;
}

class MemoryIdentityTest : public testing::ToolHomeTest<::testing::TestWithParam<When>> {
 protected:
  // Returns the whole reply rather than its structured content, because the refused global commit
  // is recognised by the reply's `error` member.
  Json call(const std::string& tool, Json args) {
    return client_->call_tool(tool, std::move(args));
  }

  // The arguments depend on `i` and `c` alone, so calling it again with the same pair is an exact
  // repeat of the memory.
  Json commit(std::size_t i, const Case& c) {
    return call("memory_commit", Json{{"agent_id", c.agent},
                                      {"tier", c.tier},
                                      {"key", key_of(i)},
                                      {"content", content_of(i)},
                                      {"visibility", c.visibility},
                                      {"evidence", {"review notes"}}});
  }

  // The store a listing shows the memory's chunk in: the shared one for a global memory.
  static std::string home_store(const Case& c) { return c.tier == "global" ? "shared" : c.agent; }

  // Counts only hits whose snippet holds the case's word, so loosely related memories that the
  // search also returns do not disturb the number.
  std::size_t found_by(const std::string& asker, std::size_t i) {
    const Json r = call("tool_search_memory",
                        Json{{"query", word(i)}, {"agent_id", asker}, {"agent_scope", "all"}});
    std::size_t n = 0;
    for (const auto& hit : r["result"]["structuredContent"]["hits"]) {
      if (hit["snippet"].get<std::string>().contains(word(i))) ++n;
    }
    return n;
  }

  // Matches the text with the blank line before it and the line end after it, so it counts whole
  // block bodies. A missing file counts as no blocks.
  std::size_t blocks_of(std::size_t i, const Case& c) {
    auto text = util::read_file(home_ / "01_MEMORY" / file_of(c.tier));
    if (!text) return 0;
    std::size_t n = 0;
    const std::string body = "\n\n" + content_of(i) + "\n";
    for (auto at = text->find(body); at != std::string::npos; at = text->find(body, at + 1)) ++n;
    return n;
  }

  // Sums the writes still owed in the shared store and in both committing agents' stores; beta is
  // left out because no case commits as beta.
  std::int64_t pending_everywhere() {
    std::int64_t n = count(*store("shared"), "SELECT COUNT(*) FROM pending_commit_writes");
    for (const auto& agent : {"vovoreroder", "alpha"}) {
      n += count(*store(agent), "SELECT COUNT(*) FROM pending_commit_writes");
    }
    return n;
  }
};

TEST_P(MemoryIdentityTest, EachMemoryIsFoundOnceByWhomItsVisibilityAllows) {
  const When when = GetParam();
  const auto all = cases();
  // Whether memory `i` should still exist at the end. Deleted and refused memories are cleared
  // here, and the final loop expects no trace of them.
  std::vector<bool> alive(all.size(), true);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Case& c = all[i];
    // Busy cases need the shared database locked, so they wait for the second loop.
    if (c.then == Then::busy) continue;
    SCOPED_TRACE(fmt::format("case {}: {} by {} ({})", i, c.tier, c.agent, c.visibility));
    ASSERT_EQ(commit(i, c)["result"]["structuredContent"]["status"], "COMMITTED");
    if (c.then == Then::nothing) continue;
    const std::string doc_path = fmt::format("memory://{}/rule-{:02}", c.tier, i);
    const Json gone =
        call("tool_delete_memory_doc", Json{{"agent_id", home_store(c)}, {"doc_path", doc_path}});
    // One is expected for a hybrid too, although it has a copy in the shared store; the final loop
    // checks that the copy went as well.
    EXPECT_EQ(gone["result"]["structuredContent"]["deleted_chunks"], 1) << gone.dump();
    if (c.then == Then::deleted) {
      alive[i] = false;
      continue;
    }
    // The same memory must be accepted as new after its delete, which shows nothing left over
    // marks it as a duplicate. The next repeat must then be skipped.
    ASSERT_EQ(commit(i, c)["result"]["structuredContent"]["status"], "COMMITTED");
    EXPECT_EQ(commit(i, c)["result"]["structuredContent"]["status"], "DUPLICATE_SKIPPED");
  }

  // A writer of another process holds the shared database past the busy time-out.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open((home_ / "shared.db").c_str(), &holder), SQLITE_OK);
  sqlite3_busy_timeout(holder, 5000);
  // IMMEDIATE takes the write lock at once; a plain BEGIN would take none until its first
  // statement, and the commits below would find the database free.
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Case& c = all[i];
    if (c.then != Then::busy) continue;
    SCOPED_TRACE(fmt::format("busy case {}: {} by {}", i, c.tier, c.agent));
    const auto began = std::chrono::steady_clock::now();
    const Json r = commit(i, c);
    // One busy wait, never three in a row.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(12));
    if (c.tier == "global") {
      EXPECT_TRUE(r.contains("error")) << r.dump();
      // A refused commit must leave nothing behind, so the final loop also expects no block in the
      // file for it.
      alive[i] = false;
    } else {
      EXPECT_EQ(r["result"]["structuredContent"]["status"], "COMMITTED") << r.dump();
    }
  }
  // Read before the lock is released, since the owed writes may be carried out as soon as the
  // database is free.
  EXPECT_GE(pending_everywhere(), 2);
  sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(holder);

  if (when == When::running) {
    // Written while the program runs, without another call.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls until nothing is owed or a minute has passed; the check after the loop tells the two
    // ends apart.
    while (pending_everywhere() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(pending_everywhere(), 0);
    ASSERT_TRUE(storage::reindex_memory_files(state_->context->home, *state_->context->db, kBuiltIn,
                                              std::nullopt, false));
  } else {
    // A restart and a rebuild both reopen the home; they differ only in the last argument of the
    // reindex, which is true for the rebuild.
    open();
    ASSERT_TRUE(storage::reindex_memory_files(state_->context->home, *state_->context->db, kBuiltIn,
                                              std::nullopt, when == When::rebuild));
  }
  EXPECT_EQ(pending_everywhere(), 0);

  for (std::size_t i = 0; i < all.size(); ++i) {
    const Case& c = all[i];
    SCOPED_TRACE(fmt::format("case {}: {} by {} ({}), then {}", i, c.tier, c.agent, c.visibility,
                             static_cast<int>(c.then)));
    // Only long-term memories and skill candidates are kept to their agent by "private". Hybrid
    // and global ones are expected to be found by every asker whatever the field says.
    const bool private_one =
        c.visibility == "private" && (c.tier == "long_term" || c.tier == "skill_candidate");
    for (const auto& asker : kAskers) {
      // For case 6, alpha's private long-term memory, this gives 1 for alpha and 0 for vovoreroder
      // and beta; for case 7, the shared one, it gives 1 for all three.
      const std::size_t expected = !alive[i] ? 0 : (private_one && asker != c.agent ? 0 : 1);
      EXPECT_EQ(found_by(asker, i), expected) << asker;
    }
    EXPECT_EQ(blocks_of(i, c), alive[i] ? 1u : 0u);
    // The colon after the slug ends the match there, so the pattern for case 7 is 'mem:rule-07:%',
    // whatever follows in the id.
    const std::string id_like = fmt::format("'mem:rule-{:02}:%'", i);
    const std::int64_t in_agent =
        count(*store(c.agent), "SELECT COUNT(*) FROM chunks WHERE id LIKE " + id_like);
    const std::int64_t in_shared =
        count(*store("shared"), "SELECT COUNT(*) FROM chunks WHERE id LIKE " + id_like);
    EXPECT_EQ(in_agent, alive[i] && c.tier != "global" ? 1 : 0);
    // A living hybrid has one chunk in each of the two stores, yet `found_by` above expects a
    // single hit, so the search has to show both copies as one.
    EXPECT_EQ(in_shared, alive[i] && (c.tier == "global" || c.tier == "hybrid") ? 1 : 0);
    // No file chunk holds it in any store.
    for (const std::string name : {"vovoreroder", "alpha", "shared"}) {
      EXPECT_EQ(count(*store(name), fmt::format("SELECT COUNT(*) FROM chunks WHERE content LIKE "
                                                "'%{}%' AND doc_path NOT LIKE 'memory://%'",
                                                word(i))),
                0)
          << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(KeptRunningRestartedRebuilt, MemoryIdentityTest,
                         ::testing::Values(When::running, When::restart, When::rebuild),
                         [](const auto& info) {
                           switch (info.param) {
                             case When::running:
                               return std::string("KeptRunning");
                             case When::restart:
                               return std::string("Restarted");
                             case When::rebuild:
                               return std::string("Rebuilt");
                           }
                           // Reached only by a value outside the enum; it gives the lambda a
                           // result on every path.
                           return std::string();
                         });

}  // namespace
}  // namespace zorv::memory_commit_engine
