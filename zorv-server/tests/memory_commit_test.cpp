/*
 * Checks memory commits from both ends: as JSON tool calls through a connected client, and by
 * calling run_memory_commit directly where a test needs threads, SQL fences or its own
 * environment. A commit may touch the agent store, the shared store and a markdown file under
 * 01_MEMORY, so the tests compare the returned status with rows and blocks in those places.
 * Refusals are provoked with SQL triggers or a filled tmpfs, and complete_pending_commits plays
 * the part of the next start by writing rows still owed. The closing tests need no service: they
 * cover tier parsing, key slugs and finding a block in a long memory file.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <latch>
#include <regex>
#include <thread>

#include "core/ids.hpp"
#include "core/memory_blocks.hpp"
#include "handler/commit_approvals.hpp"
#include "handler/mcp_state.hpp"
#include "handler/tool_router.hpp"
#include "learning/suggestions.hpp"
#include "mcp/input_rounds.hpp"
#include "mcp_test_support.hpp"
#include "memory_commit_engine/memory_commit.hpp"
#include "memory_commit_engine/memory_tier.hpp"
#include "storage/agent_db.hpp"
#include "storage/common_ops.hpp"
#include "storage/indexing/indexer.hpp"
#include "storage/sql_rows.hpp"
#include "util/files.hpp"
#include "util/sha256.hpp"
#include "util/time.hpp"

namespace zorv::memory_commit_engine {
namespace {

using testing::Client;
using zorv::Json;

// Works on the state_ and dir_ of the routed service, so a tool call and a direct commit() act on
// the same home and the same stores. That lets a test write by one path and look at the outcome by
// another.
class MemoryCommitTest : public testing::RoutedServiceTest {
 protected:
  // Builds the path without touching the disk, so it serves equally for tests that a file was
  // never created.
  std::filesystem::path memory_file(std::string_view name) const {
    return dir_.path() / "home" / "01_MEMORY" / name;
  }
  // Looks in the built-in agent's store alone. An empty vector therefore means "not in this
  // store", which is the right outcome for a global memory, whose chunk lives in the shared one.
  std::vector<storage::MemoryChunk> agent_chunks(const std::string& id) {
    auto store = state_->context->db->get_agent_store("vovoreroder");
    return *storage::get_chunk(*(*store)->store, {id});
  }
  // The defaults a decoded request would carry.
  static MemoryCommitParams params(std::string tier, std::string key, std::string content) {
    // Evidence stays empty here. A short_term commit goes through like that, but a caller who
    // expects a long_term one to be COMMITTED has to add evidence first.
    MemoryCommitParams p;
    p.agent_id = std::string(core::kBuiltInAgentId);
    p.visibility = "private";
    p.tier = std::move(tier);
    p.key = std::move(key);
    p.content = std::move(content);
    return p;
  }
  // Sets neither env.input nor env.project_root, so nobody can be asked for approval: an
  // auto_suggest commit made this way ends as PENDING_USER_APPROVAL. The parameters come by value,
  // which gives each thread of the concurrency test a copy of its own.
  Result<MemoryCommitResult> commit(MemoryCommitParams params) {
    CommitEnvironment env;
    env.home = state_->context->home;
    env.router = state_->context->db.get();
    return run_memory_commit(env, params);
  }
  storage::StorePtr agent_store() {
    return (*state_->context->db->get_agent_store("vovoreroder"))->store;
  }
  storage::StorePtr shared_store() { return (*state_->context->db->get_shared_store())->store; }
  // A query that fails is reported and counts as -1, a number no test expects, so it can't pass
  // for an empty table. EXPECT is used because gtest's ASSERT macros can't return from a function
  // that yields a value.
  static std::int64_t count(const storage::SqliteStore& store, const std::string& sql) {
    auto n = storage::run_read_query(
        store, [&](storage::Connection& conn) { return storage::read_count(conn, sql); });
    EXPECT_TRUE(n) << sql;
    return n ? *n : -1;
  }
  // Waits on the write job before returning, so a trigger is in place before the next commit
  // starts and gone before the next retry. The text may hold several statements, as the fences
  // below do. A failed ASSERT leaves this helper but does not by itself end the calling test.
  static void exec(const storage::SqliteStore& store, std::string sql) {
    auto done = storage::run_write_job(store, [sql](storage::Connection& conn) -> Result<bool> {
                  if (auto ok = conn.exec(sql); !ok) return fail(ok.error());
                  return true;
                }).get();
    ASSERT_TRUE(done) << done.error().message();
  }
  // Counts blocks by their heading, and a file that can't be read counts as 0.
  std::size_t blocks_in(std::string_view file, std::string_view title) {
    auto text = util::read_file(memory_file(file));
    if (!text) return 0;
    std::size_t n = 0;
    // The newline after the title makes the match exact: "Run clippy" does not count the block
    // titled "Run clippy twice". The newline in front is part of a block's own text, so even the
    // first block of a file has it.
    const std::string head = "\n## " + std::string(title) + "\n";
    for (auto at = text->find(head); at != std::string::npos; at = text->find(head, at + 1)) ++n;
    return n;
  }
  std::string suggestion_status(const std::string& dedup_key) {
    auto store = (*state_->context->db->get_agent_store("vovoreroder"))->store;
    auto row = storage::run_read_query(
        *store, [&](storage::Connection& conn) -> Result<std::optional<std::string>> {
          auto stmt = conn.prepare("SELECT status FROM memory_suggestions WHERE dedup_key = ?1");
          if (!stmt) return fail(stmt.error());
          if (auto b = storage::sql::bind_all(*stmt, dedup_key); !b) return fail(b.error());
          return storage::sql::first<std::string>(
              *stmt, [](storage::sql::RowReader& r) { return r.text(0); });
        });
    return row && *row ? **row : std::string("<none>");
  }
};

// Entries in extra replace the defaults of the same name and add the rest. There is no evidence
// among the defaults, so a long_term call that passes none stops at the evidence gate.
Json commit_args(Json extra) {
  Json args{{"tier", "long_term"}, {"key", "Always use tabs!"}, {"content", "Indent with tabs."}};
  for (auto& [k, v] : extra.items()) args[k] = v;
  return args;
}

// Follows one memory through its life: held at the gate, committed with evidence, then sent again
// and recognised.
TEST_F(MemoryCommitTest, EvidenceGateThenCommitWritesChunkAndMarkdownBlock) {
  auto c = connected();
  // Evidence made of blanks counts as no evidence. The gate answers with an ordinary result
  // carrying a status, not with a protocol error, and has no chunk id to give.
  const Json gated = c.call_tool("memory_commit", commit_args(Json{{"evidence", {"  "}}}));
  const Json& g = gated["result"]["structuredContent"];
  EXPECT_EQ(g["status"], "EVIDENCE_REQUIRED");
  EXPECT_FALSE(g["committed"]);
  EXPECT_TRUE(g["chunk_id"].is_null());
  EXPECT_FALSE(std::filesystem::exists(memory_file("reflexes.md")));

  // The blanks around " notes " are there to be trimmed: the block and the metadata below must
  // both hold "notes".
  const Json done = c.call_tool(
      "memory_commit", commit_args(Json{{"evidence", {"SPEC.md#L1", " notes "}}}))["result"];
  const Json& r = done["structuredContent"];
  ASSERT_EQ(r["status"], "COMMITTED") << done.dump();
  EXPECT_TRUE(r["committed"]);
  // The id names the memory's agent and tier with its key and content.
  const std::string digest =
      util::sha256_hex("vovoreroder:long_term:Always use tabs!:Indent with tabs.");
  // The readable part is the key's slug, followed by 12 hex digits of the digest. Since the
  // content is hashed too, a changed wording under the same key gets another id. Bus ids take 8
  // digits of the same digest.
  const std::string chunk_id = "mem:always-use-tabs:" + digest.substr(0, 12);
  EXPECT_EQ(r["chunk_id"], chunk_id);
  EXPECT_TRUE(r["evidence_recorded"]);
  EXPECT_EQ(r["visibility"], "private");
  EXPECT_EQ(r["markdown_path"], memory_file("reflexes.md").string());
  EXPECT_TRUE(r["suggestion"].is_null());

  // The match covers the whole file, so it also shows that nothing stands before or after the
  // block. The recorded time is the part that can't be known beforehand, hence the capture. The
  // smatch keeps iterators into md, which must stay alive and unchanged while m is used.
  const std::string md = *util::read_file(memory_file("reflexes.md"));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(md, m,
                               std::regex("\n## Always use tabs!\n<!-- zorv-memory id=" + chunk_id +
                                          " agent=vovoreroder visibility=private -->\n"
                                          "- \\*\\*Recorded:\\*\\* `"
                                          "([^`]+)`\n- \\*\\*Evidence:\\*\\* SPEC.md#L1; "
                                          "notes\n\nIndent with tabs.\n")))
      << md;
  EXPECT_TRUE(util::parse_rfc3339(m[1].str()));
  EXPECT_TRUE(m[1].str().ends_with("Z"));

  const auto chunks = agent_chunks(chunk_id);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].doc_path, "memory://long_term/always-use-tabs");
  EXPECT_EQ(chunks[0].project_id, "global");
  // Compared as text, so the order of the keys and the lack of spaces matter as well as the
  // values.
  EXPECT_EQ(chunks[0].metadata_json,
            R"({"evidence":["SPEC.md#L1","notes"],"key":"Always use tabs!","tier":"long_term"})");

  // The same memory again, under the second name: a duplicate, nothing appended.
  const Json again =
      c.call_tool("tool_commit_memory", commit_args(Json{{"evidence", {"SPEC.md#L1"}}}));
  // The second call gives one evidence item instead of two and is a duplicate all the same,
  // because evidence is not part of the digest that identifies a memory.
  EXPECT_EQ(again["result"]["structuredContent"]["status"], "DUPLICATE_SKIPPED");
  EXPECT_EQ(*util::read_file(memory_file("reflexes.md")), md);
}

// Runs each bad input through both tool names and expects the same error, then looks for anything
// left behind.
TEST_F(MemoryCommitTest, InvalidInputIsRefusedBeforeAnythingIsWritten) {
  auto c = connected();
  // Each entry overrides the valid defaults. The texts show what happens before the check: "
  // Public " is reported as 'public', so it was trimmed and lowercased first, and a key of blank
  // characters is empty after trimming. The tier "auto" is refused here because the call lacks
  // auto_suggest; with it, the tier is inferred. The last entry is one byte over the limit.
  const std::pair<Json, std::string> cases[] = {
      {Json{{"tier", "auto"}},
       "Invalid configuration: Invalid memory tier 'auto'; expected short_term, long_term, "
       "project, global, hybrid, or skill_candidate"},
      {Json{{"agent_id", "Bad Agent"}},
       "Invalid agent identifier 'Bad Agent': must match [a-z0-9][a-z0-9_-]{0,63}"},
      {Json{{"visibility", " Public "}},
       "Invalid configuration: Invalid visibility 'public'; expected private, shared, or global"},
      {Json{{"key", " \t "}}, "Invalid configuration: memory_commit requires a non-empty 'key'"},
      {Json{{"content", ""}}, "Invalid configuration: memory_commit requires non-empty 'content'"},
      {Json{{"tier", "hybrid"}, {"share_with_agents", {"codex", "Not Valid"}}},
       "Invalid agent identifier 'Not Valid': must match [a-z0-9][a-z0-9_-]{0,63}"},
      {Json{{"content", std::string(kMaxMemoryContentBytes + 1, 'x')}},
       "Invalid configuration: memory_commit 'content' is 1048577 bytes; a memory holds at "
       "most 1048576 bytes"},
  };
  for (const auto& [extra, message] : cases) {
    for (const char* tool : {"memory_commit", "tool_commit_memory"}) {
      Json args = commit_args(extra);
      // With evidence supplied, the evidence gate can't be what stops the call, so the error must
      // come from the input under test.
      args["evidence"] = {"e"};
      const Json reply = c.call_tool(tool, args);
      // -32602 is JSON-RPC's code for invalid params: bad input fails the call itself instead of
      // returning a result with a status.
      EXPECT_EQ(reply["error"]["code"], -32602) << reply.dump();
      EXPECT_EQ(reply["error"]["message"], message);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(memory_file("reflexes.md")));
  EXPECT_FALSE(std::filesystem::exists(memory_file("decisions.md")));
  const std::string digest =
      util::sha256_hex("vovoreroder:long_term:Always use tabs!:Indent with tabs.");
  // The visibility case leaves agent, tier, key and content at their defaults, so this is the id
  // its chunk would have had if it had been written.
  EXPECT_TRUE(agent_chunks("mem:always-use-tabs:" + digest.substr(0, 12)).empty());
}

// A project marked as isolated may keep private memories but must not reach the shared or
// cross-agent stores.
TEST_F(MemoryCommitTest, IsolatedProjectWallComesBeforeTheEvidenceGate) {
  const auto root = dir_.path() / "secret-proj";
  std::filesystem::create_directories(root / ".zorv");
  // The marker file is empty: its presence under .zorv is what marks the project.
  std::ofstream(root / ".zorv" / "isolated") << "";
  auto c = connected();
  const std::string wall = "NDA isolation violation: project '" + root.string() +
                           "' is isolated and cannot access shared or cross-agent stores";
  // Three ways to reach beyond the project: a shared visibility, a tier that posts to the shared
  // store, and a named share target. None of the calls carries evidence, and each must still fail
  // with the wall's message rather than come back as EVIDENCE_REQUIRED.
  for (const Json& extra :
       {Json{{"tier", "short_term"}, {"visibility", "shared"}}, Json{{"tier", "hybrid"}},
        Json{{"tier", "short_term"}, {"share_with_agents", {"codex"}}}}) {
    Json args = commit_args(extra);
    args["project_root"] = root.string();
    const Json reply = c.call_tool("memory_commit", args);
    EXPECT_EQ(reply["error"]["code"], -32602) << reply.dump();
    EXPECT_EQ(reply["error"]["message"], wall);
  }
  // A private long_term memory stays inside the wall, so it commits and its evidence is recorded.
  // It gets no markdown block, though, since reflexes.md in the home would carry it out of the
  // project.
  Json args = commit_args(Json{{"evidence", {"e"}}, {"project_root", root.string()}});
  const Json r = c.call_tool("memory_commit", args)["result"]["structuredContent"];
  EXPECT_EQ(r["status"], "COMMITTED");
  EXPECT_TRUE(r["isolated"]);
  EXPECT_TRUE(r["evidence_recorded"]);
  EXPECT_TRUE(r["markdown_path"].is_null());
  EXPECT_FALSE(std::filesystem::exists(memory_file("reflexes.md")));
}

// Checks which messages a hybrid memory puts on the bus, and that sending the same call twice adds
// no second memory.
TEST_F(MemoryCommitTest, SharedTiersPostToTheBusAndARepeatIsADuplicate) {
  auto c = connected();
  Json args{{"tier", "hybrid"},
            {"key", "Use rustfmt"},
            {"content", "Format before commit."},
            {"evidence", {"CONTRIBUTING.md"}},
            {"share_with_agents", {"codex", "claude-code"}}};
  const Json r = c.call_tool("memory_commit", args)["result"]["structuredContent"];
  ASSERT_EQ(r["status"], "COMMITTED") << r.dump();
  // The call asked for no visibility; a hybrid memory is reported as global whatever the default
  // is.
  EXPECT_EQ(r["visibility"], "global");
  const std::string d = util::sha256_hex("vovoreroder:hybrid:Use rustfmt:Format before commit.");
  // The order is fixed: the message for the tier's own global copy first, then one per share
  // target in the order of the request. The ids differ in their second part and share slug and
  // digest, so a repeat of the call would arrive at the same ids.
  EXPECT_EQ(r["shared_bus_ids"], Json({"bus:hybrid:use-rustfmt:" + d.substr(0, 8),
                                       "bus:codex:use-rustfmt:" + d.substr(0, 8),
                                       "bus:claude-code:use-rustfmt:" + d.substr(0, 8)}));
  EXPECT_EQ(r["markdown_path"], memory_file("decisions.md").string());
  const Json again = c.call_tool("memory_commit", args);
  EXPECT_EQ(again["result"]["structuredContent"]["status"], "DUPLICATE_SKIPPED") << again.dump();
}

// The limit is inclusive: 1048576 bytes pass here, while 1048577 are refused in the invalid input
// test. The tier is short_term because that one commits without evidence.
TEST_F(MemoryCommitTest, ContentUpToTheLimitCommits) {
  auto p = params("short_term", "Large note", std::string(kMaxMemoryContentBytes, 'y'));
  auto r = commit(p);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, "COMMITTED");
}

// Two messages are expected from three names: codex keeps its first place and its second mention
// is dropped. A long_term memory posts no message of its own, so the table holds exactly those
// two.
TEST_F(MemoryCommitTest, RepeatedShareTargetsAreOneTarget) {
  auto c = connected();
  const Json reply = c.call_tool(
      "memory_commit", commit_args(Json{{"evidence", {"e"}},
                                        {"share_with_agents", {"codex", "claude-code", "codex"}}}));
  const Json& r = reply["result"]["structuredContent"];
  ASSERT_EQ(r["status"], "COMMITTED") << reply.dump();
  const std::string d =
      util::sha256_hex("vovoreroder:long_term:Always use tabs!:Indent with tabs.").substr(0, 8);
  EXPECT_EQ(r["shared_bus_ids"],
            Json({"bus:codex:always-use-tabs:" + d, "bus:claude-code:always-use-tabs:" + d}));
  EXPECT_EQ(count(*shared_store(), "SELECT COUNT(*) FROM agent_share_bus"), 2);
}

// Eight threads send one and the same commit. Exactly one may report COMMITTED, and the file and
// the bus must look as if a single call had been made.
TEST_F(MemoryCommitTest, ConcurrentIdenticalCommitsCommitOnce) {
  auto p = params("hybrid", "Pin the toolchain", "Use the version in rust-toolchain.toml.");
  p.evidence = {"README.md"};
  p.share_with_agents = {"codex", "claude-code"};
  constexpr int kClients = 8;
  // The slots start out as failures, so a client that never ran is caught by the ASSERT below.
  // Each thread writes the slot of its own index, so the vector needs no lock.
  std::vector<Result<MemoryCommitResult>> results(kClients, fail(CoreError::config("not run")));
  // Holds the threads back until the last of the eight has arrived, which makes their commits
  // overlap instead of running one after another.
  std::latch start(kClients);
  {
    // The jthreads join when this block ends, so results is read after the last writer has
    // finished. Moving the checks inside the block would race with the clients.
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i) {
      // The index is captured by value, since the loop changes i while the threads are running.
      clients.emplace_back([&, i] {
        start.arrive_and_wait();
        results[i] = commit(p);
      });
    }
  }
  int committed = 0;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    if (r->status == "COMMITTED") {
      ++committed;
    } else {
      EXPECT_EQ(r->status, "DUPLICATE_SKIPPED");
    }
  }
  EXPECT_EQ(committed, 1);
  EXPECT_EQ(blocks_in("decisions.md", "Pin the toolchain"), 1u);
  // One message for the hybrid's global copy plus one for each of the two targets.
  EXPECT_EQ(count(*shared_store(), "SELECT COUNT(*) FROM agent_share_bus"), 3);
}

// A commit whose other store refuses its rows is taken all the same: its chunk's store holds
// all of it, with the record of what the other store is owed, and the next identical call or
// the next start writes those rows; a store never keeps only some of one commit's rows.
TEST_F(MemoryCommitTest, ACommitCutShortIsCompletedByItsRetry) {
  // Two share targets are needed here, because the fence below refuses the second one.
  auto p = params("long_term", "Run clippy", "Deny warnings in CI.");
  p.evidence = {"ci.yml"};
  p.share_with_agents = {"codex", "claude-code"};
  const auto shared = shared_store();
  // The trigger lets the codex message in and aborts at claude-code. If the shared rows were not
  // written in one transaction, the evidence and the codex message would stay behind, which the
  // zero counts below rule out.
  const std::string fence =
      "CREATE TRIGGER cut_short BEFORE INSERT ON agent_share_bus WHEN NEW.to_agent = "
      "'claude-code' BEGIN SELECT RAISE(ABORT, 'disk went away'); END";
  exec(*shared, fence);
  auto taken = commit(p);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(taken->status, "COMMITTED");
  // The shared store took none of its rows (not the evidence, not the first message).
  EXPECT_EQ(count(*shared, "SELECT COUNT(*) FROM rule_evidence"), 0);
  EXPECT_EQ(count(*shared, "SELECT COUNT(*) FROM agent_share_bus"), 0);
  // The agent store holds this memory's chunk, so it took its own rows in full: the chunk, the
  // graph node and a single pending row. That one row stands for everything the shared store is
  // owed, here one evidence row and two messages.
  EXPECT_EQ(count(*agent_store(), "SELECT COUNT(*) FROM graph_nodes"), 1);
  EXPECT_EQ(count(*agent_store(), "SELECT COUNT(*) FROM chunks"), 1);
  EXPECT_EQ(count(*agent_store(), "SELECT COUNT(*) FROM pending_commit_writes"), 1);
  EXPECT_EQ(blocks_in("reflexes.md", "Run clippy"), 1u);

  exec(*shared, "DROP TRIGGER cut_short");
  // The retry finds the chunk present but rows still owed, so it finishes the work and answers
  // like a first commit: COMMITTED, with evidence, bus ids and markdown path filled in. The block
  // that went out the first time must not be appended again.
  auto retried = commit(p);
  ASSERT_TRUE(retried) << retried.error().message();
  EXPECT_EQ(retried->status, "COMMITTED");
  EXPECT_TRUE(retried->evidence_recorded);
  EXPECT_EQ(retried->shared_bus_ids.size(), 2u);
  EXPECT_EQ(retried->markdown_path, memory_file("reflexes.md").string());
  EXPECT_EQ(count(*shared, "SELECT COUNT(*) FROM rule_evidence"), 1);
  EXPECT_EQ(count(*shared, "SELECT COUNT(*) FROM agent_share_bus"), 2);
  EXPECT_EQ(count(*agent_store(), "SELECT COUNT(*) FROM pending_commit_writes"), 0);
  EXPECT_EQ(blocks_in("reflexes.md", "Run clippy"), 1u);
  // With nothing owed any more, the same call is now a plain duplicate.
  EXPECT_EQ(commit(p)->status, "DUPLICATE_SKIPPED");

  // Without another call, the next start writes what is owed, at the commit's own time.
  auto later = p;
  // A new key changes the digest, so this is a separate commit with its own chunk and its own
  // debt, although the content is the same.
  later.key = "Run clippy twice";
  exec(*shared, fence);
  ASSERT_TRUE(commit(later));
  exec(*shared, "DROP TRIGGER cut_short");
  // Still the two messages of the first memory; the second one's are owed.
  EXPECT_EQ(count(*shared, "SELECT COUNT(*) FROM agent_share_bus"), 2);
  // Returns how many commits it completed, not how many rows it wrote: the result is 1, though one
  // evidence row and two messages are added. The bus goes from 2 to 4 and the evidence from 1 to
  // 2.
  auto completed_at_start = complete_pending_commits(state_->context->home, *state_->context->db);
  ASSERT_TRUE(completed_at_start) << completed_at_start.error().message();
  EXPECT_EQ(*completed_at_start, 1u);
  EXPECT_EQ(count(*shared, "SELECT COUNT(*) FROM agent_share_bus"), 4);
  EXPECT_EQ(count(*shared, "SELECT COUNT(*) FROM rule_evidence"), 2);
  EXPECT_EQ(count(*agent_store(), "SELECT COUNT(*) FROM pending_commit_writes"), 0);
  // The start already paid the debt, so this call is a duplicate, unlike the retry above that had
  // rows to write itself. A second run of the completion finds nothing and returns 0.
  EXPECT_EQ(commit(later)->status, "DUPLICATE_SKIPPED");
  EXPECT_EQ(*complete_pending_commits(state_->context->home, *state_->context->db), 0u);

  // Only the chunk, as a process killed right after writing it would leave.
  p.key = "Run fmt";
  // Without share targets the commit has no messages to post, so the bus can be left out of the
  // checks that follow.
  p.share_with_agents.clear();
  // The digest must be the one the commit computes itself, from agent, tier, key and content. With
  // any part different, commit(p) would see an unrelated memory instead of its own unfinished one.
  const std::string digest = util::sha256_hex("vovoreroder:long_term:Run fmt:Deny warnings in CI.");
  storage::MemoryChunk chunk;
  chunk.id = "mem:run-fmt:" + digest.substr(0, 12);
  chunk.doc_path = "memory://long_term/run-fmt";
  chunk.doc_hash = digest;
  chunk.kind = "memory";
  chunk.content = p.content;
  chunk.agent_id = "vovoreroder";
  chunk.project_id = "global";
  chunk.visibility = "private";
  // Writes the bare chunk without a vector, and with no graph node, pending row, evidence or
  // markdown block. No record says that something is owed, so the commit has to notice the gaps
  // itself.
  ASSERT_TRUE(storage::upsert_chunk_with_vector(*agent_store(), chunk, std::nullopt));
  auto completed = commit(p);
  ASSERT_TRUE(completed) << completed.error().message();
  EXPECT_EQ(completed->status, "COMMITTED");
  // A node's id is "mem:" in front of the chunk id, which begins with "mem:" already, so the
  // stored id reads "mem:mem:run-fmt:" and then the digits.
  EXPECT_EQ(
      count(*agent_store(), "SELECT COUNT(*) FROM graph_nodes WHERE id = 'mem:" + chunk.id + "'"),
      1);
  // One evidence row for each of the three memories committed in this test.
  EXPECT_EQ(count(*shared, "SELECT COUNT(*) FROM rule_evidence"), 3);
  EXPECT_EQ(blocks_in("reflexes.md", "Run fmt"), 1u);
}

// A commit refused at any point, the last one (its chunk store's COMMIT, after the markdown
// block went out) included, leaves the memory files byte for byte as they were and no row in
// either store, and a re-index of the memory files then finds nothing of it.
TEST_F(MemoryCommitTest, ARefusedCommitWritesNothing) {
  // A deferred foreign key fails only at COMMIT, so the whole transaction ran before it.
  const std::string at_commit =
      "CREATE TABLE fence_parent(id INTEGER PRIMARY KEY);"
      "CREATE TABLE fence_child(parent INTEGER REFERENCES fence_parent(id) DEFERRABLE "
      "INITIALLY DEFERRED);"
      "CREATE TRIGGER fence AFTER INSERT ON chunks BEGIN INSERT INTO fence_child VALUES (7); "
      "END;";
  // Fails at the first graph node, before the transaction gets as far as its COMMIT. The text
  // imitates what SQLite reports on a full disk.
  const std::string at_once =
      "CREATE TRIGGER fence BEFORE INSERT ON graph_nodes BEGIN SELECT RAISE(ABORT, "
      "'database or disk is full'); END;";
  // One text lifts either fence. The tables need IF EXISTS because the immediate fence creates
  // none, and the child table goes before the parent it refers to.
  const std::string lift =
      "DROP TRIGGER fence; DROP TABLE IF EXISTS fence_child; "
      "DROP TABLE IF EXISTS fence_parent;";
  struct Case {
    const char* tier;
    const char* file;
    // True for the global tier, whose chunk lives in the shared store. A hybrid has a chunk in
    // both, but it is the agent's store that decides whether the commit is taken, so its fence
    // goes there.
    bool chunk_in_shared;  // which store the fence goes into
    // Picks the deferred fence. Its row refers to parent 7, which is never inserted, so the
    // transaction runs to its end and then can't commit. SQLite checks this only on connections
    // with foreign keys switched on, which the fence depends on.
    bool at_commit;
  };
  const Case cases[] = {
      {"long_term", "reflexes.md", false, true},
      {"global", "decisions.md", true, true},
      {"hybrid", "decisions.md", false, true},
      {"skill_candidate", "staging_review.md", false, true},
      {"long_term", "reflexes.md", false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.tier << (c.at_commit ? " at commit" : " at once"));
    const std::string number = std::to_string(++n);
    // The number gives every case its own key and content, so the row checks below can't be
    // satisfied or spoiled by another case. The hybrid case is number 3, which the end of the test
    // sends again.
    auto p = params(c.tier, "Refused " + number, "Keep nothing of refusal " + number);
    p.evidence = {"ci.yml"};
    p.share_with_agents = {"codex"};
    const auto fenced = c.chunk_in_shared ? shared_store() : agent_store();
    exec(*fenced, c.at_commit ? at_commit : at_once);
    const auto before = util::read_file(memory_file(c.file));
    auto refused = commit(p);
    ASSERT_FALSE(refused);
    EXPECT_EQ(util::read_file(memory_file(c.file)).value_or("<none>"), before.value_or("<none>"));
    for (const auto& store : {agent_store(), shared_store()}) {
      EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM chunks WHERE content = '" + p.content + "'"),
                0);
      EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM graph_nodes WHERE label = '" + p.key + "'"), 0);
    }
    // These tables are checked as a whole, which works because no commit has succeeded in this
    // test so far.
    EXPECT_EQ(count(*shared_store(), "SELECT COUNT(*) FROM rule_evidence"), 0);
    EXPECT_EQ(count(*shared_store(), "SELECT COUNT(*) FROM agent_share_bus"), 0);
    for (const auto& store : {agent_store(), shared_store()}) {
      EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM pending_commit_writes"), 0);
    }
    // Needed before the next case: the fences reuse the same trigger and table names, and a fence
    // left in place would also stop the commits made later on.
    exec(*fenced, lift);
  }

  // Refused by its other store only, a global commit is taken: its chunk's store holds it
  // whole with the record of the graph node the agent's store is owed, which the start writes.
  {
    // Now the fence sits in the store that does not hold the chunk. A global memory keeps its
    // chunk in the shared store and its graph node in the agent's, so the commit is accepted and
    // the node is owed.
    exec(*agent_store(), at_once);
    auto p = params("global", "Owed 1", "Owed rows of a global rule");
    p.evidence = {"ci.yml"};
    auto taken = commit(p);
    exec(*agent_store(), lift);
    ASSERT_TRUE(taken) << taken.error().message();
    EXPECT_EQ(taken->status, "COMMITTED");
    EXPECT_EQ(
        count(*shared_store(), "SELECT COUNT(*) FROM chunks WHERE id = '" + *taken->chunk_id + "'"),
        1);
    EXPECT_EQ(count(*agent_store(), "SELECT COUNT(*) FROM graph_nodes WHERE label = 'Owed 1'"), 0);
    EXPECT_EQ(count(*shared_store(), "SELECT COUNT(*) FROM pending_commit_writes"), 1);
    // A failed completion becomes 9, which can't be mistaken for the expected 1.
    ASSERT_EQ(complete_pending_commits(state_->context->home, *state_->context->db).value_or(9),
              1u);
    EXPECT_EQ(count(*agent_store(), "SELECT COUNT(*) FROM graph_nodes WHERE label = 'Owed 1'"), 1);
    EXPECT_EQ(count(*shared_store(), "SELECT COUNT(*) FROM pending_commit_writes"), 0);
    EXPECT_EQ(commit(p)->status, "DUPLICATE_SKIPPED");
    exec(*shared_store(), "DELETE FROM rule_evidence");
  }

  // Nothing of the refused commits comes back from the files.
  ASSERT_TRUE(storage::reindex_memory_files(state_->context->home, *state_->context->db,
                                            "vovoreroder", std::nullopt, true));
  // The word "refusal" occurs in the content of the refused commits but not in that of "Owed 1",
  // so the taken memory does not disturb the count.
  for (const auto& store : {agent_store(), shared_store()}) {
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM chunks WHERE content LIKE '%refusal%'"), 0);
  }

  // Once the store takes writes again, the same commit is a new one, written once.
  auto p = params("hybrid", "Refused 3", "Keep nothing of refusal 3");
  // Tier, key and content equal those of the third case, so the digest is the same too. Any
  // remnant of the refused attempt would risk turning this COMMITTED into DUPLICATE_SKIPPED.
  p.evidence = {"ci.yml"};
  p.share_with_agents = {"codex"};
  auto done = commit(p);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->status, "COMMITTED");
  EXPECT_EQ(blocks_in("decisions.md", "Refused 3"), 1u);
  // The hybrid's global copy and the codex message. "Owed 1" had no share targets and posted
  // nothing.
  EXPECT_EQ(count(*shared_store(), "SELECT COUNT(*) FROM agent_share_bus"), 2);
}

// Takes each combination through the tool call and checks where chunk, block and messages end up.
// The visibility asked for is not always the one that results: short_term stays private even when
// shared is requested, and global is global even when private is.
TEST_F(MemoryCommitTest, EachTierWritesItsOwnStoreFileAndMessages) {
  auto c = connected();
  struct Case {
    const char* tier;
    const char* visibility;
    const char* file;  // "" when none
    const char* reported_visibility;
    // A shared project memory posts one message without any named target; the other rows of the
    // table post none.
    std::size_t bus_messages;
  };
  const Case cases[] = {
      {"short_term", "shared", "", "private", 0},
      {"project", "private", "", "private", 0},
      {"project", "shared", "", "shared", 1},
      {"global", "private", "decisions.md", "global", 0},
      {"skill_candidate", "private", "staging_review.md", "private", 0},
  };
  int n = 0;
  // Keys are numbered in table order, so the skill candidate is "Rule 5", the name looked up at
  // the end.
  for (const auto& k : cases) {
    const std::string key = "Rule " + std::to_string(++n);
    const Json r =
        c.call_tool("memory_commit", Json{{"tier", k.tier},
                                          {"visibility", k.visibility},
                                          {"key", key},
                                          {"content", "c"},
                                          {"evidence", {"e"}}})["result"]["structuredContent"];
    ASSERT_EQ(r["status"], "COMMITTED") << k.tier << r.dump();
    EXPECT_EQ(r["visibility"], k.reported_visibility) << k.tier;
    EXPECT_EQ(r["shared_bus_ids"].size(), k.bus_messages) << k.tier;
    // Tests the first character: an empty string ends at once and stands for a tier without a
    // markdown file.
    if (*k.file) {
      EXPECT_EQ(r["markdown_path"], memory_file(k.file).string()) << k.tier;
    } else {
      EXPECT_TRUE(r["markdown_path"].is_null()) << k.tier;
    }
    const std::string id = r["chunk_id"];
    auto shared = (*state_->context->db->get_shared_store())->store;
    const bool in_shared = !storage::get_chunk(*shared, {id})->empty();
    // Both checks together say that the chunk is in exactly one store: the shared one for a global
    // memory, the agent's for the other tiers in the table.
    EXPECT_EQ(in_shared, std::string(k.tier) == "global") << k.tier;
    EXPECT_EQ(agent_chunks(id).empty(), std::string(k.tier) == "global") << k.tier;
  }
  // A skill candidate's heading carries a prefix before the key, so its title in the file is not
  // its key.
  EXPECT_NE(util::read_file(memory_file("staging_review.md"))->find("## Skill Candidate: Rule 5"),
            std::string::npos);
  auto skills =
      storage::list_skill_registry(*(*state_->context->db->get_agent_store("vovoreroder"))->store);
  ASSERT_TRUE(skills);
  ASSERT_EQ(skills->size(), 1u);
  // Besides its chunk and block, the skill candidate is entered in the skill registry, under the
  // slug of its key. None of the other tiers added an entry.
  EXPECT_EQ((*skills)[0].skill_name, "rule-5");
}

// This client offers no form elicitation, so the proposal can't be put to the user during the call
// and waits instead. The calls after it stay in stage 3 and show what a waiting proposal blocks.
TEST_F(MemoryCommitTest, WithoutFormElicitationTheCardWaitsThenDuplicateThenStageCap) {
  auto c = connected();
  // The tier is inferred from the wording and comes back as long_term. The blank branch name is
  // treated as missing, which is why the card speaks of branch 'default'.
  Json args{{"tier", "auto"},       {"key", "Never push to main"}, {"content", "Open a PR."},
            {"evidence", {"team"}}, {"auto_suggest", true},        {"git_branch", "  "},
            {"stage_idx", 3}};
  const Json r = c.call_tool("memory_commit", args)["result"]["structuredContent"];
  ASSERT_EQ(r["status"], "PENDING_USER_APPROVAL") << r.dump();
  EXPECT_FALSE(r["committed"]);
  EXPECT_EQ(r["tier"], "long_term");
  // A suggestion is identified by lowercased key and content, without agent or tier, unlike the
  // digest in a chunk id.
  const std::string dedup = util::sha256_hex("never push to main:open a pr.");
  EXPECT_EQ(r["suggestion"], (Json{{"dedup_key", dedup},
                                   {"key", "Never push to main"},
                                   {"recommended_tier", "long_term"},
                                   {"when", "Stage 3 on branch 'default'"},
                                   {"why",
                                    "Evidence-backed insight (team) worth retaining for "
                                    "future turns"}}));
  EXPECT_EQ(suggestion_status(dedup), "pending_user_approval");
  // The waiting card is queued where the window's suggestion list reads it.
  ASSERT_TRUE(r["queued_suggestion_id"].is_string()) << r.dump();
  ASSERT_TRUE(r["surface_markdown"].is_string());
  EXPECT_NE(r["surface_markdown"].get<std::string>().find("Never push to main"), std::string::npos);
  const auto queued = learning::load_suggestions(state_->context->home);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].id, r["queued_suggestion_id"]);
  EXPECT_EQ(queued[0].kind, retrieval::SuggestionKind::update_memory_rule);
  EXPECT_EQ(queued[0].title, "Never push to main");
  // The request gives no confidence; 88 is what the queued card gets in that case.
  EXPECT_EQ(queued[0].confidence_pct, 88);

  // Differs from the first call in letter case alone, so it has the same dedup key. It is in the
  // same stage as well, and the answer shows that the duplicate is looked for before the stage
  // cap.
  args["key"] = "NEVER push to MAIN";
  args["content"] = "open a PR.";
  EXPECT_EQ(c.call_tool("memory_commit", args)["result"]["structuredContent"]["status"],
            "DUPLICATE_SKIPPED");
  // New content makes a new suggestion, but stage 3 already has one, so this one is turned away.
  args["content"] = "Something else.";
  EXPECT_EQ(c.call_tool("memory_commit", args)["result"]["structuredContent"]["status"],
            "STAGE_SUGGESTION_CAP_REACHED");
  EXPECT_FALSE(std::filesystem::exists(memory_file("reflexes.md")));
}

// Follows waiting proposals into the suggestion list, then shows that a proposal from an isolated
// project is not put there.
TEST_F(MemoryCommitTest, AWaitingCardQueuesItsTierKindAndConfidenceButNotInIsolation) {
  struct Case {
    const char* tier;
    std::optional<double> confidence;
    retrieval::SuggestionKind kind;
    std::uint8_t pct;
  };
  using K = retrieval::SuggestionKind;
  // The confidence becomes a whole percentage kept between 1 and 100: 0.876 gives 87.6 and is
  // rounded to 88, 2.0 is cut to 100, and -1.0 is raised to 1. The tier decides the kind of
  // suggestion.
  const Case cases[] = {{"project", 0.876, K::update_memory_rule, 88},
                        {"global", 2.0, K::update_global_rule, 100},
                        {"skill_candidate", -1.0, K::create_skill, 1}};
  std::int64_t stage = 0;
  for (const auto& c : cases) {
    auto p = params(c.tier, std::string("Queued ") + c.tier, "Body of the rule.");
    p.evidence = {"ci.log", "review"};
    p.auto_suggest = true;
    // Every proposal gets a stage of its own; in a shared stage the second one would hit the cap.
    p.stage_idx = ++stage;
    p.confidence = c.confidence;
    auto r = commit(p);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->status, "PENDING_USER_APPROVAL") << c.tier;
    ASSERT_TRUE(r->queued_suggestion_id) << c.tier;
    // The list grows with each pass of the loop, so the entry is looked up by the id just returned
    // instead of by position.
    const auto list = learning::load_suggestions(state_->context->home);
    const auto it =
        std::ranges::find_if(list, [&](const auto& s) { return s.id == *r->queued_suggestion_id; });
    ASSERT_NE(it, list.end()) << c.tier;
    EXPECT_EQ(it->kind, c.kind) << c.tier;
    EXPECT_EQ(it->confidence_pct, c.pct) << c.tier;
    ASSERT_EQ(it->tags.size(), 2u);
    EXPECT_EQ(it->tags[0], c.tier);
    // The payload is a finished markdown line: the key in bold, the content, and the evidence
    // items joined with "; ".
    EXPECT_EQ(it->payload["content"], std::string("- **Queued ") + c.tier +
                                          "**: Body of the rule. (Evidence: ci.log; review)");
  }

  // An isolated project's proposal stays out of the shared suggestion list.
  const auto root = dir_.path() / "nda-proj";
  std::filesystem::create_directories(root / ".zorv");
  std::ofstream(root / ".zorv" / "isolated") << "";
  // Taken before the isolated proposal, since the three cards queued above are still in the list.
  const auto before = learning::load_suggestions(state_->context->home).size();
  auto p = params("project", "Secret rule", "Hidden.");
  p.evidence = {"e"};
  p.auto_suggest = true;
  p.project_root = root.string();
  // Built by hand because commit() leaves env.project_root unset. The project is given both here
  // and in the parameters.
  CommitEnvironment env;
  env.home = state_->context->home;
  env.router = state_->context->db.get();
  env.project_root = root;
  auto r = run_memory_commit(env, p);
  // The proposal itself still succeeds and waits for approval. What isolation takes away is the
  // queue entry and the text to show.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, "PENDING_USER_APPROVAL");
  EXPECT_FALSE(r->queued_suggestion_id);
  EXPECT_FALSE(r->surface_markdown);
  EXPECT_EQ(learning::load_suggestions(state_->context->home).size(), before);
}

// Posts a commit with auto_suggest and returns the call's event stream once the card is asked.
struct PendingCall {
  // Keeps the exchange open: the final result of the call arrives later on this same stream, as
  // event 1.
  testing::Exchange call;
  // Event 0 of the stream, the server's own request. Its id is needed to address the answer.
  Json request;
};

// The stage number goes into the key as well as into stage_idx, so calls with different stages are
// different suggestions and don't run into the stage cap.
PendingCall ask(Client& c, int id, std::int64_t stage) {
  Json args{{"tier", "long_term"},
            {"key", "Always run tests " + std::to_string(stage)},
            {"content", "Run ctest before pushing."},
            {"evidence", {"ci.log"}},
            {"auto_suggest", true},
            {"stage_idx", stage},
            {"suggest_why", "CI broke twice"}};
  auto call = c.post(Json{{"id", id},
                          {"jsonrpc", "2.0"},
                          {"method", "tools/call"},
                          {"params", {{"arguments", args}, {"name", "memory_commit"}}}});
  EXPECT_TRUE(call.stream);
  // Without a stream the request stays null, and the caller's check of its method fails in plain
  // sight.
  Json request = call.stream ? call.stream->event(0) : Json();
  return {std::move(call), std::move(request)};
}

// Goes through the three ways an approval can end when the client can show a form: approved with
// another tier, refused inside the form, and never answered.
TEST_F(MemoryCommitTest, ApprovalCardAcceptDeclineAndSilence) {
  auto c = connected(Json{{"elicitation", {{"form", Json::object()}}}});

  auto accepted = ask(c, 101, 1);
  ASSERT_EQ(accepted.request["method"], "elicitation/create");
  const Json& params = accepted.request["params"];
  EXPECT_EQ(params["message"],
            "Smart Memory Auto-Suggest\nWhen: Stage 1 on branch 'default'\nWhy: CI broke twice\n"
            "Recommended Tier: long_term\nKey: Always run tests 1\nApprove saving this memory?");
  EXPECT_EQ(params["requestedSchema"]["required"], Json({"approve"}));
  // The form holds only what the protocol's form schema defines: no "title".
  EXPECT_FALSE(params["requestedSchema"].contains("title"));
  // An answer to the server's request is a JSON-RPC response: it repeats the request's id and has
  // a result but no method. The tier is written "Short_Term" because the user's choice is parsed
  // without regard to case.
  c.post(Json{
      {"id", accepted.request["id"]},
      {"jsonrpc", "2.0"},
      {"result",
       {{"action", "accept"}, {"content", {{"approve", true}, {"selected_tier", "Short_Term"}}}}}});
  const Json done = accepted.call.stream->event(1);
  const Json& r = done["result"]["structuredContent"];
  ASSERT_EQ(r["status"], "COMMITTED") << done.dump();
  // The user's tier wins over the recommended one, while the suggestion in the result goes on
  // showing what was recommended.
  EXPECT_EQ(r["tier"], "short_term");
  EXPECT_EQ(r["suggestion"]["recommended_tier"], "long_term");
  EXPECT_EQ(suggestion_status(r["suggestion"]["dedup_key"]), "accepted");

  auto declined = ask(c, 102, 2);
  // The form was sent, so the action is "accept", but approve is false inside it. The action alone
  // is not consent; this must count as declined.
  c.post(Json{{"id", declined.request["id"]},
              {"jsonrpc", "2.0"},
              {"result", {{"action", "accept"}, {"content", {{"approve", false}}}}}});
  const Json d = declined.call.stream->event(1)["result"]["structuredContent"];
  EXPECT_EQ(d["status"], "DECLINED");
  EXPECT_EQ(suggestion_status(d["suggestion"]["dedup_key"]), "declined");

  // No answer: the card fails closed after its time limit.
  auto silent = ask(c, 103, 3);
  ASSERT_EQ(silent.request["method"], "elicitation/create");
  // The wait here has to outlast the card's own time limit, otherwise the test would give up
  // before the DECLINED result arrives.
  const Json s = silent.call.stream->event(1, std::chrono::seconds(25));
  EXPECT_EQ(s["result"]["structuredContent"]["status"], "DECLINED") << s.dump();
  // Also true for the accepted memory: it was saved as short_term, a tier that writes no markdown.
  EXPECT_FALSE(std::filesystem::exists(memory_file("reflexes.md")));
}

// In a round the first answer is the decision: the same retry sent again with the same state,
// whatever it answers, gets that answer's outcome and leaves the recorded status as it was.
TEST_F(MemoryCommitTest, ARoundsFirstAnswerIsItsDecision) {
  // One seal serves all rounds of the test, because the requestState handed out by one call is
  // sent back in later ones.
  const auto seal = std::make_shared<const mcp::RequestStateSeal>(
      []() -> Result<std::string> { return std::string(64, 'k'); });
  const Json form{{"elicitation", {{"form", Json::object()}}}};
  const Json accept{{"action", "accept"}, {"content", {{"approve", true}}}};
  const Json decline{{"action", "decline"}};
  // For each order of answers: the status the first one brings, the status that replays get, and
  // the row recorded for the suggestion. After an acceptance a replay finds the memory already
  // there, so it reads DUPLICATE_SKIPPED instead of COMMITTED.
  const struct {
    const char* key;
    Json first, replay;
    const char *status, *replayed, *row;
    bool committed;
  } cases[] = {
      {"decline then accept", decline, accept, "DECLINED", "DECLINED", "declined", false},
      {"accept then decline", accept, decline, "COMMITTED", "DUPLICATE_SKIPPED", "accepted", true},
  };
  std::int64_t stage = 10;
  for (const auto& c : cases) {
    MemoryCommitParams p = params("long_term", c.key, std::string("content of ") + c.key);
    p.evidence = {"ci.log"};
    p.auto_suggest = true;
    p.stage_idx = ++stage;
    const Json call{{"arguments", {{"key", c.key}}}, {"name", "memory_commit"}};
    // Opens a fresh round and a fresh environment on each call. What one call knows of an earlier
    // one can come only from the request's state and from the stores.
    const auto answer = [&](const Json& request) {
      auto round = mcp::open_input_round("tools/call", request, form, seal);
      EXPECT_TRUE(round) << round.error().message;
      CommitEnvironment env;
      env.home = state_->context->home;
      env.router = state_->context->db.get();
      env.input = handler::approval_round(*round);
      auto answered = answer_memory_commit(env, p);
      EXPECT_TRUE(answered) << answered.error().message();
      return std::move(*answered);
    };
    // This first call carries no answer, so it comes back asking for input, with the requestState
    // that all retries below reuse.
    const auto asked = answer(call);
    ASSERT_TRUE(asked.input_required) << c.key;
    // Repeats the original call with the saved state. A null reply leaves inputResponses out
    // altogether, which stands for a retry without an answer.
    const auto retry = [&](const Json& reply) {
      Json request = call;
      request["requestState"] = (*asked.input_required)["requestState"];
      if (!reply.is_null()) request["inputResponses"] = Json{{"approval", reply}};
      return answer(request).result;
    };
    const auto first = retry(c.first);
    EXPECT_EQ(first.status, c.status) << c.key;
    EXPECT_EQ(first.committed, c.committed) << c.key;
    ASSERT_TRUE(first.suggestion) << c.key;
    // Answered otherwise, the same way, or not at all.
    for (const Json& reply : {c.replay, c.first, Json()}) {
      // The state is the same as for the first answer, so the decision already stands: nothing is
      // committed again and the recorded row keeps its value.
      const auto again = retry(reply);
      EXPECT_EQ(again.status, c.replayed) << c.key << " " << reply.dump();
      EXPECT_FALSE(again.committed) << c.key << " " << reply.dump();
      EXPECT_EQ(suggestion_status(first.suggestion->dedup_key), c.row) << c.key;
    }
    // Checked after all three replays: an accepted memory still has one block, and a declined one
    // has none even though the user said yes later.
    EXPECT_EQ(blocks_in("reflexes.md", c.key), c.committed ? 1u : 0u) << c.key;
  }
}

// A small file system of its own, mounted for the test and filled up.
class FullDisk {
 public:
  // Mounting needs rights that a test run may lack. A failed mount is no error here; it leaves
  // mounted_ false, and the test then skips itself.
  FullDisk() {
    std::filesystem::create_directories(mount_);
    const std::string cmd = fmt::format(
        "mount -t tmpfs -o size=16m,mode=0700 zorv-full-disk '{}' 2>&1", mount_.string());
    mounted_ = std::system(cmd.c_str()) == 0;
  }
  // The lazy unmount detaches the file system even if something still has a file open on it. The
  // destructor body runs before dir_ is destroyed, so the directory is no longer a mount point
  // when it is removed.
  ~FullDisk() {
    if (mounted_) (void)std::system(fmt::format("umount -l '{}'", mount_.string()).c_str());
  }
  // A copy would unmount the same path a second time.
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;
  [[nodiscard]] bool mounted() const { return mounted_; }
  [[nodiscard]] std::filesystem::path home() const { return mount_ / "home"; }
  // Writes a filler file until the file system refuses more.
  void fill() {
    // Opening truncates, so a second call would start the filler from nothing.
    std::ofstream out(filler(), std::ios::binary);
    const std::string block(4096, 'x');
    // Flushing after each block hands it to the file system at once, so a refusal ends the loop
    // there instead of hiding in the stream's buffer.
    while (out.write(block.data(), block.size()) && out.flush()) {
    }
  }
  // Gives `bytes` back to the file system.
  void free_some(std::uintmax_t bytes) {
    // Shrinks the filler, to 0 at the least. If its size can't be read, for instance because it
    // was removed, nothing happens; the error_code overloads keep the calls from throwing.
    std::error_code ec;
    const auto size = std::filesystem::file_size(filler(), ec);
    if (!ec) std::filesystem::resize_file(filler(), size > bytes ? size - bytes : 0, ec);
  }
  void free_all() { std::filesystem::remove(filler()); }

 private:
  std::filesystem::path filler() const { return mount_ / "filler"; }
  // Must stay above mount_, whose initialiser uses its path: members are initialised in the order
  // they are declared.
  testing::TempDir dir_;
  std::filesystem::path mount_ = dir_.path() / "disk";
  bool mounted_ = false;
};

// On a disk that is full, then gets a little room back commit after commit, every commit is
// either taken (its block once, its chunk) or absent from the memory files and from every
// store, so that once there is room again no search, listing or graph walk finds a refused one,
// not even after a re-index; the taken ones owe nothing after a start, and each refused one
// then commits.
TEST(MemoryCommitFullDisk, EveryCommitIsWholeOrAbsent) {
  // Declared outside the inner block, so the service state and its open stores are gone before the
  // disk is unmounted.
  FullDisk disk;
  if (!disk.mounted()) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (no mount rights); the refusals are "
                    "covered by ARefusedCommitWritesNothing";
  }
  {
    // The home lies on the small disk, so databases and memory files compete for the same room.
    auto built = handler::build_mcp_state(disk.home(), std::nullopt);
    ASSERT_TRUE(built) << built.error().message();
    auto state = *built;
    CommitEnvironment env;
    env.home = state->context->home;
    env.router = state->context->db.get();
    // Chosen by i % 4, so the remainder tells the tier in the checks below: 1 is global, 2 is
    // hybrid.
    const char* tiers[] = {"long_term", "global", "hybrid", "skill_candidate"};
    // One word of its own per commit, for the searches.
    const auto mark_of = [](int i) { return fmt::format("fullmark{:03}", i); };
    // Depends on nothing but i, so calling it again later yields the identical commit. The retries
    // at the end rely on that.
    const auto request = [&](int i) {
      MemoryCommitParams p;
      p.agent_id = std::string(core::kBuiltInAgentId);
      p.visibility = "private";
      p.tier = tiers[i % 4];
      p.key = fmt::format("Full disk rule {}", i);
      // Long enough to need fresh pages of the file system.
      p.content = fmt::format("{} {}", mark_of(i), std::string(3000, 'a' + i % 26));
      p.evidence = {"df -h"};
      p.share_with_agents = {"codex"};
      return p;
    };
    // Joins the three memory files, with a missing one as empty text, so a mark can be counted
    // without knowing which file its tier uses.
    const auto memory_text = [&] {
      std::string all;
      for (const char* f : {"reflexes.md", "decisions.md", "staging_review.md"}) {
        all += util::read_file(state->context->home.memory_dir() / f).value_or("");
      }
      return all;
    };
    const auto store_of = [&](bool shared) {
      return shared ? (*state->context->db->get_shared_store())->store
                    : (*state->context->db->get_agent_store("vovoreroder"))->store;
    };
    const auto count_in = [&](bool shared, const std::string& sql) {
      auto c = storage::run_read_query(*store_of(shared), [&](storage::Connection& conn) {
        return storage::read_count(conn, sql);
      });
      EXPECT_TRUE(c) << sql;
      return c ? *c : -1;
    };
    const auto chunks_with = [&](bool shared, const std::string& mark) {
      return count_in(shared, "SELECT COUNT(*) FROM chunks WHERE content LIKE '%" + mark + "%'");
    };
    // Every row of commit `i` in either store, its chunks, graph nodes, evidence and messages.
    const auto rows_of = [&](int i) {
      // The label is compared whole, so rule 1 does not match rule 10. Chunks and messages are
      // found by the mark, whose zero padding keeps one number from being part of another.
      const std::string key = fmt::format("Full disk rule {}", i);
      std::int64_t n = chunks_with(false, mark_of(i)) + chunks_with(true, mark_of(i));
      for (bool shared : {false, true}) {
        n += count_in(shared, "SELECT COUNT(*) FROM graph_nodes WHERE label = '" + key + "'");
      }
      n += count_in(true, "SELECT COUNT(*) FROM rule_evidence WHERE rule_key = '" + key + "'");
      n += count_in(true, "SELECT COUNT(*) FROM agent_share_bus WHERE payload_json LIKE '%" +
                              mark_of(i) + "%'");
      return n;
    };
    // Shows that the setup works while there is room, so refusals later on come from the full
    // disk. Number 100 lies outside the loop's 0 to 39 and its mark matches none of theirs.
    ASSERT_TRUE(run_memory_commit(env, request(100))) << "a commit before the disk is full";

    disk.fill();
    std::vector<int> refused;
    std::vector<int> taken;
    for (int i = 0; i < 40; ++i) {
      auto r = run_memory_commit(env, request(i));
      const std::string mark = mark_of(i);
      const std::string text = memory_text();
      std::size_t blocks = 0;
      for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
        ++blocks;
      }
      // The store that holds the commit's chunk (a global memory's is the shared one).
      const bool in_shared = i % 4 == 1;
      // For a taken commit just the block and the chunk are checked at this point: on a full disk
      // the other store may have refused its rows, which are then owed. The full count follows
      // once there is room. A refused commit must have no rows in either store right away.
      if (r) {
        taken.push_back(i);
        EXPECT_EQ(blocks, 1u) << mark;
        EXPECT_EQ(chunks_with(in_shared, mark), 1) << mark;
      } else {
        refused.push_back(i);
        EXPECT_EQ(blocks, 0u) << mark << ": " << r.error().message();
        EXPECT_EQ(rows_of(i), 0) << mark << ": " << r.error().message();
      }
      // Gives back 64 KiB after each attempt, 2.5 MiB over the forty, so the run moves from
      // refusals to successes.
      disk.free_some(64 * 1024);
    }
    // Both outcomes have to occur, or one half of the checks would have run on nothing.
    EXPECT_FALSE(refused.empty()) << "the disk never refused a commit";
    EXPECT_FALSE(taken.empty()) << "no commit got through as room came back";

    // Comes before the completion, whose owed rows could otherwise be refused once more.
    disk.free_all();
    // What a start does: the taken commits owe nothing more.
    ASSERT_TRUE(complete_pending_commits(state->context->home, *state->context->db));
    for (bool shared : {false, true}) {
      EXPECT_EQ(count_in(shared, "SELECT COUNT(*) FROM pending_commit_writes"), 0);
    }
    for (int i : taken) {
      // A hybrid memory's chunk is in both stores; every commit has its node, evidence and
      // two messages (one for the share target, one more for a hybrid's global copy).
      const bool hybrid = i % 4 == 2;
      // That makes 1 + 1 + 1 + 1 = 4 rows for most tiers and 2 + 1 + 1 + 2 = 6 for a hybrid.
      EXPECT_EQ(rows_of(i), (hybrid ? 2 : 1) + 1 + 1 + (hybrid ? 2 : 1)) << mark_of(i);
    }
    ASSERT_TRUE(storage::reindex_memory_files(state->context->home, *state->context->db,
                                              "vovoreroder", std::nullopt, true));
    testing::StdioServer server(handler::tool_router(state));
    // The MCP handshake comes first; the tool calls below rely on an initialised session.
    server.call("initialize", Json{{"protocolVersion", "2025-06-18"},
                                   {"capabilities", Json::object()},
                                   {"clientInfo", {{"name", "t"}, {"version", "1"}}}});
    // How often the searches and listings find commit `i`'s word.
    const auto found = [&](int i) {
      // Adds up search hits and listed items, which is why a taken commit scores more than 1: one
      // hit and one listing make 2, and a hybrid's second listing makes 3.
      std::size_t n = 0;
      const Json hits = server.call_tool(
          "tool_search_memory",
          Json{{"query", mark_of(i)},
               {"agent_id", "vovoreroder"}})["result"]["structuredContent"]["hits"];
      for (const auto& hit : hits) {
        // The search may also return other memories, so a hit counts only when its snippet
        // contains the mark.
        if (hit["snippet"].get<std::string>().contains(mark_of(i))) ++n;
      }
      for (const char* db : {"vovoreroder", "shared"}) {
        const Json page = server.call_tool("tool_list_persisted_memories",
                                           Json{{"agent_id", db}, {"query", mark_of(i)}});
        n += page["result"]["structuredContent"]["items"].size();
      }
      return n;
    };
    for (int i : refused) EXPECT_EQ(found(i), 0u) << mark_of(i) << " is found though refused";
    for (int i : taken) {
      // Found by the search once and listed once in the store of its chunk (a hybrid one's
      // global copy in the shared one as well), never as part of its markdown file.
      EXPECT_EQ(found(i), i % 4 == 2 ? 3u : 2u) << mark_of(i);
    }
    // The refused commits are sent again unchanged. COMMITTED instead of DUPLICATE_SKIPPED
    // confirms that the first attempt left nothing to be recognised by.
    for (int i : refused) {
      auto r = run_memory_commit(env, request(i));
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, "COMMITTED");
      EXPECT_EQ(found(i), i % 4 == 2 ? 3u : 2u) << mark_of(i);
    }
  }
}

// Covers the pure functions behind a commit: reading a tier, inferring one from the wording,
// making a slug and laying out a block.
TEST(MemoryTier, ParsingInferenceAndSlugs) {
  EXPECT_EQ(*parse_memory_tier("  Skill_Candidate"), MemoryTier::skill_candidate);
  // A valid tier is taken as given, even though "workflow" in the key would lead to
  // skill_candidate.
  EXPECT_EQ(resolve_memory_tier("hybrid", "workflow", "x"), MemoryTier::hybrid);
  // Tried with the unknown tier "nope", so the wording decides. The third entry contains both
  // "skill" and "always" and comes out as skill_candidate. "Global naming" shows that case is
  // ignored, and the last entry that short_term is the fallback.
  const std::tuple<const char*, const char*, MemoryTier> inference[] = {
      {"Never push", "to main directly", MemoryTier::long_term},
      {"release workflow", "", MemoryTier::skill_candidate},
      {"testing", "the skill of always testing", MemoryTier::skill_candidate},
      {"repository layout", "", MemoryTier::project},
      {"Global naming", "", MemoryTier::global},
      {"misc", "nothing here", MemoryTier::short_term},
  };
  for (const auto& [key, content, tier] : inference) {
    EXPECT_EQ(resolve_memory_tier("nope", key, content), tier) << key;
  }
  // A key without a usable character still needs a slug, so "item" takes its place.
  EXPECT_EQ(memory_key_slug("!!!"), "item");
  EXPECT_EQ(memory_key_slug("Always use tabs!"), "always-use-tabs");
  // Each character that can't be kept becomes one dash, and neighbours are not merged: "ü" and "ß"
  // give two dashes, the two blanks another two. At the end of a key the dash is dropped, as the
  // line above shows.
  EXPECT_EQ(memory_key_slug("Grüße  x"), "gr--e--x");
  // Slugs are cut at 48 characters, so long keys can share one. The digest in the ids is what
  // tells them apart.
  EXPECT_EQ(memory_key_slug(std::string(60, 'a')).size(), 48u);
  // Without evidence the Evidence line is left out, not written empty.
  EXPECT_EQ(memory_markdown_block("K", "T", "C", {}), "\n## K\n- **Recorded:** `T`\n\nC\n");
}

// A memory file far longer than what one reading of it takes at a time: every memory in it is
// found as a reading of the whole file finds it (a block with headings of its own in its
// content, a skill candidate's, one block longer than a reading, blocks on either side of where
// a reading stops), nothing else is, and what the file gains or a rewrite of it is seen.
TEST(MemoryTier, ALongFileIsReadAsAWhole) {
  testing::TempDir dir;
  const auto memory_dir = dir.path() / "01_MEMORY";
  ASSERT_TRUE(util::create_dirs(memory_dir));
  struct Memory {
    // Title and key differ for the skill candidate alone: the file shows the prefixed title, while
    // the memory is looked up by its bare key.
    std::string title, key, content;
  };
  std::vector<Memory> memories;
  const std::string filler(2000, 'x');
  // About 2 KB each makes some 8 MB of notes. The special blocks are put in the middle, so
  // ordinary ones stand on both sides of them.
  for (int i = 0; i < 4000; ++i) {
    memories.push_back({fmt::format("note {}", i), fmt::format("note {}", i),
                        fmt::format("Note {} {}", i, filler)});
    if (i == 1200) {
      memories.push_back({"headed", "headed", "first part\n\n## Inner heading\nsecond part"});
      memories.push_back({"Skill Candidate: deploy", "deploy", "Run the deploy script."});
    }
    // A single block of 5 MiB, to be longer than one reading.
    if (i == 2500) memories.push_back({"long", "long", std::string(5 << 20, 'y')});
  }
  std::string text = "# Reflexes\n";
  for (const auto& m : memories) {
    // Note 7 gets evidence, so its header has one line more than the others, and its content must
    // still be picked out correctly.
    text += memory_markdown_block(
        m.title, "2026-01-01T00:00:00Z", m.content,
        m.key == "note 7" ? std::vector<std::string>{"a", "b"} : std::vector<std::string>{});
  }
  const auto path = memory_dir / "reflexes.md";
  ASSERT_TRUE(util::write_file_atomic(path, text));
  // Looks a block up by an id made from key and content. Neither the tier nor the recorded time
  // goes into it.
  const auto holds = [&](std::string_view key, std::string_view content) {
    auto held =
        memory_markdown_has_block(memory_dir, "reflexes.md", core::memory_chunk_id(key, content));
    EXPECT_TRUE(held) << held.error().message();
    return held && *held;
  };
  // Read whole, the file holds one reading per memory, the headed block's first part and the
  // skill candidate's title as a key of its own; each is found.
  ASSERT_EQ(core::read_memory_blocks(text).size(), memories.size() + 2);
  for (const auto& m : memories) EXPECT_TRUE(holds(m.key, m.content)) << m.key;
  // These two are the extra readings in the count above, 4003 memories giving 4005. An inner "## "
  // heading looks just like the start of a new block, so the content up to it is read as a block
  // too.
  EXPECT_TRUE(holds("headed", "first part"));
  EXPECT_TRUE(holds("Skill Candidate: deploy", "Run the deploy script."));
  // Key and content both exist in the file but in different blocks, so the pair must not be found.
  EXPECT_FALSE(holds("note 7", "Note 8 " + filler));
  // One byte short of the real content: a match on the beginning of a block is not enough.
  EXPECT_FALSE(holds("long", std::string((5 << 20) - 1, 'y')));
  EXPECT_FALSE(holds("later", "Appended since."));

  // The same lookup returned false a moment ago. The growth of the file must be noticed, without
  // losing the blocks that were there before.
  ASSERT_TRUE(util::append_file(path, memory_markdown_block("later", "T", "Appended since.", {})));
  EXPECT_TRUE(holds("later", "Appended since."));
  EXPECT_TRUE(holds("note 3999", memories.back().content));

  // The file is replaced by a much shorter one. Lookups that were true before must now be false,
  // so no answer may outlive the text it was read from.
  ASSERT_TRUE(util::write_file_atomic(path, memory_markdown_block("other", "T", "Only this.", {})));
  EXPECT_FALSE(holds("later", "Appended since."));
  EXPECT_FALSE(holds("note 0", memories.front().content));
  EXPECT_TRUE(holds("other", "Only this."));
}

}  // namespace
}  // namespace zorv::memory_commit_engine
