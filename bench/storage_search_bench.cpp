// Full-text and vector search over generated corpora of 1k, 10k and 100k chunks (384-float
// vectors), each next to the raw SQL it wraps, run on the same file in the same run. After the
// usual table it prints, per corpus size, the wrapper's time as a ratio of the raw query's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_corpus.hpp"
#include "bench_support.hpp"
#include "storage/common_ops.hpp"
#include "storage/schema.hpp"
#include "storage/sqlite.hpp"
#include "storage/store_open.hpp"
#include "storage/writer_queue.hpp"
#include "util/sha256.hpp"

namespace {

using namespace zorv;
using namespace zorv::storage;
using bench::die;

constexpr std::size_t kDim = 384;
constexpr std::size_t kWordsPerChunk = 40;
constexpr std::size_t kVocabulary = 5000;
// Rows per write: 1,000 chunks go in as one batch, 10,000 as two and 100,000 as twenty.
constexpr std::size_t kBatch = 5000;
constexpr std::uint64_t kLimit = 20;
constexpr const char* kAgent = "bench";
constexpr const char* kProject = "corpus";
constexpr const char* kFtsQuery = "w17 w123 w2048";

// The statements the two searches wrap, as they run them.
constexpr const char* kRawFts =
    "SELECT c.id, c.parent_id, c.doc_path, c.kind, c.content, c.agent_id, c.project_id, "
    "c.visibility, bm25(chunks_fts) AS rank FROM chunks_fts "
    "JOIN chunks c ON c.rowid = chunks_fts.rowid WHERE chunks_fts MATCH ?1 "
    "AND (?2 IS NULL OR c.agent_id = ?2) AND (?3 IS NULL OR c.project_id = ?3) "
    "AND (?4 = 0 OR c.visibility = ?5 OR c.visibility = ?6 OR c.visibility = ?7) "
    "ORDER BY rank ASC LIMIT ?8";
// The k constraint limits the matches taken from chunks_vec before the join, so a vector without a
// row in chunks would shorten the result and not be replaced by the next nearest. The content
// stays at column index 4, as in the full-text statement, because run_raw reads that index for
// both.
constexpr const char* kRawKnn =
    "SELECT c.id, c.parent_id, c.doc_path, c.kind, c.content, c.agent_id, c.project_id, "
    "c.visibility, v.distance FROM chunks_vec v JOIN chunks c ON c.rowid = v.chunk_rowid "
    "WHERE v.embedding MATCH ?1 AND k = ?2 AND v.agent_id = ?3 AND v.project_id = ?4 "
    "ORDER BY v.distance ASC";

// Draws each component independently and does not scale the vector to unit length. Each call
// advances the shared generator, so the order of calls decides the data.
std::vector<float> random_vector(std::mt19937& rng) {
  std::normal_distribution<float> dist;
  std::vector<float> v(kDim);
  for (auto& x : v) x = dist(rng);
  return v;
}

// Holds two independent ways into one database file. Members are destroyed in reverse order, so
// the raw connection closes before the hold on the store is dropped. The unique_ptr makes a corpus
// movable but not copyable.
struct Corpus {
  std::filesystem::path dir;
  StorePtr store;
  std::unique_ptr<Connection> raw;  // read-only, like the store's readers
  std::vector<float> query;
};

// Fills a fresh database batch by batch, then opens the raw connection on it and draws the query
// vector. An error at any step goes to die, so no benchmark runs on a half-built corpus.
Corpus build_corpus(std::size_t size) {
  Corpus corpus;
  corpus.dir = bench::make_temp_dir();
  auto store = open_store_core(corpus.dir / "bench.db", kDefaultReaderCount);
  if (!store) die(store.error().message());
  corpus.store = *store;

  // Seeding with the size gives a corpus of a given size the same random sequence on each run,
  // while the sizes differ from one another.
  std::mt19937 rng(static_cast<std::uint32_t>(size));
  bench::ZipfText text(kVocabulary, kWordsPerChunk);
  const std::string now = "2024-05-01T10:00:00Z";
  for (std::size_t start = 0; start < size; start += kBatch) {
    std::vector<MemoryChunk> chunks;
    std::vector<ChunkVectorUpdate> vectors;
    for (std::size_t i = start; i < std::min(size, start + kBatch); ++i) {
      // The content must be hashed for the vector entry before the chunk is moved into its list
      // below. The row number continues across batches: the first chunk of the second batch has i
      // = 5000 and so row 5001.
      auto c = bench::corpus_chunk(i, text.next(rng), kWordsPerChunk, "doc", ".md");
      c.agent_id = kAgent;
      c.project_id = kProject;
      c.visibility = "shared";
      // A fresh file numbers its rows from 1 in insertion order.
      vectors.push_back({kAgent, kProject, util::sha256_hex(c.content),
                         static_cast<std::int64_t>(i + 1), random_vector(rng)});
      chunks.push_back(std::move(c));
    }
    if (auto r = upsert_chunks(*corpus.store, std::move(chunks), now); !r) {
      die(r.error().message());
    }
    // Comes after the chunks of the same batch, because the vectors refer to them by row number.
    auto written = upsert_chunk_vector(*corpus.store, "bench-model", std::move(vectors));
    if (!written) die(written.error().message());
  }
  auto raw = Connection::open(corpus.dir / "bench.db", OpenMode::ReadOnly);
  if (!raw) die(raw.error().message());
  corpus.raw = std::make_unique<Connection>(std::move(*raw));
  corpus.query = random_vector(rng);
  return corpus;
}

// The corpora built so far, by size: a filtered run builds only the sizes it uses.
std::map<std::size_t, Corpus>& corpora() {
  // A std::map keeps its elements in place when others are added, so a reference to one corpus
  // stays valid while another size is built.
  static std::map<std::size_t, Corpus> built;
  return built;
}

Corpus& corpus(std::size_t size) {
  return bench::built_for_size(corpora(), size, build_corpus);
}

// Prepares the statement once, then in each iteration resets it, binds again and steps through all
// the rows. Binding is therefore part of the measured time, but compiling the SQL and building the
// corpus are not.
template <class Bind>
void run_raw(benchmark::State& state, const char* sql_text, Bind bind) {
  auto& c = corpus(static_cast<std::size_t>(state.range(0)));
  auto stmt = c.raw->prepare(sql_text);
  if (!stmt) die(stmt.error().message());
  std::size_t rows = 0;
  for (auto _ : state) {
    (void)stmt->reset();
    bind(*stmt, c);
    // Cleared in each iteration, so the counter shows the rows of one query and not a sum.
    rows = 0;
    for (;;) {
      auto more = stmt->step();
      if (!more) die(more.error().message());
      // A step that succeeds with false means the rows are used up; a failed step has already gone
      // to die.
      if (!*more) break;
      benchmark::DoNotOptimize(stmt->column_text(4));
      ++rows;
    }
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_FtsSearchChunks(benchmark::State& state) {
  auto& c = corpus(static_cast<std::size_t>(state.range(0)));
  std::size_t rows = 0;
  for (auto _ : state) {
    // The three empty filters leave agent, project and visibility open, which BM_RawFts matches
    // through its bindings.
    auto hits =
        fts_search_chunks(*c.store, kFtsQuery, std::nullopt, std::nullopt, std::nullopt, kLimit);
    if (!hits) die(hits.error().message());
    rows = hits->size();
    benchmark::DoNotOptimize(hits);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_RawFts(benchmark::State& state) {
  // The MATCH expression is built once, outside the timed loop.
  const auto expression = build_fts_or_query(kFtsQuery).value().text();
  run_raw(state, kRawFts, [&](Statement& s, Corpus&) {
    (void)s.bind(1, expression);
    // NULL in ?2 and ?3 switches off the agent and project filters. The loop also sets ?4 to NULL,
    // so the 0 must be bound after it: NULL = 0 is not true in SQL, and the visibility condition
    // would then reject each row. With ?4 at 0, the NULLs in ?5 to ?7 do not matter.
    for (int i = 2; i <= 7; ++i) (void)s.bind_null(i);
    (void)s.bind(4, std::int64_t{0});
    (void)s.bind(8, static_cast<std::int64_t>(kLimit));
  });
}

void BM_VectorSearchChunks(benchmark::State& state) {
  auto& c = corpus(static_cast<std::size_t>(state.range(0)));
  std::size_t rows = 0;
  for (auto _ : state) {
    auto hits = vector_search_chunks(*c.store, kAgent, kProject, c.query, kLimit);
    if (!hits) die(hits.error().message());
    rows = hits->size();
    benchmark::DoNotOptimize(hits);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_RawVectorKnn(benchmark::State& state) {
  // The query vector is turned into a blob inside the binding step, so that conversion is timed in
  // each iteration.
  run_raw(state, kRawKnn, [](Statement& s, Corpus& c) {
    (void)s.bind_blob(1, embedding_to_blob(c.query));
    (void)s.bind(2, static_cast<std::int64_t>(kLimit));
    (void)s.bind(3, kAgent);
    (void)s.bind(4, kProject);
  });
}

// Starts with an arrow because it continues the BENCHMARK expression before it. Each Arg adds a
// suffix such as /1000 to the run's name, and print_ratios looks up those names, so a size added
// here must be added to its list too.
#define ZORV_CORPUS_SIZES ->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_FtsSearchChunks) ZORV_CORPUS_SIZES;
BENCHMARK(BM_RawFts) ZORV_CORPUS_SIZES;
BENCHMARK(BM_VectorSearchChunks) ZORV_CORPUS_SIZES;
BENCHMARK(BM_RawVectorKnn) ZORV_CORPUS_SIZES;

// Keeps each run's time per iteration, by name, for the ratio table.
class RatioReporter : public bench::RunTimesReporter {
 public:
  // Finds both halves of a pair by name, for example BM_RawFts/1000. A wrapper time of 300 against
  // a raw time of 200 prints as 1.50x.
  void print_ratios() const {
    struct Pair {
      const char* wrapper;
      const char* raw;
      const char* sql;
    };
    const Pair pairs[] = {{"BM_FtsSearchChunks", "BM_RawFts", kRawFts},
                          {"BM_VectorSearchChunks", "BM_RawVectorKnn", kRawKnn}};
    std::printf("\nWrapper against the raw SQL it wraps (same file, same run):\n");
    for (const auto& p : pairs) {
      std::printf("\n%s wraps:\n  %s\n", p.wrapper, p.sql);
      for (const char* size : {"1000", "10000", "100000"}) {
        const auto w = times_.find(std::string(p.wrapper) + "/" + size);
        const auto r = times_.find(std::string(p.raw) + "/" + size);
        // A filtered run may have timed one half of a pair or neither, and a raw time of zero
        // cannot be divided by; such sizes are left out of the table.
        if (w == times_.end() || r == times_.end() || r->second <= 0) continue;
        std::printf("  %6s chunks: %10.1f us vs raw %10.1f us  ratio %.2fx\n", size, w->second,
                    r->second, w->second / r->second);
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Must come before the benchmarks run, since they open their databases on first use and both
  // search paths need the vector table.
  if (auto vec = register_sqlite_vec(); !vec) die(vec.error().message());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  // The stores are closed first: their writers and readers must have let go of the files
  // (the write-ahead logs above all) before the folders are removed.
  std::vector<std::filesystem::path> dirs;
  // The paths are copied out first because clearing the map destroys the corpora that hold them.
  for (const auto& built : corpora()) dirs.push_back(built.second.dir);
  corpora().clear();
  for (const auto& dir : dirs) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return 0;
}
