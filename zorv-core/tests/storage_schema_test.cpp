/*
 * Checks the database layer from the schema upwards: vector width and search, full-text triggers,
 * constraints, the upgrade of old files, typed column reads, and the rules for opening a file.
 * Most schema tests work on a bare connection from `fresh_db`, which builds the tables itself; the
 * others go through the store or direct-connection openers, where building the schema is part of
 * what is tested. The vector width lives in two places, the `vec_dim` row and the vector table
 * itself, and several tests check that both move together. Each test has its own temporary
 * directory, so no file is shared between them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "storage/direct_connection.hpp"
#include "storage/schema.hpp"
#include "storage/writer_queue.hpp"
#include "storage_test_support.hpp"

namespace zorv::storage {
namespace {

using testing::query_int;
using testing::query_text;
using testing::TempDir;

// Core tables come first and the shared extras follow unless `extended` is false. Failures are
// recorded with EXPECT because ASSERT cannot be used in a function that returns a value, so a test
// goes on even after a failed setup. The fixed name "t.db" lets a test open a second connection to
// the same file.
Connection fresh_db(const TempDir& dir, bool extended = true) {
  auto conn = testing::open_plain(dir.path() / "t.db");
  EXPECT_TRUE(apply_sqlite_memory_budget(conn).has_value());
  EXPECT_TRUE(create_core_schema(conn).has_value());
  if (extended) {
    EXPECT_TRUE(create_extended_schema(conn).has_value());
  }
  return conn;
}

// The four `{}` stand for id, kind, content and visibility, in that order; `chunk_sql` relies on
// it.
constexpr const char* kInsertChunk =
    "INSERT INTO chunks (id, doc_path, doc_hash, chunk_index, kind, content, agent_id, "
    "visibility, token_count, created_at, updated_at) VALUES ('{}', 'doc.md', 'h', 0, '{}', '{}', "
    "'codex', '{}', 1, '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')";

std::string chunk_sql(const std::string& id, const std::string& kind, const std::string& content,
                      const std::string& visibility = "private") {
  std::string sql = kInsertChunk;
  // Each pass fills the first `{}` still left, so the order of this list must match the template.
  // Values go in as they are: one containing `{}` would be filled by the next value, and a single
  // quote would end the SQL string early.
  for (const auto* v : {&id, &kind, &content, &visibility}) sql.replace(sql.find("{}"), 2, *v);
  return sql;
}

TEST(StorageSchema, NewDatabaseHasDefaultWidthAndNearestNeighbourSearch) {
  TempDir dir;
  auto conn = fresh_db(dir);
  EXPECT_EQ(read_vec_dim(conn), 384u);
  // The width is stored as text, which is why `read_vec_dim` has to parse it.
  EXPECT_EQ(query_text(conn, "SELECT value FROM zorv_meta WHERE key = 'vec_dim'"), "384");

  std::vector<float> v(384, 0.0f);
  v[0] = 1.0f;
  const auto blob = embedding_to_blob(v);
  auto insert = conn.prepare(
      "INSERT INTO chunks_vec (chunk_rowid, agent_id, project_id, embedding) VALUES (?1, 'codex', "
      "'', ?2)");
  ASSERT_TRUE(insert.has_value());
  // Row 7 rather than 1, so that the id found by the search must come from the stored row and not
  // from a counter.
  ASSERT_TRUE(insert->bind(1, std::int64_t{7}).has_value());
  ASSERT_TRUE(insert->bind_blob(2, blob).has_value());
  ASSERT_TRUE(insert->run().has_value());

  // Five neighbours are asked for while the table holds one; the search returns what there is
  // instead of failing.
  auto knn = conn.prepare(
      "SELECT chunk_rowid FROM chunks_vec WHERE embedding MATCH ?1 AND k = ?2 AND agent_id = "
      "'codex' AND project_id = ''");
  ASSERT_TRUE(knn.has_value()) << knn.error().message();
  ASSERT_TRUE(knn->bind_blob(1, blob).has_value());
  ASSERT_TRUE(knn->bind(2, std::int64_t{5}).has_value());
  ASSERT_TRUE(*knn->step());
  EXPECT_EQ(*knn->column_int64(0), 7);

  // A vector of another width is refused.
  const float three[] = {1, 2, 3};
  // The blob is 3 × 4 = 12 bytes where this table takes 384 × 4 = 1536. Binding it succeeds, and
  // the refusal comes only when the statement runs.
  auto wrong = conn.prepare(
      "INSERT INTO chunks_vec (chunk_rowid, agent_id, project_id, embedding) VALUES (8, 'a', '', "
      "?1)");
  ASSERT_TRUE(wrong->bind_blob(1, embedding_to_blob(three)).has_value());
  EXPECT_FALSE(wrong->run().has_value());
}

TEST(StorageSchema, EmbeddingBlobIsLittleEndianFloats) {
  const float v[] = {1.0f, -2.0f};
  // 1.0f is 0x3f800000 and -2.0f is 0xc0000000; with the lowest byte first they become 00 00 80 3f
  // and 00 00 00 c0.
  EXPECT_EQ(embedding_to_blob(v),
            (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0xc0}));
  EXPECT_TRUE(embedding_to_blob(std::span<const float>{}).empty());
}

TEST(StorageSchema, ReadVecDimFallsBackToDefault) {
  struct Case {
    const char* stored;  // nullptr: no row
    std::uint64_t expected;
  };
  // Spaces around a number are ignored. Text that is no number, zero, a negative value and a
  // missing row all give the default, so a caller never gets a width of 0 from these.
  const Case cases[] = {{"768", 768}, {" 512 ", 512}, {"abc", 384},
                        {"0", 384},   {"-5", 384},    {nullptr, 384}};
  for (const auto& c : cases) {
    TempDir dir;
    auto conn = fresh_db(dir, false);
    // The core schema has already written its own row; it must go first, both to make room for the
    // case's value and to leave none for the nullptr case.
    ASSERT_TRUE(conn.exec("DELETE FROM zorv_meta").has_value());
    if (c.stored) {
      auto s = conn.prepare("INSERT INTO zorv_meta VALUES ('vec_dim', ?1)");
      ASSERT_TRUE(s->bind(1, c.stored).has_value());
      ASSERT_TRUE(s->run().has_value());
    }
    EXPECT_EQ(read_vec_dim(conn), c.expected) << (c.stored ? c.stored : "(none)");
  }
}

TEST(StorageSchema, EnsureVecDimRebuildsOnlyOnChange) {
  TempDir dir;
  auto conn = fresh_db(dir, false);
  // This row is the marker: it survives as long as nothing is rebuilt and disappears with a
  // rebuild.
  ASSERT_TRUE(conn.exec("INSERT INTO chunks_vec_meta VALUES (1, 'h', 'm', 384, 't')").has_value());
  // A width of 0 is ignored and the current width needs no work; both return false, meaning
  // nothing was rebuilt.
  EXPECT_EQ(ensure_vec_dim(conn, 0), Result<bool>(false));
  EXPECT_EQ(ensure_vec_dim(conn, 384), Result<bool>(false));
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM chunks_vec_meta"), 1);

  EXPECT_EQ(ensure_vec_dim(conn, 768), Result<bool>(true));
  EXPECT_EQ(read_vec_dim(conn), 768u);
  // The metadata describes vectors of the old width, so it has to be emptied together with them.
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM chunks_vec_meta"), 0);
  // Inserting 768 floats proves that the table itself was rebuilt; the recorded width alone could
  // change without it.
  std::vector<float> v(768, 0.5f);
  auto insert = conn.prepare(
      "INSERT INTO chunks_vec (chunk_rowid, agent_id, project_id, embedding) "
      "VALUES (1, 'a', '', ?1)");
  ASSERT_TRUE(insert->bind_blob(1, embedding_to_blob(v)).has_value());
  EXPECT_TRUE(insert->run().has_value());
}

TEST(StorageSchema, VecDimFollowsARebuildOnAnotherConnection) {
  TempDir dir;
  auto writer = fresh_db(dir, false);
  // Opened before the width changes and kept open throughout, so the reads below come from a
  // connection that has already seen 384.
  auto reader = Connection::open(dir.path() / "t.db", OpenMode::ReadOnly);
  ASSERT_TRUE(reader);
  // The reader keeps its statement compiled, never the width it read.
  EXPECT_EQ(read_vec_dim(*reader), 384u);
  EXPECT_EQ(ensure_vec_dim(writer, 768), Result<bool>(true));
  EXPECT_EQ(read_vec_dim(*reader), 768u);
  // A second change catches a reader that notices the first rebuild and then holds on to 768.
  EXPECT_EQ(ensure_vec_dim(writer, 512), Result<bool>(true));
  EXPECT_EQ(read_vec_dim(*reader), 512u);
}

TEST(StorageSchema, ReopeningKeepsWidthAndRows) {
  TempDir dir;
  const auto path = dir.path() / "agent.db";
  {
    // The block closes this store before the file is opened again, so the width can only come from
    // disk.
    auto store = open_store_core(path, 1);
    ASSERT_TRUE(store.has_value());
    auto rebuilt =
        run_write_job(**store, [](Connection& c) { return ensure_vec_dim(c, 768); }).get();
    ASSERT_EQ(rebuilt, Result<bool>(true));
  }
  // Opening sets up the schema again, and that must not put the default 384 back over the stored
  // 768.
  auto store = open_store_core(path, 1);
  ASSERT_TRUE(store.has_value());
  auto dim = run_read_query(**store,
                            [](Connection& c) -> Result<std::uint64_t> { return read_vec_dim(c); });
  EXPECT_EQ(dim, Result<std::uint64_t>(768));
}

TEST(StorageSchema, FullTextFollowsChunksThroughTriggers) {
  TempDir dir;
  auto conn = fresh_db(dir, false);
  // The test writes only to `chunks`; whatever the full-text table finds was put there by the
  // triggers.
  ASSERT_TRUE(conn.exec(chunk_sql("c1", "memory", "running quickly")).has_value());
  // Porter stemming: "runs" finds "running".
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'runs'"), 1);
  // An update has two halves: the old words must leave the index and the new ones enter it. If the
  // first were missing, 'runs' would still match a row that no longer contains it.
  ASSERT_TRUE(conn.exec("UPDATE chunks SET content = 'sleeping' WHERE id = 'c1'").has_value());
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'runs'"), 0);
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'sleep'"), 1);
  ASSERT_TRUE(conn.exec("DELETE FROM chunks WHERE id = 'c1'").has_value());
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'sleep'"), 0);
}

TEST(StorageSchema, CheckConstraintsRefuseValuesOutsideTheirLists) {
  TempDir dir;
  auto conn = fresh_db(dir);
  // Each statement breaks one rule: a second session row, an unlisted relation, kind or
  // visibility, and a private message on the share bus.
  const std::string refused[] = {
      "INSERT INTO ui_session_state (id, updated_at) VALUES (2, 't')",
      "INSERT INTO graph_edges (id, src_id, dst_id, rel_type, valid_from, recorded_at) "
      "VALUES ('e', 'a', 'b', 'LIKES', 't', 't')",
      chunk_sql("c1", "note", "x"),
      chunk_sql("c2", "memory", "x", "public"),
      "INSERT INTO agent_share_bus (id, from_agent, visibility, payload_json, created_at) "
      "VALUES ('m', 'codex', 'private', '{}', 't')",
  };
  for (const auto& sql : refused) {
    auto r = conn.exec(sql);
    ASSERT_FALSE(r.has_value()) << sql;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Sqlite);
  }
  // These mirror the refused statements with a permitted value, which shows that the refusals came
  // from the value and not from a missing table or column. The ids 'e' and 'm' can be used again
  // because a refused insert leaves no row.
  const std::string accepted[] = {
      "INSERT INTO ui_session_state (id, updated_at) VALUES (1, 't')",
      "INSERT INTO graph_edges (id, src_id, dst_id, rel_type, valid_from, recorded_at) "
      "VALUES ('e', 'a', 'b', 'SUPERSEDED_BY', 't', 't')",
      chunk_sql("c3", "ast", "x", "global"),
      "INSERT INTO agent_share_bus (id, from_agent, visibility, payload_json, created_at) "
      "VALUES ('m', 'codex', 'global', '{}', 't')",
  };
  for (const auto& sql : accepted) EXPECT_TRUE(conn.exec(sql).has_value()) << sql;
}

TEST(StorageSchema, OldSharedDatabaseGetsMissingColumns) {
  TempDir dir;
  const auto path = dir.path() / "shared.db";
  {
    auto conn = testing::open_plain(path);
    // Tables in their older shape, with seven and four columns, each holding a row that has to
    // survive the upgrade.
    ASSERT_TRUE(conn.exec("CREATE TABLE ui_session_state (id INTEGER PRIMARY KEY, active_tab TEXT "
                          "NOT NULL DEFAULT 'brain', memory_subtab TEXT NOT NULL DEFAULT "
                          "'lessons', settings_category TEXT NOT NULL DEFAULT 'general', "
                          "brain_filter TEXT NOT NULL DEFAULT 'all', selected_satellite_id TEXT, "
                          "updated_at TEXT NOT NULL);"
                          "INSERT INTO ui_session_state (id, active_tab, updated_at) "
                          "VALUES (1, 'memory', 't');"
                          "CREATE TABLE project_git_catalog (project_id TEXT PRIMARY KEY, "
                          "root_path TEXT NOT NULL UNIQUE, display_name TEXT NOT NULL, "
                          "updated_at TEXT NOT NULL);"
                          "INSERT INTO project_git_catalog VALUES ('p', '/p', 'P', 't');")
                    .has_value());
  }
  // The first round adds the columns; the second opens the upgraded file. SQLite refuses to add a
  // column that exists, so the upgrade must recognise that it is already done.
  for (int round = 0; round < 2; ++round) {
    auto store = open_store_full(path, 1);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    auto ok = run_read_query(**store, [](Connection& c) -> Status {
      // Rows written before the upgrade take the new columns' defaults, while `active_tab` keeps
      // its stored 'memory' instead of falling back to 'brain'.
      EXPECT_EQ(query_text(c, "SELECT log_drawer_mode FROM ui_session_state WHERE id = 1"),
                "right");
      EXPECT_EQ(query_int(c, "SELECT log_drawer_open FROM ui_session_state WHERE id = 1"), 1);
      EXPECT_EQ(query_text(c, "SELECT active_tab FROM ui_session_state WHERE id = 1"), "memory");
      EXPECT_EQ(query_text(c, "SELECT worktrees_json FROM project_git_catalog"), "[]");
      EXPECT_EQ(query_text(c, "SELECT privacy_tier FROM project_git_catalog"), "personal");
      // 7 + 2 = 9 columns here and 4 + 2 = 6 below, in both rounds; a higher count would mean a
      // column had been added twice under another name.
      EXPECT_EQ(query_int(c, "SELECT count(*) FROM pragma_table_info('ui_session_state')"), 9);
      EXPECT_EQ(query_int(c, "SELECT count(*) FROM pragma_table_info('project_git_catalog')"), 6);
      return {};
    });
    EXPECT_TRUE(ok.has_value());
  }
}

TEST(StorageSchema, AgentDatabasesHaveOnlyTheCoreTables) {
  TempDir dir;
  // The "agents" folder does not exist yet, so opening the store has to create it.
  auto store = open_store_core(dir.path() / "agents" / "codex.db", 1);
  ASSERT_TRUE(store.has_value());
  auto n = run_read_query(**store, [](Connection& c) -> Result<std::int64_t> {
    return query_int(c,
                     "SELECT count(*) FROM sqlite_master WHERE name IN ('project_registry', "
                     "'app_settings', 'media_digests', 'agent_share_bus')");
  });
  EXPECT_EQ(n, Result<std::int64_t>(0));
  // The counterpart to the zero above: these four are present, so that result does not come from
  // an empty database.
  auto registries = run_read_query(**store, [](Connection& c) -> Result<std::int64_t> {
    return query_int(c,
                     "SELECT count(*) FROM sqlite_master WHERE name IN ('agent_mcp_registry', "
                     "'agent_skill_registry', 'chunks_vec', 'chunks_fts')");
  });
  EXPECT_EQ(registries, Result<std::int64_t>(4));
}

TEST(StorageSqlite, TypedColumnReadsRefuseOtherStorageClasses) {
  TempDir dir;
  auto conn = testing::open_plain(dir.path() / "x.db");
  // The literals give one column of each class without a table: NULL, INTEGER, TEXT and REAL.
  auto stmt = conn.prepare("SELECT NULL, 5, 'text', 2.5");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_TRUE(*stmt->step());
  EXPECT_FALSE(stmt->column_text(0).has_value());
  // NULL is an error for the plain read and an empty optional for this one, so nullable columns
  // need the optional form.
  EXPECT_EQ(stmt->column_optional_text(0), Result<std::optional<std::string>>(std::nullopt));
  auto wrong = stmt->column_text(1);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), CoreError::Kind::Sqlite);
  // An integer may be read as a double, but not the reverse: 2.5 in column 3 is refused as an
  // integer rather than cut to 2.
  EXPECT_EQ(stmt->column_double(1), Result<double>(5.0));
  EXPECT_FALSE(stmt->column_int64(2).has_value());
  EXPECT_FALSE(stmt->column_int64(3).has_value());
  EXPECT_EQ(stmt->column_optional_double(0), Result<std::optional<double>>(std::nullopt));
  // The row has four columns, so index 9 is out of range and must give an error.
  EXPECT_FALSE(stmt->column_text(9).has_value());
}

// A database is opened only at its real place: a link at the file is refused, for every mode,
// and nothing is written through it; a folder reached through a link still opens the file in
// the folder it leads to.
TEST(StorageSqlite, OpensNoDatabaseThroughALinkAtItsName) {
  namespace fs = std::filesystem;
  TempDir dir;
  const fs::path real = dir.path() / "real.db";
  {
    auto made = testing::open_plain(real);
    ASSERT_TRUE(made.exec("CREATE TABLE t(x); INSERT INTO t VALUES (1);").has_value());
  }
  // Taken after the block has closed the connection that made the file, so a later difference
  // could only come from the attempts through the link.
  const auto size_before = fs::file_size(real);
  ASSERT_GT(size_before, 0u);
  fs::create_symlink(real, dir.path() / "link.db");
  for (const auto mode :
       {OpenMode::ReadWriteCreate, OpenMode::ReadWriteCreateUri, OpenMode::ReadOnly}) {
    auto opened = Connection::open(dir.path() / "link.db", mode);
    ASSERT_FALSE(opened.has_value());
    // The message is checked as well, since an open that failed for some other reason would also
    // leave no connection.
    EXPECT_NE(opened.error().message().find("symbolic link"), std::string::npos)
        << opened.error().message();
  }
  EXPECT_EQ(fs::file_size(real), size_before);
  EXPECT_FALSE(fs::exists(dir.path() / "real.db-wal"));

  fs::create_directory(dir.path() / "home");
  fs::create_directory_symlink(dir.path() / "home", dir.path() / "home-link");
  auto through_folder =
      Connection::open(dir.path() / "home-link" / "x.db", OpenMode::ReadWriteCreate);
  ASSERT_TRUE(through_folder.has_value()) << through_folder.error().message();
  // `symlink_status` does not follow links, so this confirms a regular file in the real folder.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path() / "home" / "x.db")));
}

// A direct connection runs the shared schema once per file: the seeded `vec_dim` row, deleted
// behind its back, stays deleted while the file and its tables are the same, and comes back
// on a new file, on a file made anew at the same path, and once another connection changed
// the tables.
TEST(StorageDirectConnection, SharedSchemaRunsOncePerFileUntilItsTablesChange) {
  namespace fs = std::filesystem;
  TempDir dir;
  // Returns how many `vec_dim` rows exist after the schema call: after a deletion, 1 means the
  // schema ran again and 0 that it was skipped. A failed open gives -1, which matches neither.
  const auto seeded = [](const fs::path& db) {
    auto conn = open_direct_connection(db);
    EXPECT_TRUE(conn.has_value());
    if (!conn) return std::int64_t{-1};
    EXPECT_TRUE(ensure_shared_schema(*conn).has_value());
    return query_int(*conn, "SELECT count(*) FROM zorv_meta WHERE key = 'vec_dim'");
  };
  // Uses a plain connection so that the change is made without going through
  // `ensure_shared_schema`.
  const auto run = [](const fs::path& db, const std::string& sql) {
    auto conn = testing::open_plain(db);
    ASSERT_TRUE(conn.exec(sql).has_value()) << sql;
  };
  const auto one = dir.path() / "one.db";
  const auto two = dir.path() / "two.db";

  EXPECT_EQ(seeded(one), 1);
  // Deleting a row changes data but no table definition, so it must not cause another run.
  run(one, "DELETE FROM zorv_meta WHERE key = 'vec_dim'");
  EXPECT_EQ(seeded(one), 0) << "the schema ran again on a file it already covers";

  EXPECT_EQ(seeded(two), 1);

  // The side files go too, because a write-ahead log left behind would belong to the old database.
  // Removing one that is not there is no error.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(one.string() + suffix);
  EXPECT_EQ(seeded(one), 1) << "a file made anew at the same path kept the old file's mark";

  // The DROP is what differs from the earlier deletion: it changes the tables, so the next call
  // must restore both the row and `media_digests`.
  run(one, "DELETE FROM zorv_meta WHERE key = 'vec_dim'; DROP TABLE media_digests;");
  EXPECT_EQ(seeded(one), 1);
  auto conn = testing::open_plain(one);
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM sqlite_schema WHERE name = 'media_digests'"), 1);
}

}  // namespace
}  // namespace zorv::storage
