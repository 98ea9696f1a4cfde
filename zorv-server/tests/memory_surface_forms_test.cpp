// Two memories that share a surface form (their key's slug, their text, the bytes of their block)
// stay two: a delete or a repeat of one leaves the other's rows, copy, block and hits; a block
// rewritten by a cleaner or an editor, doubled by an older build or read on a home rebuilt from
// its files alone is still its memory, found by whom its visibility allows and no one else.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>

#include "core/home_file_lock.hpp"
#include "core/memory_blocks.hpp"
#include "handler/mcp_state.hpp"
#include "handler/tool_router.hpp"
#include "mcp_test_support.hpp"
#include "memory_commit_engine/memory_commit.hpp"
#include "memory_commit_engine/memory_identity.hpp"
#include "memory_commit_engine/memory_tier.hpp"
#include "platform/file_lock.hpp"
#include "storage/agent_db.hpp"
#include "storage/common_ops.hpp"
#include "storage/indexing/indexer.hpp"
#include "storage/sql_rows.hpp"
#include "util/files.hpp"
#include "util/sha256.hpp"

namespace zorv::memory_commit_engine {
namespace {

using zorv::Json;
namespace fs = std::filesystem;

// Each index that `reindex` brings up to date, and each asker whose hits are counted. Vovoreroder
// owns no memory in these tests, so it stands for an uninvolved reader.
const std::vector<std::string> kAgents = {"vovoreroder", "alpha", "beta"};

// The fields are filled by position in the tables below, so their order matters; a memory that
// names no visibility is private.
struct Memory {
  std::string agent;
  std::string tier;
  std::string key;
  std::string content;
  std::string visibility = "private";
};

std::int64_t count(const storage::SqliteStore& store, const std::string& sql) {
  auto n = storage::run_read_query(
      store, [&](storage::Connection& conn) { return storage::read_count(conn, sql); });
  EXPECT_TRUE(n) << sql;
  return n ? *n : -1;
}

// Moves on one character after each match, so overlapping matches count too.
std::size_t occurrences(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Shared by tests that set `home_` and call `open()` again to move to another home or to restart
// on the same one.
class MemoryHome : public testing::ToolHomeTest<> {
 protected:
  // Returns only the structured content, so callers read `status`, `chunk_id` or `hits` directly.
  Json call(const std::string& tool, Json args) {
    return client_->call_tool(tool, std::move(args))["result"]["structuredContent"];
  }

  // The evidence is the same for all memories, so two of them differ only in the fields of
  // `Memory`.
  Json commit(const Memory& m) {
    return call("memory_commit", Json{{"agent_id", m.agent},
                                      {"tier", m.tier},
                                      {"key", m.key},
                                      {"content", m.content},
                                      {"visibility", m.visibility},
                                      {"evidence", {"review notes"}}});
  }

  // The store that holds the memory's own chunk. A hybrid counts under its agent here; its copy in
  // the shared store is checked separately.
  static std::string store_name(const Memory& m) { return m.tier == "global" ? "shared" : m.agent; }

  // Empty both when the read fails and when no row has the id.
  std::optional<storage::MemoryChunk> chunk(const std::string& store_of, const std::string& id) {
    auto rows = storage::get_chunk(*store(store_of), {id});
    if (!rows || rows->empty()) return std::nullopt;
    return rows->front();
  }

  // Every agent's index rebuilt (or brought up to date) from the files, as a start does.
  void reindex(bool full) {
    for (const auto& agent : kAgents) {
      auto done = storage::reindex_memory_files(state_->context->home, *state_->context->db, agent,
                                                std::nullopt, full);
      // A fatal assertion leaves only this function; the calling test goes on after it.
      ASSERT_TRUE(done) << done.error().message();
    }
  }

  // The hits holding `word` that `asker` gets from its own store and every other agent's.
  std::size_t found_by(const std::string& asker, const std::string& word) {
    const Json r = call("tool_search_memory",
                        Json{{"query", word}, {"agent_id", asker}, {"agent_scope", "all"}});
    std::size_t n = 0;
    for (const auto& hit : r["hits"]) {
      if (hit["snippet"].get<std::string>().contains(word)) ++n;
    }
    return n;
  }

  // `tier` must be a name `parse_memory_tier` knows, as the result is dereferenced unchecked. A
  // missing file reads as empty text, so `occurrences` finds nothing in it.
  std::string file_text(const std::string& tier) {
    auto text = util::read_file(home_ / "01_MEMORY" / tier_markdown_file(*parse_memory_tier(tier)));
    return text ? *text : std::string();
  }

  // The skill registry row the commit of `m` with document hash `hash` wrote, if any.
  std::optional<storage::AgentSkillRegistryEntry> skill_row(const Memory& m,
                                                            const std::string& hash) {
    // Looks by agent and document hash rather than by skill name, because the second skill of a
    // slug is registered under a name other than the plain slug.
    auto rows = storage::list_skill_registry(*store(m.agent));
    EXPECT_TRUE(rows);
    if (!rows) return std::nullopt;
    for (const auto& row : *rows) {
      if (row.agent_id == m.agent && row.version_hash == hash) return row;
    }
    return std::nullopt;
  }

  // Takes the store, not the agent: a global memory is deleted from "shared".
  Json delete_doc(const std::string& store_of, const std::string& doc_path) {
    return call("tool_delete_memory_doc", Json{{"agent_id", store_of}, {"doc_path", doc_path}});
  }
};

// `a` is committed first, so it gets the plain path, and it is the one deleted; `b` is the memory
// that has to come through unchanged.
struct PairCase {
  std::string name;
  Memory a;
  Memory b;
};

// Pairs with different texts carry twinmarka and twinmarkb, so each can be searched alone. Pairs
// with one text carry twinmarkab in both, and their hits are added up.
std::vector<PairCase> pair_cases() {
  // The two keys built from this agree in their first 48 characters and differ only after them.
  const std::string long_a(48, 'k');
  return {
      {"case",
       {"alpha", "long_term", "Deploy Rule", "Ship twinmarka on fridays."},
       {"alpha", "long_term", "deploy rule", "Ship twinmarkb on mondays."}},
      {"punctuation",
       {"alpha", "project", "deploy.rule", "Tag twinmarka first."},
       {"alpha", "project", "deploy/rule", "Tag twinmarkb first."}},
      {"non_latin",
       {"beta", "global", "Правило деплоя", "Run twinmarka checks."},
       {"beta", "global", "部署规则", "Run twinmarkb checks."}},
      {"past_48",
       {"alpha", "skill_candidate", long_a + " one", "Use twinmarka flags."},
       {"alpha", "skill_candidate", long_a + " two", "Use twinmarkb flags."}},
      {"hybrid_two_agents",
       {"alpha", "hybrid", "Cache rule", "Warm twinmarkab caches."},
       {"beta", "hybrid", "Cache rule", "Warm twinmarkab caches."}},
      {"two_tiers",
       {"alpha", "long_term", "Lint rule", "Lint twinmarkab twice."},
       {"alpha", "global", "Lint rule", "Lint twinmarkab twice."}},
      {"long_term_then_project",
       {"alpha", "long_term", "Push rule", "Push twinmarkab daily."},
       {"alpha", "project", "Push rule", "Push twinmarkab daily."}},
      {"skill_two_agents",
       {"alpha", "skill_candidate", "Build skill", "Run twinmarkab builds."},
       {"beta", "skill_candidate", "Build skill", "Run twinmarkab builds."}},
      {"two_agents_long_term",
       {"alpha", "long_term", "Log rule", "Log twinmarkab always.", "shared"},
       {"beta", "long_term", "Log rule", "Log twinmarkab always.", "private"}},
  };
}

// The word only `m`'s text holds among the pair, or the word both hold.
std::string word_of(const Memory& m) {
  // The space after the word decides: "Warm twinmarkab caches." does not contain "twinmarka ", so
  // a shared word is never taken for the first memory's own.
  for (const char* w : {"twinmarkab", "twinmarka", "twinmarkb"}) {
    if (m.content.contains(std::string(w) + " ")) return w;
  }
  return {};
}

// The expected visibility rule: a private memory is hidden from other agents unless its tier is
// global or hybrid, which all agents find.
bool hidden_from(const Memory& m, const std::string& asker) {
  const bool private_one = m.visibility == "private" && m.tier != "global" && m.tier != "hybrid";
  return private_one && asker != m.agent;
}

TEST_F(MemoryHome, TwoMemoriesOfOneSurfaceFormStayTwo) {
  std::size_t homes = 0;
  // Each pair runs twice, once deleting `a` and once committing both again, to show that neither
  // action touches the other memory.
  for (const bool deleting : {true, false}) {
    for (const auto& c : pair_cases()) {
      SCOPED_TRACE(fmt::format("{} ({})", c.name, deleting ? "delete one" : "commit one again"));
      // A new directory for each run keeps the previous pair's files and databases out; the same
      // words and keys return in many pairs.
      home_ = dir_.path() / fmt::format("home{}", ++homes);
      open();
      const Json ra = commit(c.a);
      const Json rb = commit(c.b);
      ASSERT_EQ(ra["status"], "COMMITTED") << ra.dump();
      ASSERT_EQ(rb["status"], "COMMITTED") << rb.dump();
      const std::string a_id = ra["chunk_id"];
      const std::string b_id = rb["chunk_id"];
      // Holds even for pairs with the same key and text, so the id has to take in the agent and
      // the tier as well.
      ASSERT_NE(a_id, b_id);
      const auto a_chunk = chunk(store_name(c.a), a_id);
      const auto b_chunk = chunk(store_name(c.b), b_id);
      ASSERT_TRUE(a_chunk && b_chunk);
      // Paths need to differ only where both chunks lie in one store. Two hybrids of different
      // agents count as well, since their copies meet in the shared store. Skills of two agents
      // may share a path, each in its own store.
      if (store_name(c.a) == store_name(c.b) || c.a.tier == "hybrid") {
        EXPECT_NE(a_chunk->doc_path, b_chunk->doc_path);
      }
      // The first of a slug keeps the plain path.
      EXPECT_EQ(a_chunk->doc_path,
                fmt::format("memory://{}/{}", c.a.tier, core::memory_key_slug(c.a.key)));

      // Two skills have two registry rows and two SKILL.md paths; the first keeps the slug.
      const bool skills = c.a.tier == "skill_candidate";
      if (skills) {
        const auto a_row = skill_row(c.a, a_chunk->doc_hash);
        const auto b_row = skill_row(c.b, b_chunk->doc_hash);
        ASSERT_TRUE(a_row && b_row);
        EXPECT_EQ(a_row->skill_name, core::memory_key_slug(c.a.key));
        EXPECT_NE(a_row->path, b_row->path);
        // The folder holding the SKILL.md must bear the registered name, so a name changed to
        // avoid a clash has to change the folder too.
        EXPECT_EQ(fs::path(b_row->path).parent_path().filename(), b_row->skill_name);
      }
      // Taken before the delete or the repeats, so that the whole row can be compared with it
      // afterwards.
      const auto b_skill = skills ? skill_row(c.b, b_chunk->doc_hash) : std::nullopt;

      if (deleting) {
        // The delete names only a path. If both memories had the same one in this store, it would
        // take `b` along or count two chunks.
        const Json gone = delete_doc(store_name(c.a), a_chunk->doc_path);
        EXPECT_EQ(gone["deleted_chunks"], 1) << gone.dump();
      } else {
        // Both must be recognised as already stored; a check by slug or by text alone could not
        // tell which one is repeated.
        EXPECT_EQ(commit(c.a)["status"], "DUPLICATE_SKIPPED");
        EXPECT_EQ(commit(c.b)["status"], "DUPLICATE_SKIPPED");
      }
      // The same checks run on the live program and then after a full rebuild, which would show a
      // wrong block left in the files even if the database looked right before.
      for (const bool rebuilt : {false, true}) {
        SCOPED_TRACE(rebuilt ? "after a rebuild" : "kept running");
        if (rebuilt) {
          open();
          reindex(true);
        }
        EXPECT_EQ(chunk(store_name(c.a), a_id).has_value(), !deleting);
        const auto kept = chunk(store_name(c.b), b_id);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->content, c.b.content);
        EXPECT_EQ(kept->doc_path, b_chunk->doc_path);
        if (skills) {
          EXPECT_EQ(skill_row(c.a, a_chunk->doc_hash).has_value(), !deleting);
          // Compares the whole optional row, so any field of `b`'s registry entry changed by the
          // delete, the repeat or the rebuild fails here.
          EXPECT_EQ(skill_row(c.b, b_chunk->doc_hash), b_skill);
        }
        // A hybrid's copy has the same id in the shared store. Deleting alpha's hybrid must leave
        // beta's copy there, though the two have the same key and text.
        if (c.b.tier == "hybrid") EXPECT_TRUE(chunk("shared", b_id));
        if (c.a.tier == "hybrid") EXPECT_EQ(chunk("shared", a_id).has_value(), !deleting);
        const std::string b_file = file_text(c.b.tier);
        // The marker in the block names the memory's id, and the trailing space keeps a longer id
        // from matching. Project memories are expected to have no marked block.
        EXPECT_EQ(occurrences(b_file, "id=" + b_id + " "), c.b.tier == "project" ? 0u : 1u);
        EXPECT_EQ(occurrences(file_text(c.a.tier), "id=" + a_id + " "),
                  deleting || c.a.tier == "project" ? 0u : 1u);
        for (const auto& asker : kAgents) {
          std::size_t expected = 0;
          if (word_of(c.a) == word_of(c.b)) {
            // With one shared word the expected hits are a sum. In two_agents_long_term, alpha's
            // memory is shared and beta's is private: before a delete alpha finds 1, beta 2 and
            // vovoreroder 1; once alpha's is deleted they find 0, 1 and 0.
            expected =
                (hidden_from(c.b, asker) ? 0 : 1) + (deleting || hidden_from(c.a, asker) ? 0 : 1);
            EXPECT_EQ(found_by(asker, word_of(c.b)), expected) << asker;
          } else {
            EXPECT_EQ(found_by(asker, word_of(c.b)), hidden_from(c.b, asker) ? 0u : 1u) << asker;
            // The condition covers both parts: `a` is expected nowhere once deleted, and otherwise
            // only by those it is not hidden from.
            EXPECT_EQ(found_by(asker, word_of(c.a)), deleting || hidden_from(c.a, asker) ? 0u : 1u)
                << asker;
          }
        }
      }
    }
  }
}

// How the block in the file comes to differ from what a plain commit leaves. `copied_head` and
// `doubled_by_older_build` need no later edit: their state is set by the text or by the setup.
enum class Rewrite {
  clean_noise,
  trailing_spaces,
  nfd,
  copied_head,
  doubled_by_older_build,
  files_alone
};

struct RewriteCase {
  std::string name;
  Rewrite rewrite;
  std::string content;
};

// Each text carries rewritemark on its first line, which no rewrite touches, so one search word
// serves all cases. The copied_head text contains lines shaped like the head of another block,
// which must not split the memory in two.
std::vector<RewriteCase> rewrite_cases() {
  return {
      {"clean_noise", Rewrite::clean_noise,
       "Keep rewritemark in mind.\n" + std::string(2001, 'x') + "\nThe rest stays."},
      {"trailing_spaces", Rewrite::trailing_spaces, "Keep rewritemark in mind.   \nThe rest."},
      {"nfd", Rewrite::nfd, "Keep rewritemark in the caf\xC3\xA9."},
      {"copied_head", Rewrite::copied_head,
       "Keep rewritemark in mind.\n\n## Copied\n- **Recorded:** `2026-01-01T00:00:00Z`\n\n"
       "A copied tail."},
      {"doubled_by_older_build", Rewrite::doubled_by_older_build, "Keep rewritemark in mind."},
      {"files_alone", Rewrite::files_alone, "Keep rewritemark in mind."},
  };
}

// Applies `change` to the whole file, not only to one block. A failed assertion here ends the
// helper, not the test that called it.
void rewrite_file(const fs::path& path, const std::function<std::string(std::string)>& change) {
  auto text = util::read_file(path);
  ASSERT_TRUE(text);
  ASSERT_TRUE(util::write_file_atomic(path, change(*text)));
}

// Each case changes the file behind the program's back or plants an old state, reopens the home,
// and expects one memory with its visibility kept. The delete afterwards must still recognise the
// changed block as that memory's.
TEST_F(MemoryHome, ARewrittenBlockIsStillItsMemory) {
  std::size_t homes = 0;
  for (const auto& c : rewrite_cases()) {
    // Both kinds of pass are tried on a fresh home: one that only catches up with changed files,
    // and one that rebuilds the index.
    for (const bool full : {false, true}) {
      SCOPED_TRACE(fmt::format("{} ({})", c.name, full ? "rebuilt" : "started"));
      home_ = dir_.path() / fmt::format("home{}", ++homes);
      open();
      const Memory m{"alpha", "long_term", "Rewrite rule", c.content};
      const fs::path file = home_ / "01_MEMORY" / "reflexes.md";
      // The slug of "Rewrite rule"; the commit and the planted chunk are both expected under this
      // path, and the delete below uses it.
      std::string doc_path = "memory://long_term/rewrite-rule";
      if (c.rewrite == Rewrite::doubled_by_older_build) {
        // An upgraded home: the memory under the id an older build gave it, its block twice.
        storage::MemoryChunk chunk;
        // This id is made from key and text only, while the four-argument form also takes the
        // agent and the tier. The program has to accept a chunk that still has such an id.
        chunk.id = core::memory_chunk_id(m.key, m.content);
        chunk.doc_path = doc_path;
        chunk.doc_hash = "legacy";
        chunk.kind = "memory";
        chunk.content = m.content;
        chunk.agent_id = m.agent;
        chunk.project_id = "global";
        chunk.visibility = "private";
        chunk.metadata_json =
            Json{{"evidence", {"review notes"}}, {"key", m.key}, {"tier", "long_term"}}.dump();
        ASSERT_TRUE(storage::upsert_chunk_with_vector(*store("alpha"), chunk, std::nullopt));
        // No marker is passed, so nothing in either block names an owner; only key and text tie
        // them to the chunk stored above.
        const std::string block =
            core::memory_block(m.key, "2026-01-01T00:00:00Z", m.content, {"review notes"});
        // No commit has run on this home, so nothing has been asked to create the memory folder
        // yet.
        fs::create_directories(file.parent_path());
        ASSERT_TRUE(util::write_file_atomic(file, "# Reflexes\n" + block + block));
      } else {
        ASSERT_EQ(commit(m)["status"], "COMMITTED");
      }
      switch (c.rewrite) {
        case Rewrite::clean_noise: {
          // Exactly one line may go, the one of 2001 x's. The block then lacks a line that the
          // stored text had, so the two no longer match byte for byte.
          const Json cleaned = call("tool_clean_noise", Json::object());
          ASSERT_EQ(cleaned["lines_removed"], 1) << cleaned.dump();
          break;
        }
        case Rewrite::trailing_spaces:
          rewrite_file(file, [](std::string t) {
            // Searches from the start after each removal, because taking one space away can put
            // another before the line end: the three spaces after "mind." take three rounds.
            for (auto at = t.find(" \n"); at != std::string::npos; at = t.find(" \n"))
              t.erase(at, 1);
            return t;
          });
          break;
        case Rewrite::nfd:
          rewrite_file(file, [](std::string t) {
            // Replaces the two bytes of the single character é with a plain e and a combining
            // accent. It looks the same but has other bytes, so a bytewise comparison with the
            // stored text fails.
            const auto at = t.find("\xC3\xA9");
            return t.replace(at, 2, "e\xCC\x81");
          });
          break;
        case Rewrite::files_alone: {
          // A pull of the memory files onto a new machine: no database comes with them.
          const fs::path fresh = dir_.path() / fmt::format("home{}", ++homes);
          // Uses a second home number, so the copy never lands in a directory that a later case
          // will open.
          fs::create_directories(fresh);
          fs::copy(home_ / "01_MEMORY", fresh / "01_MEMORY", fs::copy_options::recursive);
          home_ = fresh;
          break;
        }
        case Rewrite::copied_head:
        case Rewrite::doubled_by_older_build:
          break;
      }
      // Reopened after the file was changed, and in files_alone on the new directory, where the
      // marker in the block is all that is left to name the owner and the visibility.
      open();
      reindex(full);
      const bool alone = c.rewrite == Rewrite::files_alone;
      // One hit even where the file holds the block twice, and none for the other agents: a block
      // not recognised as the memory would be indexed as ordinary text and could reach them.
      EXPECT_EQ(found_by("alpha", "rewritemark"), 1u);
      EXPECT_EQ(found_by("beta", "rewritemark"), 0u);
      EXPECT_EQ(found_by("vovoreroder", "rewritemark"), 0u);
      // The delete is tried only on homes that kept their database.
      if (alone) continue;

      const Json gone = delete_doc("alpha", doc_path);
      EXPECT_EQ(gone["deleted_chunks"], 1) << gone.dump();
      // The heading must be gone altogether, so in the doubled case one delete has to remove both
      // blocks.
      EXPECT_FALSE(util::read_file(file)->contains("## Rewrite rule"));
      open();
      // A full rebuild reads the files afresh, so a remnant of the block that still held the word
      // would turn up again here.
      reindex(true);
      for (const auto& asker : kAgents) EXPECT_EQ(found_by(asker, "rewritemark"), 0u) << asker;
    }
  }
}

// A commit appends its block inside its transaction, under the file's lock: an index pass that
// reads the file meanwhile never takes the block for text of the file, whether its marker says
// private (the marker decides) or shared (the lock makes the pass wait for the commit).
TEST_F(MemoryHome, ABlockIsNotIndexedWhileItsCommitIsInFlight) {
  // The test plays the part of the commit, doing its steps by hand with the pass started in
  // between, so the moment of overlap does not depend on timing.
  const fs::path memory_dir = home_ / "01_MEMORY";
  for (const std::string visibility : {"private", "shared"}) {
    SCOPED_TRACE(visibility);
    // A word for each round keeps the first round's block out of the second round's counts, as
    // both go into the same file.
    const std::string word = "inflightmark" + visibility;
    const std::string key = "In flight " + visibility;
    const std::string content = "Keep " + word + " in mind.";
    const std::string id = core::memory_chunk_id("alpha", "long_term", key, content);
    // The same lock a commit and an index pass take for this file; held here, it stands for a
    // commit that has not finished.
    auto& lock = core::home_file_lock(memory_dir / "reflexes.md");
    std::unique_lock held(lock);
    // The block is now in the file while no store has a chunk for it, which is the state a pass
    // must not mistake for plain text.
    ASSERT_TRUE(append_memory_markdown(memory_dir, "reflexes.md", key, content, {"notes"},
                                       core::MemoryMarker{id, "alpha", visibility}));
    // Runs as beta and on its own thread, so the test can go on holding the lock while the pass
    // tries to read the file.
    auto pass = std::async(std::launch::async, [&] {
      return storage::reindex_memory_files(state_->context->home, *state_->context->db, "beta",
                                           std::nullopt, false);
    });
    if (visibility == "private") {
      // Released without storing a chunk, so in this round the marker alone has to keep the
      // private text out of beta's index.
      held.unlock();
      ASSERT_TRUE(pass.get());
    } else {
      // The pass waits for the lock; the bound only keeps a broken build from hanging here.
      EXPECT_EQ(pass.wait_for(std::chrono::seconds(2)), std::future_status::timeout);
      storage::MemoryChunk chunk;
      // The chunk a finished commit would have written, under the id the marker names.
      chunk.id = id;
      chunk.doc_path = "memory://long_term/" + core::memory_key_slug(key);
      chunk.doc_hash = "in-flight";
      chunk.kind = "memory";
      chunk.content = content;
      chunk.agent_id = "alpha";
      chunk.project_id = "global";
      chunk.visibility = visibility;
      chunk.metadata_json =
          Json{{"evidence", {"notes"}}, {"key", key}, {"tier", "long_term"}}.dump();
      ASSERT_TRUE(storage::upsert_chunk_with_vector(*store("alpha"), chunk, std::nullopt));
      // Let go only after the chunk is stored. Released earlier, the pass could read a shared
      // block that still belongs to no chunk and index it as file text.
      held.unlock();
      ASSERT_TRUE(pass.get());
    }
    for (const auto& name : {"beta", "alpha", "shared"}) {
      EXPECT_EQ(count(*store(name), fmt::format("SELECT COUNT(*) FROM chunks WHERE content LIKE "
                                                "'%{}%' AND doc_path NOT LIKE 'memory://%'",
                                                word)),
                0)
          << name;
    }
    // The shared memory is found through the chunk stored for alpha. In the private round no chunk
    // was stored at all, so a hit could come only from the block having been indexed.
    EXPECT_EQ(found_by("beta", word), visibility == "private" ? 0u : 1u);
  }
}

// An older build stopped between its append and its commit left an unmarked block that no chunk
// holds. A retry of that memory takes the block over: one marked block remains and no one but
// its visibility's readers find it, before and after a rebuild. A block another agent's older
// chunk still owns is that memory's and stays.
TEST_F(MemoryHome, ARetryTakesOverTheBlockAnOlderBuildLeftUncommitted) {
  // `owned_by_beta` adds a chunk that claims the planted block, which turns the expected takeover
  // into leaving it alone.
  struct Case {
    std::string name;
    Memory m;
    bool owned_by_beta = false;
  };
  const std::vector<Case> cases = {
      {"long_term", {"alpha", "long_term", "Orphan rule", "Keep orphanmark close."}},
      {"skill_candidate", {"alpha", "skill_candidate", "Orphan skill", "Run orphanmark steps."}},
      {"global", {"alpha", "global", "Orphan global", "Share orphanmark widely."}},
      {"owned_by_another", {"alpha", "long_term", "Owned rule", "Keep orphanmark owned."}, true},
  };
  std::size_t homes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    home_ = dir_.path() / fmt::format("home{}", ++homes);
    open();
    const std::string file_name(tier_markdown_file(*parse_memory_tier(c.m.tier)));
    const fs::path file = home_ / "01_MEMORY" / file_name;
    // Skill candidates stand in their file under a prefixed heading, so the planted block needs
    // that prefix to look like the one a retry is meant to find.
    const std::string title = c.m.tier == "skill_candidate"
                                  ? std::string(core::kSkillCandidateTitlePrefix) + c.m.key
                                  : c.m.key;
    // The older kind of id, from key and text without agent or tier. Alpha's and beta's memories
    // of one key and text therefore share it, and only the stores can tell whose block it is.
    const std::string legacy_id = core::memory_chunk_id(c.m.key, c.m.content);
    fs::create_directories(file.parent_path());
    // Written straight into the file with no marker and no chunk, as an interrupted commit would
    // leave it.
    ASSERT_TRUE(util::write_file_atomic(
        file, "# Memories\n" + core::memory_block(title, "2026-01-01T00:00:00Z", c.m.content,
                                                  {"review notes"})));
    if (c.owned_by_beta) {
      // Beta's memory of the same key and text, committed by an older build.
      storage::MemoryChunk chunk;
      // With this id in beta's store the block is no longer an orphan, even though alpha's commit
      // has the same key and text.
      chunk.id = legacy_id;
      chunk.doc_path = "memory://long_term/" + core::memory_key_slug(c.m.key);
      chunk.doc_hash = "legacy";
      chunk.kind = "memory";
      chunk.content = c.m.content;
      chunk.agent_id = "beta";
      chunk.project_id = "global";
      chunk.visibility = "private";
      chunk.metadata_json =
          Json{{"evidence", {"review notes"}}, {"key", c.m.key}, {"tier", "long_term"}}.dump();
      ASSERT_TRUE(storage::upsert_chunk_with_vector(*store("beta"), chunk, std::nullopt));
    }
    // Must be COMMITTED, not skipped: a block in the file alone does not make the memory a
    // duplicate.
    const Json r = commit(c.m);
    ASSERT_EQ(r["status"], "COMMITTED") << r.dump();
    EXPECT_EQ(commit(c.m)["status"], "DUPLICATE_SKIPPED");
    const std::string id = r["chunk_id"];
    const std::string text = file_text(c.m.tier);
    EXPECT_EQ(occurrences(text, "id=" + id + " "), 1u);
    // A takeover leaves one heading, because the old block becomes the new memory's. With beta as
    // owner there are two: beta's untouched block and the one added for alpha.
    EXPECT_EQ(occurrences(text, "## " + title + "\n"), c.owned_by_beta ? 2u : 1u) << text;
    // Searching by the old id finds beta's block where beta owns it, and nothing where the block
    // was taken over and now bears the new id.
    EXPECT_EQ(core::find_memory_blocks(text, legacy_id, c.m.content).size(),
              c.owned_by_beta ? 1u : 0u);

    for (const bool rebuilt : {false, true}) {
      SCOPED_TRACE(rebuilt ? "rebuilt" : "started");
      open();
      reindex(rebuilt);
      for (const auto& name : {"alpha", "beta", "shared"}) {
        EXPECT_EQ(count(*store(name),
                        "SELECT COUNT(*) FROM chunks WHERE content LIKE "
                        "'%orphanmark%' AND doc_path NOT LIKE 'memory://%'"),
                  0)
            << name;
      }
      const bool shared = c.m.tier == "global";
      EXPECT_EQ(found_by("alpha", "orphanmark"), 1u);
      // Beta finds the global memory, or its own older one in the owned case; no case has both, so
      // the sum is 0 or 1. Alpha's private memories add nothing.
      EXPECT_EQ(found_by("beta", "orphanmark"), (shared ? 1u : 0u) + (c.owned_by_beta ? 1u : 0u));
      EXPECT_EQ(found_by("vovoreroder", "orphanmark"), shared ? 1u : 0u);
    }
  }
}

// Two processes on one home committing two keys of one slug take turns for the path: while the
// other holds the turn (here its lock file, held as another process holds it) and claims the
// plain path, this commit waits, then finds the path taken and takes its own.
TEST_F(MemoryHome, ACommitWaitsForAnotherProcessClaimingItsPath) {
  // Both "Deploy Rule" and "deploy rule" have this slug, so both commits want this path first.
  const std::string plain = "memory://long_term/deploy-rule";
  platform::FileLock other;
  // The lock file is derived from the home and the wanted path, so it has to be built from the
  // very path the commit will ask for; another path would give another lock and the commit would
  // not wait.
  ASSERT_TRUE(other.acquire(
      core::home_file_lock_path(document_path_lock_file(state_->context->home, plain))));
  // Needs its own thread, because the call is expected to block until the lock is released.
  auto committing = std::async(std::launch::async, [&] {
    return commit({"alpha", "long_term", "Deploy Rule", "Ship claimmarka on fridays."});
  });
  // The bound only keeps a broken build from hanging here.
  EXPECT_EQ(committing.wait_for(std::chrono::seconds(1)), std::future_status::timeout);
  // The other process's memory of the same slug, stored under the plain path meanwhile.
  const Memory theirs{"alpha", "long_term", "deploy rule", "Ship claimmarkb on mondays."};
  storage::MemoryChunk chunk;
  // An id in the present form for another key, so the waiting commit meets a different memory at
  // its path, not a duplicate of its own.
  chunk.id = core::memory_chunk_id(theirs.agent, theirs.tier, theirs.key, theirs.content);
  chunk.doc_path = plain;
  chunk.doc_hash = "theirs";
  chunk.kind = "memory";
  chunk.content = theirs.content;
  chunk.agent_id = theirs.agent;
  chunk.project_id = "global";
  chunk.visibility = "private";
  chunk.metadata_json =
      Json{{"evidence", {"review notes"}}, {"key", theirs.key}, {"tier", "long_term"}}.dump();
  ASSERT_TRUE(storage::upsert_chunk_with_vector(*store("alpha"), chunk, std::nullopt));
  // Released only once the chunk is stored, so that the waiting commit looks at the path after it
  // has been taken. In the other order it could find the path free and claim it as well.
  other.release();
  const Json r = committing.get();
  ASSERT_EQ(r["status"], "COMMITTED") << r.dump();
  // `this->` is needed because the local variable `chunk` hides the method of that name.
  const auto ours = this->chunk("alpha", r["chunk_id"]);
  ASSERT_TRUE(ours);
  // The path taken instead is the plain one, a dash, and the first eight hex digits of the SHA-256
  // of agent and key joined by a colon. It depends on nothing else, so the same agent and key give
  // the same suffix each time.
  EXPECT_EQ(ours->doc_path, plain + "-" + util::sha256_hex("alpha:Deploy Rule").substr(0, 8));
  // The memory that was there first keeps its path; the later commit neither moves nor replaces
  // it.
  EXPECT_EQ(this->chunk("alpha", chunk.id)->doc_path, plain);
}

}  // namespace
}  // namespace zorv::memory_commit_engine
