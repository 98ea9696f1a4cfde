// Retrieval quality: does context retrieval return the document a question is about?
//
// Generates homes with known answers (markdown memory files under 02_DOMAINS, indexed as at
// start-up) in two shapes, short notes and long sectioned documents, at several sizes. Each
// query is one line of its target document reduced to a few of the document's rarer words and
// a few common words, in the line's word order. For every size and shape it reports, for
// `retrieve_context` (no model, and with the tiny test ONNX embedder) and for the raw FTS5 bm25
// ranking of the same chunks in the same run: recall@1/5/10 and MRR@10 by distinct document,
// hits per call, tokens used of the budget and p50/p95 latency; then, per retrieval stage, how
// many candidates it removed per query and for how many queries it dropped the target.
//
// Usage: retrieval_quality [--sizes=1000,10000,100000] [--model-sizes=1000,10000]
//                          [--queries=300] [--shapes=short,long] [--keep]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backfill/vector_backfill.hpp"
#include "bench_support.hpp"
#include "importers/noise_filter.hpp"
#include "learning/learning_service.hpp"
#include "quality_corpus.hpp"
#include "retrieval/retrieval.hpp"
#include "skills_engine/retrieval_skills.hpp"
#include "storage/common_ops.hpp"
#include "storage/db_router.hpp"
#include "storage/indexing/indexer.hpp"
#include "storage/sqlite.hpp"
#include "ui_prefs/persistence.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;
using bench::die;
using namespace bench::quality;

// Indexing, both store look-ups, the retrieval request and the vector back-fill all use this one
// agent, so every ranking reads the same store.
constexpr const char* kAgent = "vovoreroder";
// The request's hit limit and the cap on the raw ranking's hits column. Tally::rank has its own
// literal cut-off of 10, so the two must change together for recall@10 to keep its meaning.
constexpr std::uint64_t kLimit = 10;
constexpr std::uint64_t kMaxTokens = 700;
// Counts chunk rows, not documents. Several chunks of one document can rank high, so far more than
// ten rows are read to leave enough distinct documents after distinct_docs.
constexpr std::int64_t kRawRows = 100;

// FTS5's bm25() gives better matches smaller values, so ascending order puts the best first. The
// join on rowid leads from the index row to the chunk's document path.
constexpr const char* kRawFts =
    "SELECT c.doc_path, bm25(chunks_fts) AS rank FROM chunks_fts "
    "JOIN chunks c ON c.rowid = chunks_fts.rowid WHERE chunks_fts MATCH ?1 "
    "ORDER BY rank ASC LIMIT ?2";

// ---- Homes

struct Home {
  fs::path dir;
  // Held by pointer so that the object keeps its address when a Home is moved. It is declared
  // before the router, which is built from it, so the router is destroyed first.
  std::unique_ptr<core::HomeLayout> layout;
  std::unique_ptr<storage::DbRouter> router;
  std::vector<Query> queries;
  double index_seconds = 0;
};

// The order matters: the corpus files must be on disk before the reindex reads them, and the
// router must exist to receive the chunks. Any indexing error ends the program, so a returned Home
// is fully indexed.
Home build_home(Shape shape, std::size_t size, std::size_t queries) {
  Home home;
  home.dir = bench::make_temp_dir();
  home.layout = std::make_unique<core::HomeLayout>(home.dir);
  home.queries = write_corpus(*home.layout, shape, size, queries);

  ui_prefs::UiPrefs prefs;
  prefs.energy_profile = ui_prefs::EnergyProfile::Performance;
  (void)ui_prefs::persist_ui_prefs(prefs, *home.layout);
  home.router = storage::new_db_router(*home.layout);
  // The clock starts after the corpus is written and the router is made, so index_seconds leaves
  // out the cost of generating the files.
  const auto t0 = std::chrono::steady_clock::now();
  // Indexed as the program does at start-up: page-snapshot noise is stripped first.
  auto services = storage::default_indexer_services();
  services.strip_page_snapshots = [](std::string_view text) {
    return importers::strip_page_snapshots(text).text;
  };
  auto r = storage::reindex_memory_files(*home.layout, *home.router, kAgent, std::nullopt, false,
                                         services);
  if (!r) die(r.error().message());
  home.index_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return home;
}

// Selects the local embedder on the CPU. The same config must serve the back-fill and the queries,
// so that stored and query vectors come from one model; the plain run passes a default ModelConfig
// instead.
models::ModelConfig onnx_config() {
  models::LocalModelConfig local;
  local.embed_path = bench::tiny_model_dir() / "session";
  local.compute_mode = models::ComputeMode::CpuOnly;
  models::ModelConfig config;
  config.mode = local;
  return config;
}

// ---- Measurement

std::string stem_of(std::string_view doc_path) {
  // Drops folders and extension, so "02_DOMAINS/a/note.md" becomes "note". Query::target is
  // compared with this form, which means two files with the same stem in different folders would
  // count as one document.
  return fs::path(std::string(doc_path)).stem().string();
}

// Distinct documents in order of first appearance.
std::vector<std::string> distinct_docs(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& p : paths) {
    auto s = stem_of(p);
    // The insert reports whether the stem is new, so the first and best-ranked chunk fixes a
    // document's place. Paths a.md, b.md, a.md, c.md give a, b, c, and c ranks third rather than
    // fourth.
    if (seen.insert(s).second) out.push_back(std::move(s));
  }
  return out;
}

// Names looked up in the retrieval trace, listed in pipeline order because each stage is measured
// against the one before. kStageLabels runs parallel by index and Tally sizes its vectors from
// this list, so a new stage needs an entry in both lists at the same position.
const std::vector<const char*> kStages = {"recall", "scope", "graph", "band", "verified", "hits"};
const std::vector<const char*> kStageLabels = {
    "recall limit", "scope rules", "graph", "confidence band", "verification", "limit and budget"};

// Holds plain sums over the queries; the averages are taken only when printing. One Tally belongs
// to one ranking of one home.
struct Tally {
  std::size_t queries = 0;
  std::size_t at1 = 0, at5 = 0, at10 = 0;
  double rr = 0;
  double hits = 0;
  double tokens = 0;
  std::vector<double> ms;
  // Per stage: candidates removed (summed over queries) and queries whose target it dropped.
  std::vector<double> removed = std::vector<double>(kStages.size(), 0);
  std::vector<std::size_t> lost = std::vector<std::size_t>(kStages.size(), 0);

  // Every call counts as a query, so a missing target lowers recall and MRR by adding nothing. A
  // target in third place (i = 2) adds 0 to at1, 1 to at5, 1 to at10 and 1/3 to rr.
  void rank(const std::vector<std::string>& docs, const std::string& target) {
    ++queries;
    for (std::size_t i = 0; i < docs.size() && i < 10; ++i) {
      if (docs[i] != target) continue;
      at1 += i < 1;
      at5 += i < 5;
      at10 += 1;
      rr += 1.0 / static_cast<double>(i + 1);
      break;
    }
  }
  double pct(std::size_t n) const {
    return queries ? 100.0 * static_cast<double>(n) / static_cast<double>(queries) : 0;
  }
  // Sorts the samples in place, so it cannot be const and the latencies lose their query order.
  // With 300 samples, q = 0.5 reads index 150; the min keeps q = 1 on the last sample.
  double quantile(double q) {
    if (ms.empty()) return 0;
    std::ranges::sort(ms);
    return ms[std::min(ms.size() - 1,
                       static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
  }
};

// The baseline: it queries the index directly over its own read-only connection. The statement is
// prepared once, outside the timed part, and reset for each query.
void run_raw(Home& home, Tally& t) {
  auto db = home.router->get_agent_store(kAgent);
  if (!db) die(db.error().message());
  auto conn = storage::Connection::open((*db)->store->path(), storage::OpenMode::ReadOnly);
  if (!conn) die(conn.error().message());
  auto stmt = conn->prepare(kRawFts);
  if (!stmt) die(stmt.error().message());
  for (const auto& q : home.queries) {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::string> paths;
    // A query that yields no FTS expression leaves paths empty; it still records a latency and
    // counts as a miss.
    if (const auto expr = storage::build_fts_or_query(q.text)) {
      (void)stmt->reset();
      (void)stmt->bind(1, expr->text());
      (void)stmt->bind(2, kRawRows);
      for (;;) {
        auto more = stmt->step();
        if (!more) die(more.error().message());
        if (!*more) break;
        paths.push_back(stmt->column_text(0).value_or(""));
      }
    }
    // Timing covers building the expression and reading all rows, but not the reduction to
    // distinct documents.
    t.ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    const auto docs = distinct_docs(paths);
    t.rank(docs, q.target);
    // Counts distinct documents here, whereas run_retrieval adds the number of returned hits, in
    // which one document can appear more than once.
    t.hits += static_cast<double>(std::min<std::size_t>(docs.size(), kLimit));
  }
}

// Runs each query through retrieve_context and reads the trace to see where candidates went. The
// extra connection only counts matches, outside the timed part.
void run_retrieval(Home& home, const models::ModelConfig& config, Tally& t) {
  const auto services = retrieval::default_retrieval_services(
      skills_engine::make_retrieval_skills_service(), learning::make_learning_service());
  auto db = home.router->get_agent_store(kAgent);
  if (!db) die(db.error().message());
  auto conn = storage::Connection::open((*db)->store->path(), storage::OpenMode::ReadOnly);
  if (!conn) die(conn.error().message());
  auto count = conn->prepare("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH ?1");
  if (!count) die(count.error().message());
  for (const auto& q : home.queries) {
    // Every chunk that holds a query term is a candidate before the recall limit.
    std::size_t matching = 0;
    if (const auto expr = storage::build_fts_or_query(q.text)) {
      (void)count->reset();
      (void)count->bind(1, expr->text());
      // If the count fails, matching stays 0 and the first stage then shows nothing removed for
      // this query.
      if (auto more = count->step(); more && *more) {
        matching = static_cast<std::size_t>(count->column_int64(0).value_or(0));
      }
    }
    retrieval::CtxRetrieveRequest req;
    req.query = q.text;
    req.agent_id = kAgent;
    req.agent_scope.kind = retrieval::AgentScope::Kind::current;
    req.limit = kLimit;
    req.max_tokens = kMaxTokens;
    // Fresh for each query, so the stages found below belong to this call alone.
    retrieval::RetrievalTrace trace;
    const auto t0 = std::chrono::steady_clock::now();
    auto r = retrieval::retrieve_context(*home.router, config, req, services, &trace);
    t.ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!r) die(r.error().message());
    std::vector<std::string> paths;
    for (const auto& h : r->hits) paths.push_back(h.doc_path);
    t.rank(distinct_docs(paths), q.target);
    t.hits += static_cast<double>(r->hits.size());
    t.tokens += static_cast<double>(r->approx_tokens);

    // The target is present before recall whenever it holds a query term, which it always
    // does; each later stage is compared with the one before it.
    bool present = true;
    // Carries the candidate count from stage to stage. With 500 matching chunks and stage sizes
    // 60, 72 and 50, the removals are 440, 0 and 22: a stage that adds candidates removes none but
    // raises the base for the next.
    std::size_t before = matching;
    for (std::size_t s = 0; s < kStages.size(); ++s) {
      const auto it =
          std::ranges::find_if(trace.stages, [&](const auto& st) { return st.name == kStages[s]; });
      // A stage absent from the trace is passed over, leaving before and present as they were, so
      // the next recorded stage is compared with the last recorded one.
      if (it == trace.stages.end()) continue;
      const std::size_t now = it->doc_paths.size();
      // The counts are unsigned, so without this test a stage that grows the set would wrap to a
      // huge number.
      if (before > now) t.removed[s] += static_cast<double>(before - now);
      before = now;
      const bool has =
          std::ranges::any_of(it->doc_paths, [&](const auto& p) { return stem_of(p) == q.target; });
      // Only the change from present to absent counts, so later stages are not blamed for a target
      // already gone. If a stage brings the target back, a later one can lose it again and the
      // query is counted there too.
      if (present && !has) ++t.lost[s];
      present = has;
    }
  }
}

// Takes mutable Tally pointers because quantile sorts. Token use is the mean share of the budget:
// 126000 tokens over 300 queries is 420 each, or 60.0% of 700. Raw rows print 0 because run_raw
// gathers no tokens.
void print_rows(const std::string& size, Shape shape,
                const std::vector<std::pair<std::string, Tally*>>& rows) {
  for (const auto& [name, t] : rows) {
    // At least 1, so a run with no queries prints zeros instead of dividing by zero.
    const double n = static_cast<double>(std::max<std::size_t>(t->queries, 1));
    std::printf(
        "| %7s | %-5s | %-22s | %5.1f | %5.1f | %5.1f | %5.3f | %5.2f | %5.1f%% | %8.2f | %8.2f "
        "|\n",
        size.c_str(), shape_name(shape), name.c_str(), t->pct(t->at1), t->pct(t->at5),
        t->pct(t->at10), t->rr / n, t->hits / n,
        name.starts_with("raw") ? 0.0 : 100.0 * t->tokens / n / static_cast<double>(kMaxTokens),
        t->quantile(0.5), t->quantile(0.95));
  }
  std::fflush(stdout);
}

void print_stages(const std::string& size, Shape shape, const std::string& name, const Tally& t) {
  const double n = static_cast<double>(std::max<std::size_t>(t.queries, 1));
  std::printf("| %7s | %-5s | %-22s |", size.c_str(), shape_name(shape), name.c_str());
  for (std::size_t s = 0; s < kStages.size(); ++s) {
    // The first figure is a mean per query, the second a plain count of queries.
    std::printf(" %6.1f / %-4zu |", t.removed[s] / n, t.lost[s]);
  }
  std::printf("\n");
  std::fflush(stdout);
}

// Empty items are skipped, so "1000,,10000," gives 1000 and 10000, and an empty list gives no
// sizes. Other items must start with a number, or std::stoul throws.
std::vector<std::size_t> parse_sizes(std::string_view list) {
  std::vector<std::size_t> out;
  std::size_t pos = 0;
  while (pos <= list.size()) {
    const auto comma = list.find(',', pos);
    const auto item =
        list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (!item.empty()) out.push_back(std::stoul(std::string(item)));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes = {1000, 10000, 100000};
  std::vector<std::size_t> model_sizes = {1000, 10000};
  std::vector<Shape> shapes = {Shape::short_notes, Shape::long_docs};
  std::size_t queries = 300;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--sizes=")) {
      sizes = parse_sizes(a.substr(8));
    } else if (a.starts_with("--model-sizes=")) {
      model_sizes = parse_sizes(a.substr(14));
    } else if (a.starts_with("--queries=")) {
      queries = std::stoul(std::string(a.substr(10)));
    } else if (a == "--shapes=short") {
      shapes = {Shape::short_notes};
    } else if (a == "--shapes=long") {
      shapes = {Shape::long_docs};
    } else if (a == "--keep") {
      keep = true;
    } else {
      std::fprintf(stderr,
                   "usage: retrieval_quality [--sizes=N,...] [--model-sizes=N,...] "
                   "[--queries=N] [--shapes=short|long] [--keep]\n");
      return 2;
    }
  }
  if (auto vec = storage::register_sqlite_vec(); !vec) die(vec.error().message());

  struct Result {
    std::string size;
    Shape shape;
    std::string name;
    Tally tally;
  };
  // Kept until the end because the stage table is printed after the last home. Holding each Result
  // by pointer keeps its tally in place when ownership moves into this vector.
  std::vector<std::unique_ptr<Result>> results;

  std::printf(
      "| docs    | shape | ranking                | R@1 %% | R@5 %% | R@10 %% | MRR@10 | hits  | "
      "tokens | p50 ms   | p95 ms   |\n");
  std::printf(
      "|---------|-------|------------------------|-------|-------|-------|-------|-------|--------"
      "|----------|----------|\n");
  for (const auto size : sizes) {
    for (const auto shape : shapes) {
      auto home = build_home(shape, size, queries);
      // Progress goes to stderr, so stdout carries only the tables.
      std::fprintf(stderr, "%zu %s documents indexed in %.1f s\n", size, shape_name(shape),
                   home.index_seconds);
      const std::string label = std::to_string(size);
      auto raw = std::make_unique<Result>(Result{label, shape, "raw FTS5 bm25", {}});
      run_raw(home, raw->tally);
      auto plain = std::make_unique<Result>(Result{label, shape, "retrieve_context", {}});
      run_retrieval(home, models::ModelConfig{}, plain->tally);
      std::vector<std::pair<std::string, Tally*>> rows = {{raw->name, &raw->tally},
                                                          {plain->name, &plain->tally}};
      std::unique_ptr<Result> onnx;
      // Picks among the sizes being run and adds none of its own: by default 1000 and 10000 get a
      // third row and 100000 gets two. An empty --model-sizes= turns the embedder run off.
      if (std::ranges::find(model_sizes, size) != model_sizes.end()) {
        const auto config = onnx_config();
        // Runs after the plain measurement, so that one sees the store before this back-fill, and
        // before the embedder run, which needs the vectors. Both a failed call and an error inside
        // its result end the program.
        auto filled = backfill::run_vector_backfill(
            *home.router, config, policy::saved_power_status(*home.layout), kAgent, {}, {});
        if (!filled || filled->error) die("vector back-fill failed");
        onnx = std::make_unique<Result>(Result{label, shape, "retrieve_context+onnx", {}});
        run_retrieval(home, config, onnx->tally);
        rows.emplace_back(onnx->name, &onnx->tally);
      }
      print_rows(label, shape, rows);
      results.push_back(std::move(raw));
      results.push_back(std::move(plain));
      if (onnx) results.push_back(std::move(onnx));
      // Stores close before their folder goes, or the WAL files are still open.
      const auto dir = home.dir;
      home.router.reset();
      if (keep) {
        std::fprintf(stderr, "kept %s\n", dir.c_str());
      } else {
        // With an error code, remove_all does not throw, so a folder that cannot be deleted does
        // not stop the remaining runs.
        std::error_code ec;
        fs::remove_all(dir, ec);
      }
    }
  }

  std::printf("\nPer stage: candidates removed per query / queries whose target it dropped\n\n");
  std::printf("| docs    | shape | ranking                |");
  for (const auto* label : kStageLabels) std::printf(" %-13s |", label);
  std::printf("\n|---------|-------|------------------------|");
  for (std::size_t s = 0; s < kStageLabels.size(); ++s) std::printf("---------------|");
  std::printf("\n");
  for (const auto& r : results) {
    // The raw ranking has no trace, so its stage columns would hold only zeros.
    if (r->name.starts_with("raw")) continue;
    print_stages(r->size, r->shape, r->name, r->tally);
  }
  return 0;
}
