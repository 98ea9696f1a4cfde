/*
 * Checks the chunk and vector operations on a real shared store, mostly by counting rows in the
 * tables behind them. A chunk lives in several places that must agree: its own row, a full-text
 * entry, a vector and the vector's metadata, the last two tied to it by rowid. Vectors arrive in
 * two steps: chunks lacking one for a model are listed, then written back with the hash and rowid
 * seen in the listing. The tests therefore look at the side tables after each replacement,
 * deletion or failed batch.
 */
#include <gtest/gtest.h>

#include "storage/common_ops.hpp"
#include "storage/schema.hpp"
#include "storage_ops_test_support.hpp"
#include "util/sha256.hpp"

namespace zorv::storage {
namespace {

using testing::kDim;
using testing::kNow;
using testing::make_chunk;
using testing::StoreFixture;
using testing::unit_vector;

// Carries over the partition, hash and rowid exactly as listed; the write compares them with the
// chunk as it is by then and skips entries that no longer match.
ChunkVectorUpdate update_for(const MissingVectorChunk& row, std::vector<float> embedding) {
  return {row.agent_id, row.project_id, row.content_hash, row.rowid, std::move(embedding)};
}

// Every chunk of the store gets a back-filled vector of `dim` floats from `model`.
void backfill(const SqliteStore& store, const std::string& model, std::size_t dim = kDim) {
  // A listing returns at most 512 rows, so one call fills a store completely only up to that many
  // chunks. The ASSERTs leave this helper alone; the calling test goes on after a failure.
  auto missing = list_chunks_missing_vectors(store, model, 512);
  ASSERT_TRUE(missing.has_value());
  std::vector<ChunkVectorUpdate> updates;
  // Every chunk gets the same vector, which is enough because the tests count rows and do not
  // search by similarity.
  for (const auto& row : *missing) updates.push_back(update_for(row, unit_vector(0, dim)));
  auto written = upsert_chunk_vector(store, model, updates);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(*written, missing->size());
}

TEST(StorageOpsChunks, UpsertReplacesByIdWithItsVectorRows) {
  StoreFixture f;
  // An empty batch is a success that writes nothing.
  EXPECT_EQ(upsert_chunks(*f.store, {}, kNow), Result<std::uint64_t>(0));

  ASSERT_EQ(upsert_chunks(*f.store, {make_chunk("a", "doc", "alpha one")}, kNow),
            Result<std::uint64_t>(1));
  backfill(*f.store, "m1");
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunks_vec"), 1);

  // Two chunks with one id in a batch: the later one stays, both are counted.
  auto written = upsert_chunks(
      *f.store, {make_chunk("a", "doc", "alpha two"), make_chunk("a", "doc", "alpha three")},
      "2024-05-02T00:00:00.5Z");
  ASSERT_EQ(written, Result<std::uint64_t>(2));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunks"), 1);
  // created_at equal to the second timestamp shows that the row was deleted and inserted anew; an
  // update in place would have kept the first time.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunks WHERE content = 'alpha three' AND "
                    "created_at = '2024-05-02T00:00:00.5Z' AND updated_at = created_at"),
            1);
  // The old vector described "alpha one", so it must go with the row; the new text stays without a
  // vector until the next back-fill.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunks_vec"), 0);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunks_vec_meta"), 0);
  // The full-text index follows: the old words are gone, the new ones found.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'one'"), 0);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'three'"), 1);
}

// Each full-text segment is one more seek for every later search, so a batch goes into the
// index whole instead of leaving a segment per chunk.
TEST(StorageOpsChunks, ABatchEntersTheFullTextIndexWhole) {
  StoreFixture f;
  // Counts the segments of the full-text index through the shadow table in which FTS5 records
  // them.
  const auto segments = [&] { return f.count("SELECT COUNT(DISTINCT segid) FROM chunks_fts_idx"); };
  std::vector<MemoryChunk> batch;
  for (int i = 0; i < 40; ++i) {
    batch.push_back(make_chunk("c" + std::to_string(i), "doc", "word" + std::to_string(i)));
  }
  ASSERT_EQ(upsert_chunks(*f.store, batch, kNow), Result<std::uint64_t>(40));
  EXPECT_EQ(segments(), 1);

  // Ten replaced and ten new: the deletions and the insertions each go in together.
  batch.clear();
  for (int i = 30; i < 50; ++i) {
    batch.push_back(make_chunk("c" + std::to_string(i), "doc", "fresh" + std::to_string(i)));
  }
  ASSERT_EQ(upsert_chunks(*f.store, batch, kNow), Result<std::uint64_t>(20));
  // One segment from the first batch, at most one for the deletions and one for the insertions.
  // Handling the twenty chunks one by one would leave far more.
  EXPECT_LE(segments(), 3);
  // c30 to c39 replace existing rows and c40 to c49 are new, so 40 becomes 50.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunks"), 50);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'word35'"), 0);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'fresh35'"), 1);
  // The new rows follow the order given, above the rows left.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunks WHERE id = 'c30' AND rowid > "
                    "(SELECT MAX(rowid) FROM chunks WHERE content LIKE 'word%')"),
            1);
  // c30 opens the second batch and c49 closes it, so their rowids must rise in that order.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunks a JOIN chunks b ON a.id = 'c30' AND "
                    "b.id = 'c49' AND a.rowid < b.rowid"),
            1);
}

TEST(StorageOpsChunks, ConstraintFailureRollsBackTheWholeBatch) {
  StoreFixture f;
  // Each pair breaks one constraint and keeps the other value valid, so both checks are met
  // separately.
  for (auto [kind, visibility] : {std::pair{"note", "shared"}, std::pair{"memory", "public"}}) {
    auto bad = make_chunk("bad", "doc", "x y");
    bad.kind = kind;
    bad.visibility = visibility;
    // The valid chunk comes first, so it would remain in the table if the failure of the second
    // undid only its own insert.
    auto r = upsert_chunks(*f.store, {make_chunk("good", "doc", "fine"), bad}, kNow);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Sqlite);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunks"), 0);
  }
  // The writer is left outside any transaction: the next job runs.
  EXPECT_EQ(upsert_chunks(*f.store, {make_chunk("good", "doc", "fine")}, kNow),
            Result<std::uint64_t>(1));
}

TEST(StorageOpsChunks, ReplaceDocumentChunks) {
  StoreFixture f;
  ASSERT_TRUE(upsert_chunks(*f.store,
                            {make_chunk("a1", "a.md", "a one"), make_chunk("a2", "a.md", "a two"),
                             make_chunk("b1", "b.md", "b one")},
                            kNow));
  backfill(*f.store, "m1");

  // An empty list clears the document with its vectors; the other document is untouched.
  auto r = replace_document_chunks(*f.store, {{"a.md", {}}}, kNow);
  ASSERT_EQ(r, Result<std::uint64_t>(0));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunks WHERE doc_path = 'a.md'"), 0);
  // The remaining vector is that of b1; those of a1 and a2 went with their rows.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunks_vec"), 1);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunks_vec_meta"), 1);

  r = replace_document_chunks(
      *f.store,
      {{"a.md", {make_chunk("a3", "a.md", "new a", 0), make_chunk("a4", "a.md", "x", 1)}}}, kNow);
  // The number returned counts chunks written and not chunks removed, which is why clearing a
  // document gave 0 above.
  ASSERT_EQ(r, Result<std::uint64_t>(2));

  // An id still present under another document fails the batch, leaving every document as is.
  r = replace_document_chunks(
      *f.store,
      {{"a.md", {make_chunk("a5", "a.md", "z")}}, {"c.md", {make_chunk("b1", "c.md", "c")}}}, kNow);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Sqlite);
  // a3 and a4 are back although a.md comes before the failing document in the batch. The total of
  // three below also rules out a leftover a5.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunks WHERE id IN ('a3', 'a4', 'b1')"), 3);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunks"), 3);

  // A document listed twice keeps its last chunks, as replacing it twice in turn would; every
  // chunk given is counted. New rows follow the order given, above every row left, with their
  // values stored as given and the full-text index matching them.
  r = replace_document_chunks(
      *f.store,
      {{"a.md", {make_chunk("a6", "a.md", "first take", 0)}},
       {"b.md", {make_chunk("b2", "b.md", "bravo", 0)}},
       {"a.md", {make_chunk("a6", "a.md", "second take", 0), make_chunk("a7", "a.md", "more", 1)}}},
      kNow);
  // 1 + 1 + 2 chunks were given, so 4 is returned, while three rows remain: b2, a6 and a7.
  ASSERT_EQ(r, Result<std::uint64_t>(4));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunks"), 3);
  // Both a.md rows must lie above b2, because the entry that counts for a.md is the last one,
  // after b.md. The content condition makes sure that a6 is the second take.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunks WHERE rowid > (SELECT rowid FROM chunks WHERE "
                    "id = 'b2') AND id IN ('a6', 'a7') AND content <> 'first take'"),
            2);
  // typeof looks at the stored value itself, so a number kept as text would drop out of the count.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunks WHERE typeof(chunk_index) = 'integer' AND "
                    "typeof(token_count) = 'integer' AND parent_id IS NULL AND created_at = '" +
                    std::string(kNow) + "' AND updated_at = created_at"),
            3);
  // The query names words of old and new contents alike; exactly three hits means one per living
  // row and no entry left from a replaced one.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'take OR bravo OR "
                    "more OR first OR new OR x'"),
            3);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'first'"), 0);
}

TEST(StorageOpsChunks, DeleteClearAndCount) {
  StoreFixture f;
  // An unknown document is no error; it just removes nothing.
  EXPECT_EQ(delete_document_chunks(*f.store, "none.md"), Result<std::uint64_t>(0));
  ASSERT_TRUE(clear_indexed_chunks(*f.store).has_value());  // empty tables

  ASSERT_TRUE(upsert_chunks(*f.store,
                            {make_chunk("a1", "a.md", "alpha"), make_chunk("a2", "a.md", "beta"),
                             make_chunk("b1", "b.md", "gamma")},
                            kNow));
  backfill(*f.store, "m1");
  EXPECT_EQ(count_chunks(*f.store), Result<std::int64_t>(3));
  EXPECT_EQ(delete_document_chunks(*f.store, "a.md"), Result<std::uint64_t>(2));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunks_vec"), 1);
  EXPECT_EQ(count_vectors(*f.store), Result<std::int64_t>(1));

  // A committed memory and its vector stay; every other chunk and vector goes.
  ASSERT_TRUE(
      upsert_chunks(*f.store, {make_chunk("m1", "memory://short_term/kept", "delta")}, kNow));
  // b1 already has its vector, so just m1 is listed here, which brings the total to two.
  backfill(*f.store, "m1");
  ASSERT_EQ(count_vectors(*f.store), Result<std::int64_t>(2));
  ASSERT_TRUE(clear_indexed_chunks(*f.store).has_value());
  EXPECT_EQ(count_chunks(*f.store), Result<std::int64_t>(1));
  EXPECT_EQ(count_vectors(*f.store), Result<std::int64_t>(1));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunks_vec"), 1);
  // The index is checked on both sides: the word of the cleared chunk is gone and that of the kept
  // memory can still be found.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'gamma'"), 0);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'delta'"), 1);
}

TEST(StorageOpsChunks, DedupeKeepsTheNewestOfEachGroup) {
  StoreFixture f;
  auto c1 = make_chunk("c1", "d.md", "same");
  auto c2 = make_chunk("c2", "d.md", "same");
  c2.visibility = "private";  // visibility does not tell duplicates apart
  // A different document hash does not tell duplicates apart here either, unlike in the chat
  // deduplication, which goes by path and hash.
  c2.doc_hash = "other";
  auto c3 = make_chunk("c3", "d.md", "same");
  auto other_kind = make_chunk("k1", "d.md", "same");
  // The kind does count: with the same path and text, k1 forms a group of its own.
  other_kind.kind = "doc";
  ASSERT_TRUE(upsert_chunks(*f.store, {c1, c2, c3, other_kind}, kNow));
  backfill(*f.store, "m1");

  // The rows all carry kNow, so the newest is the one inserted last: c3 stays, c1 and c2 go.
  EXPECT_EQ(dedupe_chunks(*f.store), Result<std::uint64_t>(2));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunks WHERE id IN ('c3', 'k1')"), 2);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunks"), 2);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunks_vec"), 2);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunks_vec_meta"), 2);
  // A second run finds nothing, so repeating the operation does no harm to the survivors.
  EXPECT_EQ(dedupe_chunks(*f.store), Result<std::uint64_t>(0));
}

TEST(StorageOpsVectors, ChunkWithVector) {
  StoreFixture f;
  // The returned value is the rowid of the chunk, under which its vector must be stored too.
  auto rowid = upsert_chunk_with_vector(*f.store, make_chunk("a", "doc", "alpha"), unit_vector(1));
  ASSERT_TRUE(rowid.has_value()) << rowid.error().message();
  EXPECT_EQ(
      f.count("SELECT COUNT(*) FROM chunks_vec WHERE chunk_rowid = " + std::to_string(*rowid)), 1);
  auto conn = testing::open_plain(f.dir.path() / "shared.db");
  // No model is passed in this call, so the metadata holds the fixed id "direct"; the width is
  // that of the vector and the hash is computed from the content.
  EXPECT_EQ(testing::query_text(conn,
                                "SELECT embed_model_id || ':' || dim || ':' || "
                                "content_hash FROM chunks_vec_meta"),
            "direct:384:" + util::sha256_hex("alpha"));
  // This call takes no timestamp, so the test can merely require that both columns got the same
  // one.
  EXPECT_EQ(testing::query_int(conn, "SELECT created_at = updated_at FROM chunks"), 1);

  // Writing it again drops the old row with its vector; without an embedding none is written.
  auto again = upsert_chunk_with_vector(*f.store, make_chunk("a", "doc", "alpha 2"), {});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(f.count("SELECT rowid FROM chunks WHERE id = 'a'"), *again);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunks"), 1);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunks_vec"), 0);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunks_vec_meta"), 0);
  // An embedding that is present but empty is treated like none: no metadata row is written for
  // it.
  ASSERT_TRUE(
      upsert_chunk_with_vector(*f.store, make_chunk("a", "doc", "alpha 3"), std::vector<float>{}));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunks_vec_meta"), 0);
}

TEST(StorageOpsVectors, MissingVectorListing) {
  StoreFixture f;
  std::vector<MemoryChunk> chunks;
  // 600 chunks are more than the listing's upper limit, so the cap can be seen.
  for (int i = 0; i < 600; ++i) {
    chunks.push_back(make_chunk("c" + std::to_string(i), "doc", "text " + std::to_string(i), i));
  }
  ASSERT_TRUE(upsert_chunks(*f.store, chunks, kNow));

  // A limit of 0 is raised to 1 instead of returning nothing.
  auto one = list_chunks_missing_vectors(*f.store, "m1", 0);
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].content, "text 0");
  EXPECT_EQ((*one)[0].content_hash, util::sha256_hex("text 0"));
  auto many = list_chunks_missing_vectors(*f.store, "m1", 1000);
  ASSERT_TRUE(many.has_value());
  // The 1000 asked for is cut to 512, so a caller with more chunks has to list and write in
  // rounds.
  ASSERT_EQ(many->size(), 512u);
  // Ascending rowids give a stable order, which lets other tests address listed rows by their
  // position.
  for (std::size_t i = 1; i < many->size(); ++i) EXPECT_LT((*many)[i - 1].rowid, (*many)[i].rowid);

  // Metadata naming the model hides a chunk even when its stored hash is stale; another model
  // lists it again.
  ASSERT_TRUE(clear_indexed_chunks(*f.store));
  ASSERT_TRUE(upsert_chunks(*f.store, {make_chunk("a", "doc", "alpha")}, kNow));
  backfill(*f.store, "m1");
  auto conn = testing::open_plain(f.dir.path() / "shared.db");
  // The hash is changed through a second connection, behind the store's back, because its own
  // writes keep hash and content in step.
  ASSERT_TRUE(conn.exec("UPDATE chunks_vec_meta SET content_hash = 'stale'"));
  EXPECT_EQ(list_chunks_missing_vectors(*f.store, "m1", 10)->size(), 0u);
  EXPECT_EQ(list_chunks_missing_vectors(*f.store, "m2", 10)->size(), 1u);
}

TEST(StorageOpsVectors, BatchWidthChangeRebuildsTheTable) {
  StoreFixture f;
  EXPECT_EQ(upsert_chunk_vector(*f.store, "m", {}), Result<std::uint64_t>(0));
  ASSERT_TRUE(upsert_chunks(
      *f.store,
      {make_chunk("a", "d", "aa"), make_chunk("b", "d", "bb"), make_chunk("c", "d", "cc")}, kNow));
  backfill(*f.store, "m1");
  auto rows = list_chunks_missing_vectors(*f.store, "m2", 10);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 3u);

  // The first entry's empty embedding means nothing to write, whatever follows.
  EXPECT_EQ(
      upsert_chunk_vector(*f.store, "m2",
                          {update_for((*rows)[0], {}), update_for((*rows)[1], unit_vector(1))}),
      Result<std::uint64_t>(0));

  // The first entry sets the width of the batch at 768. The table is rebuilt for it, and the third
  // entry, with 384 floats, does not fit and is skipped: 2 of 3 are written.
  auto written = upsert_chunk_vector(
      *f.store, "m2",
      {update_for((*rows)[0], unit_vector(0, 768)), update_for((*rows)[1], unit_vector(1, 768)),
       update_for((*rows)[2], unit_vector(2, 384))});
  ASSERT_EQ(written, Result<std::uint64_t>(2));
  // Chunk c had a 384-wide vector from m1, which the rebuild dropped, so two vectors are left and
  // not three.
  EXPECT_EQ(count_vectors(*f.store), Result<std::int64_t>(2));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunks_vec_meta WHERE embed_model_id = 'm2' AND "
                    "dim = 768"),
            2);
  auto conn = testing::open_plain(f.dir.path() / "shared.db");
  EXPECT_EQ(read_vec_dim(conn), 768u);
}

TEST(StorageOpsVectors, BatchOverExistingVectorsReplacesThem) {
  StoreFixture f;
  ASSERT_TRUE(
      upsert_chunks(*f.store, {make_chunk("a", "d", "aa"), make_chunk("b", "d", "bb")}, kNow));
  backfill(*f.store, "m1");
  backfill(*f.store, "m1");  // nothing listed the second time
  // The metadata names m1, so both chunks are listed for m2 and written over what is there.
  backfill(*f.store, "m2");
  // Two and not four: a chunk holds one vector at a time, whichever model made it.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunks_vec"), 2);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunks_vec_meta WHERE embed_model_id = 'm2'"), 2);
  auto conn = testing::open_plain(f.dir.path() / "shared.db");
  // The hash is looked up through the chunk's own rowid, which would expose metadata attached to
  // the wrong row.
  EXPECT_EQ(testing::query_text(conn,
                                "SELECT content_hash FROM chunks_vec_meta WHERE chunk_rowid = "
                                "(SELECT rowid FROM chunks WHERE id = 'b')"),
            util::sha256_hex("bb"));
}

// A vector computed for content that has changed, or for a chunk that is gone or now lives in
// another partition, must not be stored against that rowid.
TEST(StorageOpsVectors, BackfillSkipsEntriesThatNoLongerFit) {
  StoreFixture f;
  ASSERT_TRUE(upsert_chunks(*f.store,
                            {make_chunk("keep", "d", "kept"), make_chunk("gone", "d", "gone"),
                             make_chunk("last", "d", "old text")},
                            kNow));
  // Rows come in rowid order, so index 0 is "keep", 1 is "gone" and 2 is "last".
  auto listed = list_chunks_missing_vectors(*f.store, "m", 10);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 3u);

  // Between listing and writing: one chunk deleted, and the newest one replaced; its new row
  // reuses the freed largest rowid but holds other content.
  ASSERT_TRUE(delete_document_chunks(*f.store, "d"));
  // The two chunks are put back one after the other, and their rowids are read from the table
  // instead of being assumed.
  ASSERT_TRUE(upsert_chunks(*f.store, {make_chunk("keep", "d", "kept")}, kNow));
  const auto keep_rowid = f.count("SELECT rowid FROM chunks WHERE id = 'keep'");
  ASSERT_TRUE(upsert_chunks(*f.store, {make_chunk("last", "d", "new text")}, kNow));
  const auto last_rowid = f.count("SELECT rowid FROM chunks WHERE id = 'last'");

  // Rowid and content hash are right here; the project alone differs, so the partition check has
  // to catch it.
  auto moved = update_for((*listed)[0], unit_vector(0));
  moved.chunk_rowid = keep_rowid;
  moved.project_id = "elsewhere";
  auto fits = update_for((*listed)[0], unit_vector(0));
  fits.chunk_rowid = keep_rowid;
  // The rowid exists, but the entry still carries the hash of "old text" while the row now holds
  // "new text".
  auto stale = update_for((*listed)[2], unit_vector(2));
  stale.chunk_rowid = last_rowid;
  auto missing = update_for((*listed)[1], unit_vector(1));
  // No row has this rowid, so there is nothing to attach the vector to.
  missing.chunk_rowid = 999;

  // The fitting entry comes last, so it is written only if the three skipped ones do not end the
  // batch.
  auto written = upsert_chunk_vector(*f.store, "m", {stale, missing, moved, fits});
  ASSERT_EQ(written, Result<std::uint64_t>(1));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM chunks_vec"), 1);
  EXPECT_EQ(f.count("SELECT chunk_rowid FROM chunks_vec_meta"), keep_rowid);
}

TEST(StorageOpsVectors, FailedBatchLeavesWidthAndVectorsAsTheyWere) {
  StoreFixture f;
  ASSERT_TRUE(upsert_chunks(*f.store, {make_chunk("a", "d", "aa")}, kNow));
  backfill(*f.store, "m1");
  auto conn = testing::open_plain(f.dir.path() / "shared.db");
  // Both ways of writing the metadata are blocked, by update here and by insert below, so the
  // batch fails however it stores the row. The triggers are set after the back-fill, which needs
  // those writes.
  ASSERT_TRUE(
      conn.exec("CREATE TRIGGER refuse_meta BEFORE UPDATE ON chunks_vec_meta "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  ASSERT_TRUE(
      conn.exec("CREATE TRIGGER refuse_meta_insert BEFORE INSERT ON chunks_vec_meta "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  auto rows = list_chunks_missing_vectors(*f.store, "m2", 10);
  ASSERT_TRUE(rows.has_value());
  // The width of 768 asks for a rebuild of the 384-wide table, so the failure has a schema change
  // to undo as well as rows.
  auto r = upsert_chunk_vector(*f.store, "m2", {update_for((*rows)[0], unit_vector(0, 768))});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Sqlite);
  // Width, vector and the m1 metadata must be back together; a table left at 768 would no longer
  // match what the metadata says.
  EXPECT_EQ(read_vec_dim(conn), 384u);
  EXPECT_EQ(testing::query_int(conn, "SELECT COUNT(*) FROM chunks_vec"), 1);
  EXPECT_EQ(testing::query_int(conn,
                               "SELECT COUNT(*) FROM chunks_vec_meta WHERE "
                               "embed_model_id = 'm1'"),
            1);
}

TEST(StorageOpsVectors, DocumentHashAndCount) {
  StoreFixture f;
  // The outer parentheses keep the commas between the template arguments from being read as
  // separators of macro arguments.
  EXPECT_EQ(document_hash_and_count(*f.store, "none"),
            (Result<std::optional<std::pair<std::string, std::int64_t>>>(std::nullopt)));
  auto up =
      upsert_chunks(*f.store, {make_chunk("a", "d", "x", 0), make_chunk("b", "d", "y", 1)}, kNow);
  ASSERT_TRUE(up.has_value()) << up.error().message();
  auto got = document_hash_and_count(*f.store, "d");
  ASSERT_TRUE(got.has_value() && got->has_value());
  // "h-d" is the hash make_chunk gives to document "d", and the count covers both of its chunks.
  EXPECT_EQ(**got, (std::pair<std::string, std::int64_t>{"h-d", 2}));
}

// The grouped lookup answers each document as the single one does: paths that need quoting,
// a document stored under two hashes, and paths without chunks.
TEST(StorageOpsVectors, DocumentHashesAndCountsMatchTheSingleLookup) {
  StoreFixture f;
  // Quotes, a backslash and a non-ASCII letter would each break a path list that was put together
  // without proper escaping.
  MemoryChunk odd = make_chunk("q", "/m/\"quoted\" \\ caf\u00e9.md", "z", 0);
  MemoryChunk other_hash = make_chunk("c", "d", "w", 2);
  // Document "d" now has two chunks under one hash and one under another. Which hash is reported
  // is not fixed here, only that both lookups agree on it.
  other_hash.doc_hash = "a-older";
  ASSERT_TRUE(upsert_chunks(*f.store,
                            {make_chunk("a", "d", "x", 0), make_chunk("b", "d", "y", 1), other_hash,
                             odd, make_chunk("e", "e", "v", 0)},
                            kNow));
  const std::vector<std::string> paths = {"d", odd.doc_path, "missing", "e"};
  auto grouped = document_hashes_and_counts(*f.store, paths);
  ASSERT_TRUE(grouped) << grouped.error().message();
  // Four paths are asked for and three are found; the missing one gets no entry at all, not one
  // with a zero count.
  EXPECT_EQ(grouped->size(), 3u);
  for (const std::string& path : paths) {
    auto single = document_hash_and_count(*f.store, path);
    ASSERT_TRUE(single);
    const auto it = grouped->find(path);
    // An empty optional from the single lookup corresponds to an absent key in the grouped result.
    if (!*single) {
      EXPECT_EQ(it, grouped->end()) << path;
      continue;
    }
    ASSERT_NE(it, grouped->end()) << path;
    EXPECT_EQ(it->second, **single) << path;
  }
  // An empty list of paths is valid and gives an empty map.
  EXPECT_TRUE(document_hashes_and_counts(*f.store, {}).value().empty());
}

}  // namespace
}  // namespace zorv::storage
