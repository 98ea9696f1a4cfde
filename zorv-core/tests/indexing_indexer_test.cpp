#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/memory_blocks.hpp"
#include "storage/common_ops.hpp"
#include "storage/db_router.hpp"
#include "storage/graph/bitemporal_graph.hpp"
#include "storage/indexing/indexer.hpp"
#include "storage_test_support.hpp"

namespace zorv::storage {
namespace {

namespace fs = std::filesystem;
using testing::read_int;
using testing::TempDir;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class Indexer : public ::testing::Test {
 protected:
  TempDir dir_;
  core::HomeLayout home_{dir_.path() / "home"};
  DbRouter router_{home_};

  Result<MemoryIndexReport> run(const std::optional<fs::path>& project = std::nullopt,
                                bool full = false,
                                const IndexerServices& services = default_indexer_services()) {
    return reindex_memory_files(home_, router_, "codex", project, full, services);
  }
  StorePtr agent_store() { return router_.get_agent_store("codex").value()->store; }
  std::int64_t count(const std::string& sql) { return read_int(*agent_store(), sql); }
  std::int64_t chunks_of(const fs::path& p) {
    return count("SELECT COUNT(*) FROM chunks WHERE doc_path = '" + p.string() + "'");
  }
};

MemoryIndexReport report(std::uint64_t found, std::uint64_t reindexed, std::uint64_t unchanged,
                         std::uint64_t rejected, std::uint64_t chunks, std::uint64_t nodes = 0,
                         std::uint64_t edges = 0) {
  return {found, reindexed, unchanged, rejected, chunks, nodes, edges};
}

TEST_F(Indexer, FreshHomeIndexesEveryRootThenSecondRunWritesNothing) {
  write(home_.core_dir() / "rules.md", "# Rules\nAlways test.\n");
  write(home_.memory_dir() / "notes" / "today.md", "intro\n# Today\nShipped.\n");
  write(home_.domains_dir() / "db.MD", "# DB\nSQLite.\n");
  write(home_.skills_dir() / "deploy" / "SKILL.md", "# Deploy\nSteps.\n");
  write(home_.memory_dir() / "blank.md", " \n\n");

  auto first = run();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, report(5, 4, 0, 0, 5));
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'shipped'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE kind = 'doc' AND visibility = 'global'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE kind = 'memory' AND visibility = 'shared'"),
            2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE kind = 'skill' AND project_id = 'global'"), 1);

  const auto before = count("SELECT SUM(rowid) + COUNT(*) FROM chunks");
  auto second = run();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, report(5, 0, 4, 0, 0));
  EXPECT_EQ(count("SELECT SUM(rowid) + COUNT(*) FROM chunks"), before);  // nothing rewritten
}

TEST_F(Indexer, ChangedFileReplacesOnlyItsChunks) {
  const fs::path a = home_.memory_dir() / "a.md";
  const fs::path b = home_.memory_dir() / "b.md";
  write(a, "# A\none\n# A2\ntwo\n");
  write(b, "# B\nstays\n");
  ASSERT_TRUE(run());
  const auto b_rowid = count("SELECT rowid FROM chunks WHERE content LIKE '%stays%'");

  write(a, "# A\nedited\n");
  auto r = run();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, report(2, 1, 1, 0, 1));
  EXPECT_EQ(chunks_of(fs::canonical(a)), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE content LIKE '%two%'"), 0);
  EXPECT_EQ(count("SELECT rowid FROM chunks WHERE content LIKE '%stays%'"), b_rowid);
}

TEST_F(Indexer, StoredDocumentWithFewerChunksIsRewrittenAtEqualHash) {
  const fs::path a = home_.memory_dir() / "a.md";
  write(a, "# A\none\n# B\ntwo\n");
  ASSERT_TRUE(run());
  ASSERT_TRUE(run_write_job(*agent_store(), [](Connection& c) -> Result<std::uint64_t> {
                if (auto ok = c.exec("DELETE FROM chunks WHERE content LIKE '%two%'"); !ok) {
                  return fail(ok.error());
                }
                return 0;
              }).get());
  auto r = run();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->docs_reindexed, 1u);
  EXPECT_EQ(chunks_of(fs::canonical(a)), 2);
}

TEST_F(Indexer, SameTextInTwoPathsIndexesBoth) {
  write(home_.memory_dir() / "one.md", "# Same\nidentical text\n");
  write(home_.core_dir() / "two.md", "# Same\nidentical text\n");
  auto r = run();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, report(2, 2, 0, 0, 2));
  EXPECT_EQ(count("SELECT COUNT(DISTINCT doc_path) FROM chunks"), 2);
  // A capsule with that same text is a third document, not a takeover.
  const fs::path project = dir_.path() / "app";
  write(project / ".zorv" / "HANDOFF.md", "# Same\nidentical text\n");
  auto with_project = run(project);
  ASSERT_TRUE(with_project) << with_project.error().message();
  EXPECT_EQ(count("SELECT COUNT(DISTINCT doc_path) FROM chunks"), 3);
}

TEST_F(Indexer, CrlfFileIndexesAndStaysUnchangedLikeLf) {
  const fs::path lf = home_.memory_dir() / "lf.md";
  const fs::path crlf = home_.memory_dir() / "crlf.md";
  write(lf, "# Title\nline one\nline two\n");
  write(crlf, "# Title\r\nline one\r\nline two\r\n");
  auto r = run();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, report(2, 2, 0, 0, 2));
  EXPECT_EQ(count("SELECT COUNT(DISTINCT content) FROM chunks"), 1);
  auto again = run();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, report(2, 0, 2, 0, 0));
}

TEST_F(Indexer, WalkFiltersHiddenIsolatedAndNonMarkdown) {
  write(home_.memory_dir() / ".obsidian" / "x.md", "# X\nx\n");
  write(home_.skills_dir() / ".git" / "y.md", "# Y\ny\n");
  write(home_.memory_dir() / ".hidden.md", "# H\nh\n");
  write(home_.domains_dir() / "proj" / ".zorv" / "isolated", "");
  write(home_.domains_dir() / "proj" / "sub" / "secret.md", "# S\ns\n");
  write(home_.domains_dir() / "other" / "isolated", "");
  write(home_.domains_dir() / "other" / "n.md", "# N\nn\n");
  write(home_.memory_dir() / "notes.markdown", "# M\nm\n");
  write(home_.memory_dir() / "notes.txt", "# T\nt\n");
  write(home_.memory_dir() / "Notes.MD", "# Kept\nk\n");
  auto r = run();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, report(1, 1, 0, 0, 1));
}

TEST_F(Indexer, LinksOutsideTheRootAreRejected) {
  const fs::path outside = dir_.path() / "outside";
  write(outside / "leak.md", "# Leak\nsecret\n");
  fs::create_directories(home_.memory_dir());
  fs::create_directory_symlink(outside, home_.memory_dir() / "junction");
  fs::create_symlink(outside / "leak.md", home_.memory_dir() / "leak.md");
  write(home_.memory_dir() / "real.md", "# Real\nok\n");
  fs::create_symlink(home_.memory_dir() / "real.md", home_.memory_dir() / "alias.md");
  auto r = run();
  ASSERT_TRUE(r);
  // Both outside links are refused; the inside alias is followed to its target.
  EXPECT_EQ(r->paths_rejected, 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE content LIKE '%secret%'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE content LIKE '%ok%'"), 1);
}

TEST_F(Indexer, FullRebuildClearsEveryChunkButCommittedMemoriesFirst) {
  write(home_.memory_dir() / "a.md", "# A\na\n");
  ASSERT_TRUE(run());
  MemoryChunk chat;
  chat.id = "chat-1";
  chat.doc_path = "chat://codex/1";
  chat.doc_hash = "h";
  chat.kind = "memory";
  chat.content = "chat text";
  chat.agent_id = "codex";
  chat.visibility = "private";
  ASSERT_TRUE(upsert_chunk_with_vector(*agent_store(), chat, std::nullopt));
  MemoryChunk kept = chat;
  kept.id = "mem:kept:0";
  kept.doc_path = "memory://short_term/kept";
  ASSERT_TRUE(upsert_chunk_with_vector(*agent_store(), kept, std::nullopt));
  auto r = run(std::nullopt, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, report(1, 1, 0, 0, 1));
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE doc_path = 'memory://short_term/kept'"), 1);
}

// A block of a memory the store holds as a chunk of its own (here or in the shared store) is
// left out of its file's chunks, with a heading inside its content or a skill candidate's
// title; a block no store holds, or holds with other content, stays. A file left with nothing
// loses the chunks stored for it, and a full rebuild keeps the memories themselves.
TEST_F(Indexer, BlocksOfStoredMemoriesAreIndexedOnlyAsThemselves) {
  const auto memory = [](const std::string& key, const std::string& content,
                         const std::string& tier) {
    MemoryChunk c;
    c.id = core::memory_chunk_id(key, content);
    c.doc_path = "memory://" + tier + "/" + core::memory_key_slug(key);
    c.doc_hash = "h";
    c.kind = "memory";
    c.content = content;
    c.agent_id = "codex";
    c.visibility = "private";
    return c;
  };
  const std::string nested = "Keep it short.\n\n## Why\nReviews stay quick.";
  ASSERT_TRUE(
      upsert_chunk_with_vector(*agent_store(), memory("Tabs", nested, "long_term"), std::nullopt));
  ASSERT_TRUE(upsert_chunk_with_vector(
      *agent_store(), memory("Deploy flow", "Step 1: build.", "skill_candidate"), std::nullopt));
  ASSERT_TRUE(upsert_chunk_with_vector(*router_.get_shared_store().value()->store,
                                       memory("Pin it", "Pin the toolchain.", "global"),
                                       std::nullopt));
  const std::string stored_blocks =
      core::memory_block("Tabs", "2026-01-01T00:00:00Z", nested, {"review"}) +
      core::memory_block("Skill Candidate: Deploy flow", "2026-01-01T00:00:00Z", "Step 1: build.",
                         {}) +
      core::memory_block("Pin it", "2026-01-02T00:00:00Z", "Pin the toolchain.", {"ci"});
  write(home_.memory_dir() / "reflexes.md",
        "# Reflexes\n\nhandwritten intro\n" + stored_blocks +
            core::memory_block("Only here", "2026-01-03T00:00:00Z", "fileonlyword", {}) +
            core::memory_block("Tabs", "2026-01-04T00:00:00Z", "edited by hand", {}));
  write(home_.memory_dir() / "decisions.md", stored_blocks);
  const auto in_files = [&](const std::string& word) {
    return count(
        "SELECT COUNT(*) FROM chunks WHERE doc_path NOT LIKE 'memory://%' AND content "
        "LIKE '%" +
        word + "%'");
  };
  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "full rebuild" : "incremental");
    ASSERT_TRUE(run(std::nullopt, full));
    EXPECT_EQ(in_files("Reviews stay quick"), 0);
    EXPECT_EQ(in_files("Step 1: build"), 0);
    EXPECT_EQ(in_files("Pin the toolchain"), 0);
    EXPECT_EQ(in_files("handwritten intro"), 1);
    EXPECT_EQ(in_files("fileonlyword"), 1);
    EXPECT_EQ(in_files("edited by hand"), 1);
    EXPECT_EQ(chunks_of(home_.memory_dir() / "decisions.md"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE doc_path LIKE 'memory://%'"), 2);
  }
  // A memory no longer stored comes back from both its files, unchanged on the disk as they are.
  ASSERT_TRUE(delete_document_chunks(*agent_store(), "memory://long_term/tabs"));
  ASSERT_TRUE(run());
  EXPECT_EQ(in_files("Reviews stay quick"), 2);
  EXPECT_EQ(in_files("Step 1: build"), 0);
}

TEST_F(Indexer, FailedBatchAndFailedSkillSyncAreReturned) {
  write(home_.memory_dir() / "a.md", "# A\na\n");
  IndexerServices services = default_indexer_services();
  services.sync_skill_catalog = [](const core::HomeLayout&, DbRouter&, std::string_view) -> Status {
    return fail(CoreError::config("skills broken"));
  };
  auto r = run(std::nullopt, false, services);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid configuration: skills broken");
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 1);  // written before the sync

  // A store that refuses chunk rows fails the run with the storage error.
  write(home_.memory_dir() / "b.md", "# B\nb\n");
  ASSERT_TRUE(run_write_job(*agent_store(), [](Connection& c) -> Result<std::uint64_t> {
                if (auto ok = c.exec("CREATE TRIGGER no_chunks BEFORE INSERT ON chunks "
                                     "BEGIN SELECT RAISE(ABORT, 'refused'); END");
                    !ok) {
                  return fail(ok.error());
                }
                return 0;
              }).get());
  auto refused = run();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("refused"), std::string::npos);
}

TEST_F(Indexer, CapsuleAndCodeGraphOfAProject) {
  const fs::path project = dir_.path() / "app";
  write(project / ".zorv" / "HANDOFF.md", "# Handoff\nNext: ship.\n");
  write(project / "graphify-out" / "graph.json", R"({
    "nodes": [
      {"id": "f1", "name": "main", "type": "function", "file": "src/main.cpp"},
      {"id": "f2", "label": 42, "name": "ignored"},
      {"name": "no id"},
      {"id": ""}
    ],
    "links": [
      {"src": "f1", "dst": "f2"},
      {"source": 7, "target": "f2"},
      {"source": "f2", "target": "f1"}
    ]
  })");
  auto r = run(project);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, report(1, 1, 0, 0, 3, 2, 2));
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE project_id = 'app' AND visibility = "
                  "'private' AND content LIKE '%ship%'"),
            1);

  auto store = agent_store();
  auto chunk = get_chunk(*store, {"ast:app:f1", "ast:app:f2"}).value();
  ASSERT_EQ(chunk.size(), 2u);
  EXPECT_EQ(chunk[0].content, "AST function: main (f1)");
  EXPECT_EQ(chunk[0].token_count, 8);
  EXPECT_EQ(chunk[0].kind, "ast");
  EXPECT_EQ(chunk[1].content, "AST ast_node: f2 (f2)");
  EXPECT_EQ(chunk[1].chunk_index, 1);

  auto nodes = graph_nodes_as_of(*store, std::nullopt, std::nullopt).value();
  ASSERT_EQ(nodes.size(), 2u);
  auto edges = graph_edges_as_of(*store, std::nullopt, std::nullopt).value();
  ASSERT_EQ(edges.size(), 2u);
  std::vector<std::string> edge_ids;
  for (const auto& e : edges) edge_ids.push_back(e.id);
  std::sort(edge_ids.begin(), edge_ids.end());
  EXPECT_EQ(edge_ids, (std::vector<std::string>{"ast-edge:app:0:f1->f2", "ast-edge:app:2:f2->f1"}));
  for (const auto& n : nodes) {
    if (n.id == "ast:app:f1") {
      EXPECT_EQ(n.label, "main");
      EXPECT_EQ(n.kind, "function");
      EXPECT_EQ(n.payload_json,
                R"({"file":"src/main.cpp","id":"f1","name":"main","type":"function"})");
    }
  }

  // Unchanged capsule on a second run; the graph is imported again in place, which puts a
  // raised feedback score back to 0.
  GraphEdge raised = edges[0];
  raised.feedback_score = 1.5;
  ASSERT_TRUE(upsert_graph_edges(*store, raised));
  auto again = run(project);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->docs_unchanged, 1u);
  EXPECT_EQ(again->graph_nodes_written, 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM graph_nodes"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM graph_edges WHERE feedback_score = 0.0"), 2);
}

TEST_F(Indexer, GraphFileEdgeCases) {
  const fs::path project = dir_.path() / "app";
  auto store = agent_store();
  struct Case {
    const char* name;
    std::string json;
    std::uint64_t nodes;
    std::uint64_t edges;
  };
  std::string many = R"({"nodes":[{"x":1})";
  for (int i = 0; i < 500; ++i) many += R"(,{"id":"n)" + std::to_string(i) + "\"}";
  many += "]}";
  const std::vector<Case> cases = {
      {"array at top level", "[1, 2]", 0, 0},
      {"not json", "{oops", 0, 0},
      {"first 500 only", many, 499, 0},
      {"edges win over links", R"({"edges":[],"links":[{"source":"a","target":"b"}]})", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(project / "graphify-out" / "graph.json", c.json);
    MemoryIndexReport r;
    ASSERT_TRUE(import_code_graph(*store, project, "app", "codex", r));
    EXPECT_EQ(r.graph_nodes_written, c.nodes);
    EXPECT_EQ(r.graph_edges_written, c.edges);
  }
  write(project / "graphify-out" / "graph.json", "{\"nodes\":[\"\xff\"]}");
  MemoryIndexReport r;
  EXPECT_FALSE(import_code_graph(*store, project, "app", "codex", r));
}

TEST_F(Indexer, IsolatedProjectGetsOnlyItsCapsuleAndGraph) {
  write(home_.memory_dir() / "a.md", "# A\nhome memory\n");
  const fs::path project = dir_.path() / "secret-app";
  write(project / ".zorv" / "isolated", "");
  write(project / ".zorv" / "HANDOFF.md", "# Handoff\nprivate plan\n");
  auto r = run(project);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, report(1, 1, 0, 0, 1));
  auto isolated = router_.isolated_project_db(project).value()->store;
  EXPECT_EQ(read_int(*isolated, "SELECT COUNT(*) FROM chunks"), 1);
  EXPECT_EQ(read_int(*isolated, "SELECT COUNT(*) FROM chunks WHERE project_id = 'secret-app'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 0);
}

// More files than one batch of reads and writes, with a second link to one file that may
// land in another batch: the counts and rows are those of one pass over everything.
TEST_F(Indexer, HomeLargerThanABatchIndexesAsOnePass) {
  constexpr std::uint64_t kFiles = 1300;
  constexpr auto kRows = static_cast<std::int64_t>(kFiles);
  for (std::uint64_t i = 0; i < kFiles; ++i) {
    write(home_.domains_dir() / ("d" + std::to_string(i % 7)) / ("n" + std::to_string(i) + ".md"),
          "# Note " + std::to_string(i) + "\nbody " + std::to_string(i) + "\n");
  }
  fs::create_directories(home_.domains_dir() / "links");
  fs::create_symlink(home_.domains_dir() / "d3" / "n3.md", home_.domains_dir() / "links" / "a.md");
  auto first = run();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, report(kFiles + 1, kFiles + 1, 0, 0, kFiles + 1));
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), kRows);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT doc_path) FROM chunks"), kRows);

  const auto before = count("SELECT SUM(rowid) FROM chunks");
  auto unchanged = run();
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(*unchanged, report(kFiles + 1, 0, kFiles + 1, 0, 0));
  EXPECT_EQ(count("SELECT SUM(rowid) FROM chunks"), before);

  write(home_.domains_dir() / "d6" / "n1000.md", "# Note 1000\nedited\n");
  auto edited = run();
  ASSERT_TRUE(edited);
  EXPECT_EQ(*edited, report(kFiles + 1, 1, kFiles, 0, 1));
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE content LIKE '%edited%'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), kRows);
}

// A home reached through a link stores its files under their real paths, as before.
TEST_F(Indexer, HomeReachedThroughALinkStoresRealPaths) {
  const fs::path real = dir_.path() / "real-home";
  write(real / "02_DOMAINS" / "sub" / "a.md", "# A\nthrough the link\n");
  fs::create_directory_symlink(real, dir_.path() / "linked-home");
  const core::HomeLayout linked(dir_.path() / "linked-home");
  DbRouter router(linked);
  auto r = reindex_memory_files(linked, router, "codex", std::nullopt, false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, report(1, 1, 0, 0, 1));
  const std::string stored = fs::canonical(real / "02_DOMAINS" / "sub" / "a.md").string();
  EXPECT_EQ(read_int(*router.get_agent_store("codex").value()->store,
                     "SELECT COUNT(*) FROM chunks WHERE doc_path = '" + stored + "'"),
            1);
}

TEST(ProjectKey, FinalComponentOrGlobal) {
  EXPECT_EQ(core::project_key(std::nullopt), "global");
  EXPECT_EQ(core::project_key(fs::path("/work/app")), "app");
  EXPECT_EQ(core::project_key(fs::path("/work/app/")), "app");
  EXPECT_EQ(core::project_key(fs::path("/")), "global");
  EXPECT_EQ(core::project_key(fs::path("/work/\xff")), "global");
  EXPECT_EQ(core::project_key(fs::path("app")), "app");
  EXPECT_EQ(core::project_key(fs::path("/work/app//")), "app");
  EXPECT_EQ(core::project_key(fs::path("/work/..")), "global");
  EXPECT_EQ(core::project_key(fs::path("/work/.")), "global");
  EXPECT_EQ(core::project_key(fs::path("")), "global");
}

// A memory's block is found by its title and content whatever its stamp and evidence, and only
// where that content is the whole of the block's content.
TEST(MemoryBlocks, FindsTheBlockOfOneMemoryOnly) {
  const std::string text =
      core::memory_block("Tabs", "2026-01-01T00:00:00Z", "Use tabs.", {}) +
      core::memory_block("Tabs", "2026-01-02T00:00:00Z", "Use tabs. Always.", {"review"}) +
      "\nA note written by hand.\n";
  const std::size_t second = text.find("\n## Tabs", 1);
  struct Case {
    const char* title;
    const char* content;
    std::optional<std::size_t> begin;
  };
  for (const Case& c : std::vector<Case>{{"Tabs", "Use tabs.", 0},
                                         {"Tabs", "Use tabs. Always.", second},
                                         {"Tabs", "Use", std::nullopt},
                                         {"Tab", "Use tabs.", std::nullopt},
                                         {"Spaces", "Use tabs.", std::nullopt}}) {
    const auto found = core::find_memory_block(text, c.title, c.content);
    ASSERT_EQ(found.has_value(), c.begin.has_value()) << c.title << ": " << c.content;
    if (!found) continue;
    EXPECT_EQ(found->begin, *c.begin) << c.content;
    EXPECT_EQ(
        text.substr(found->begin, found->end - found->begin),
        core::memory_block(
            c.title, *c.begin == 0 ? "2026-01-01T00:00:00Z" : "2026-01-02T00:00:00Z", c.content,
            *c.begin == 0 ? std::vector<std::string>{} : std::vector<std::string>{"review"}));
  }
}

// A marked block is read once, as the memory its marker names, up to the next marked block: a
// copied head or a heading in its content is content, and edits to its bytes leave it its own.
// Its end is where its content as committed ends when that is still what it holds.
TEST(MemoryBlocks, AMarkedBlockIsTheMemoryItsMarkerNames) {
  const core::MemoryMarker mine{"mem:tabs:aaaaaaaaaaaa", "alpha", "private"};
  const core::MemoryMarker theirs{"mem:tabs:bbbbbbbbbbbb", "beta", "shared"};
  const std::string copied = "Use tabs.\n\n## Tabs\n- **Recorded:** `T`\n\nA copied head.";
  const std::string legacy = core::memory_block("Old", "T", "Old text.", {});
  const std::string first = core::memory_block("Tabs", "T", copied, {"e"}, mine);
  const std::string second = core::memory_block("Tabs", "T", "Use tabs.", {}, theirs);
  const std::string text = "# Reflexes\n" + legacy + first + second + "\n## Notes\nBy hand.\n";
  const auto readings = core::read_memory_blocks(text);
  ASSERT_EQ(readings.size(), 3u);
  EXPECT_FALSE(readings[0].marker);
  EXPECT_EQ(readings[0].chunk_id, core::memory_chunk_id("Old", "Old text."));
  EXPECT_EQ(readings[1].chunk_id, mine.chunk_id);
  EXPECT_EQ(readings[1].content, copied);
  EXPECT_EQ(readings[1].marker->agent_id, "alpha");
  EXPECT_EQ(readings[1].marker->visibility, "private");
  EXPECT_EQ(readings[2].chunk_id, theirs.chunk_id);
  // The notes written after the last block are its bytes until its content says otherwise.
  EXPECT_EQ(readings[2].end, text.size());
  EXPECT_EQ(core::marked_block_end(text, readings[2], "Use tabs."),
            text.size() - std::string("\n## Notes\nBy hand.\n").size());
  EXPECT_EQ(core::marked_block_end(text, readings[2], "Use spaces."), text.size());

  const auto spans = core::find_memory_blocks(text, mine.chunk_id, copied);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(text.substr(spans[0].begin, spans[0].end - spans[0].begin), first);
  const auto old = core::find_memory_blocks(text + legacy, readings[0].chunk_id, "Old text.");
  EXPECT_EQ(old.size(), 1u);  // after a marked block, an unmarked head is that block's content

  for (const std::string_view line :
       {"<!-- zorv-memory id=mem:a:1 agent=alpha -->",
        "<!-- zorv-memory id=x agent=a visibility=p -->",
        "<!-- zorv-memory id=mem:a:1 agent=al pha visibility=p -->", "zorv-memory id=mem:a:1"}) {
    EXPECT_FALSE(core::parse_memory_marker(line)) << line;
  }
  // A content holding a copied marked head names no one: the block stays one, its own.
  const std::string forged =
      "Mine.\n\n## X\n" + core::memory_marker_line(theirs) + "\n- **Recorded:** `T`\n\nSecret.";
  const std::string with_forged = core::memory_block("Mine", "T", forged, {}, mine);
  const auto forged_readings = core::read_memory_blocks(with_forged);
  ASSERT_EQ(forged_readings.size(), 1u);
  EXPECT_EQ(forged_readings[0].chunk_id, mine.chunk_id);

  const auto parsed = core::parse_memory_marker(core::memory_marker_line(mine) + "  \r");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->chunk_id, mine.chunk_id);
}

}  // namespace
}  // namespace zorv::storage
