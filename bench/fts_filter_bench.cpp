// The full-text search with filters against scoring every matching row once, query by query,
// in the same run on the same files. Four stores of generated chunks ("w<n>" words, Zipf):
//
//   mostly-private   1 row in 15 shared or global, the rest private, three agents
//   half-private     every other row private, three agents
//   shared           every row shared, one agent (what an agent's own store looks like)
//   majority         3 rows in 5 one agent's, 2 in 3 shared or global, 3 in 4 one project's
//
// and for each store the filters retrieval and the tools use: none, visibility {shared,
// global}, an agent with that visibility (one that owns rows there), and an agent that owns no
// row of the store; on the majority store also the agent alone and the project alone, each
// keeping most of the rows. Every search is checked against the plain query
// (the same rows, in the same order, with bit-equal scores and the same texts), then both are
// timed alternately
// (the best of a few tries each). Per store and filter it prints the queries, mismatches, the
// ratio's median, 95th percentile and maximum, how many queries were over 1.2x, and the worst
// query with its two times.
//
//   fts_filter_bench [chunks] [queries] [tries] [store]
//   fts_filter_bench chunks queries tries store filter 'query text'
//
// default 100000 chunks, 200 queries, 3 tries, every store (or only the one named). The second
// form runs one query under one filter `tries` times, alternating, and prints the best and median
// time of each side: a ratio a busy machine cannot blur. Under callgrind, count only the calls
// (the store is built uninstrumented):
//
//   valgrind --tool=callgrind --instr-atstart=no --toggle-collect='*measured_*'
//     fts_filter_bench 100000 200 20 mostly-private visibility 'w706 w231 w499'
//
// then `callgrind_annotate --inclusive=yes` gives `measured_search` and `measured_full` their
// instructions over the same number of calls.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#endif

#include "bench_corpus.hpp"
#include "bench_support.hpp"
#include "storage/common_ops.hpp"
#include "storage/sqlite.hpp"
#include "storage/store_open.hpp"
#include "storage/writer_queue.hpp"

namespace {

using namespace zorv;
using namespace zorv::storage;
using bench::die;

constexpr std::size_t kWordsPerChunk = 40;
constexpr std::size_t kVocabulary = 5000;
constexpr std::size_t kBatch = 5000;
constexpr std::uint64_t kLimit = 20;

// Scoring every matching row once: the full-text table's own bm25() over every row of the
// expression, joined to its chunk, the filters checked in SQL, ties by row id. It reads what
// the search returns (each hit's texts, not only its id) on one of the store's own read
// connections, as the search does, so that the two differ by the ranking and the filters alone.
constexpr const char* kFullScoring =
    "SELECT c.id, -bm25(chunks_fts), c.parent_id, c.doc_path, c.kind, c.content, c.agent_id, "
    "c.project_id, c.visibility FROM chunks_fts "
    "JOIN chunks c ON c.rowid = chunks_fts.rowid WHERE chunks_fts MATCH ?1 "
    "AND (?2 IS NULL OR c.agent_id = ?2) "
    "AND (?3 = 0 OR c.visibility = 'shared' OR c.visibility = 'global') "
    "AND (?5 IS NULL OR c.project_id = ?5) "
    "ORDER BY bm25(chunks_fts) ASC, c.rowid ASC LIMIT ?4";

enum class Layout { MostlyPrivate, HalfPrivate, Shared, Majority };

struct Store {
  const char* name;
  std::filesystem::path dir;
  StorePtr store;
  std::vector<std::string> texts;  // a sample of chunk texts, for queries
};

const char* agent_of(Layout layout, std::size_t i) {
  static const char* agents[] = {"agent-a", "agent-b", "agent-c"};
  // agent-a owns three runs of seven rows in five.
  static const char* majority[] = {"agent-a", "agent-b", "agent-a", "agent-c", "agent-a"};
  switch (layout) {
    case Layout::Shared:
      return "agent-a";
    case Layout::Majority:
      return majority[(i / 7) % 5];
    default:
      return agents[(i / 7) % 3];
  }
}

const char* project_of(Layout layout, std::size_t i) {
  return layout == Layout::Majority && (i / 3) % 4 == 1 ? "other" : "corpus";
}

const char* visibility_of(Layout layout, std::size_t i) {
  switch (layout) {
    case Layout::MostlyPrivate:
      return i % 15 != 0 ? "private" : (i % 30 == 0 ? "global" : "shared");
    case Layout::HalfPrivate:
      return i % 2 ? "private" : "shared";
    case Layout::Shared:
      return "shared";
    case Layout::Majority:
      return i % 3 == 0 ? "private" : (i % 3 == 1 ? "shared" : "global");
  }
  return "shared";
}

Store build(const char* name, Layout layout, std::size_t size) {
  Store s{name, bench::make_temp_dir(), nullptr, {}};
  auto store = open_store_core(s.dir / "bench.db", kDefaultReaderCount);
  if (!store) die(store.error().message());
  s.store = *store;
  std::mt19937 rng(static_cast<std::uint32_t>(size) + 7);
  bench::ZipfText text(kVocabulary, kWordsPerChunk);
  for (std::size_t start = 0; start < size; start += kBatch) {
    std::vector<MemoryChunk> chunks;
    for (std::size_t i = start; i < std::min(size, start + kBatch); ++i) {
      auto c = bench::corpus_chunk(i, text.next(rng), kWordsPerChunk, "doc", ".md");
      c.agent_id = agent_of(layout, i);
      c.project_id = project_of(layout, i);
      c.visibility = visibility_of(layout, i);
      if (i % 97 == 0) s.texts.push_back(c.content);
      chunks.push_back(std::move(c));
    }
    if (auto r = upsert_chunks(*s.store, std::move(chunks), "2024-05-01T10:00:00Z"); !r) {
      die(r.error().message());
    }
  }
  return s;
}

// Queries of several kinds: words of a chunk (rare and common mixed), the most common words
// (every row holds one), a run of common words with a repeat, and single words.
std::vector<std::string> make_queries(const Store& s, std::size_t count) {
  std::mt19937 rng(11);
  std::vector<std::string> out = {"w1 w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 w14 w15",
                                  "w1 w2 w3",
                                  "w1",
                                  "w40 w41 w42 w43",
                                  "w2 w900",
                                  "w4999 w1"};
  while (out.size() < count) {
    const auto& text = s.texts[rng() % s.texts.size()];
    std::vector<std::string> words;
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t end = std::min(text.find(' ', pos), text.size());
      words.push_back(text.substr(pos, end - pos));
      pos = end + 1;
    }
    std::shuffle(words.begin(), words.end(), rng);
    const std::size_t n = 2 + rng() % 7;
    std::string q;
    for (std::size_t i = 0; i < n && i < words.size(); ++i) q += (i ? " " : "") + words[i];
    out.push_back(q);
  }
  return out;
}

struct Filter {
  const char* name;
  std::optional<std::string> agent;
  bool by_visibility;
  std::optional<std::string> project;
};

using Ranked = std::vector<ChunkSearchHit>;

Ranked full_scoring_on(Connection& conn, const std::string& expression, const Filter& f) {
  auto stmt = conn.prepare_cached(kFullScoring);
  if (!stmt) die(stmt.error().message());
  Statement& st = **stmt;
  (void)st.reset();
  (void)st.bind(1, expression);
  if (f.agent) {
    (void)st.bind(2, *f.agent);
  } else {
    (void)st.bind_null(2);
  }
  (void)st.bind(3, std::int64_t{f.by_visibility ? 1 : 0});
  (void)st.bind(4, static_cast<std::int64_t>(kLimit));
  if (f.project) {
    (void)st.bind(5, *f.project);
  } else {
    (void)st.bind_null(5);
  }
  Ranked out;
  for (;;) {
    auto more = st.step();
    if (!more) die(more.error().message());
    if (!*more) break;
    ChunkSearchHit hit;
    hit.id = st.column_text(0).value();
    hit.score = st.column_double(1).value();
    hit.parent_id = st.column_optional_text(2).value();
    hit.doc_path = st.column_text(3).value();
    hit.kind = st.column_text(4).value();
    hit.content = st.column_text(5).value();
    hit.agent_id = st.column_text(6).value();
    hit.project_id = st.column_text(7).value();
    hit.visibility = st.column_text(8).value();
    out.push_back(std::move(hit));
  }
  return out;
}

Ranked full_scoring(Store& s, const std::string& expression, const Filter& f) {
  auto out = run_read_query(*s.store, [&](Connection& conn) -> Result<Ranked> {
    return full_scoring_on(conn, expression, f);
  });
  if (!out) die(out.error().message());
  return std::move(*out);
}

Ranked searched(Store& s, const FtsMatchExpression& expression, const Filter& f) {
  std::optional<std::vector<std::string>> vis;
  if (f.by_visibility) vis = std::vector<std::string>{"shared", "global"};
  auto hits = fts_search_chunks(*s.store, expression, f.agent, f.project, vis, kLimit);
  if (!hits) die(hits.error().message());
  return std::move(*hits);
}

// Not inlined, so that callgrind can collect in each alone.
[[gnu::noinline]] Ranked measured_search(Store& s, const FtsMatchExpression& expression,
                                         const Filter& f) {
  return searched(s, expression, f);
}
[[gnu::noinline]] Ranked measured_full(Store& s, const std::string& expression, const Filter& f) {
  return full_scoring(s, expression, f);
}

bool same(const Ranked& a, const Ranked& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto& x = a[i];
    const auto& y = b[i];
    if (x.id != y.id || x.parent_id != y.parent_id || x.doc_path != y.doc_path ||
        x.kind != y.kind || x.content != y.content || x.agent_id != y.agent_id ||
        x.project_id != y.project_id || x.visibility != y.visibility) {
      return false;
    }
    if (std::memcmp(&x.score, &y.score, sizeof(double)) != 0) return false;
  }
  return true;
}

template <class F>
double best_ms(std::size_t tries, F&& f) {
  double best = 1e300;
  for (std::size_t t = 0; t < tries; ++t) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

double percentile(std::vector<double> v, double p) {
  std::ranges::sort(v);
  return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

std::vector<Filter> filters_of(Layout layout) {
  // The all-shared store has only agent-a's rows; agent-a owns most of the majority store.
  const std::string owner =
      layout == Layout::Shared || layout == Layout::Majority ? "agent-a" : "agent-b";
  std::vector<Filter> filters = {
      {"none", std::nullopt, false, std::nullopt},
      {"visibility", std::nullopt, true, std::nullopt},
      {"agent+visibility", owner, true, std::nullopt},
      {"agent without rows", std::string("agent-z"), false, std::nullopt}};
  if (layout == Layout::Majority) {
    filters.insert(filters.begin() + 2, {{"agent", owner, false, std::nullopt},
                                         {"project", std::nullopt, false, "corpus"}});
  }
  return filters;
}

// One query under one filter, `tries` times each side, alternating.
int one_query(Store& s, Layout layout, const std::string& filter_name, const std::string& text,
              std::size_t tries) {
  const auto filters = filters_of(layout);
  const auto f =
      std::ranges::find_if(filters, [&](const Filter& x) { return x.name == filter_name; });
  if (f == filters.end()) die("no such filter on this store: " + filter_name);
  const auto expression = build_fts_or_query(text);
  if (!expression) die("no words in the query");
  const bool equal = same(searched(s, *expression, *f), full_scoring(s, expression->text(), *f));
  CALLGRIND_START_INSTRUMENTATION;
  std::vector<double> search_ms;
  std::vector<double> full_ms;
  for (std::size_t t = 0; t < tries; ++t) {
    search_ms.push_back(best_ms(1, [&] { (void)measured_search(s, *expression, *f); }));
    full_ms.push_back(best_ms(1, [&] { (void)measured_full(s, expression->text(), *f); }));
  }
  const double best_search = *std::ranges::min_element(search_ms);
  const double best_full = *std::ranges::min_element(full_ms);
  std::printf(
      "%s / %s / `%s`: %s, %zu tries; search best %.3f ms (median %.3f), full scoring best %.3f "
      "ms (median %.3f); best over best %.2fx\n",
      s.name, f->name, text.c_str(), equal ? "same result" : "RESULTS DIFFER", tries, best_search,
      percentile(search_ms, 0.5), best_full, percentile(full_ms, 0.5),
      best_search / std::max(best_full, 1e-6));
  return equal ? 0 : 1;
}

// Every query under every filter of every store, as a table.
int every_query(std::vector<std::pair<Store, Layout>>& stores, std::size_t size,
                std::size_t query_count, std::size_t tries) {
  std::printf("%zu chunks per store, %zu queries, best of %zu tries, limit %llu\n\n", size,
              query_count, tries, static_cast<unsigned long long>(kLimit));
  std::printf(
      "| store | filter | queries | mismatches | ratio p50 | p95 | max | over 1.2x | "
      "of them full scoring over 1 ms | search total ms | full scoring total ms | "
      "worst query (search / full ms) | worst over 1 ms |\n"
      "|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (auto& [s, layout] : stores) {
    const auto queries = make_queries(s, query_count);
    for (const auto& f : filters_of(layout)) {
      std::vector<double> ratios;
      std::size_t mismatches = 0;
      std::size_t over = 0;
      double total_search = 0;
      double total_full = 0;
      std::size_t over_heavy = 0;
      double worst = 0;
      double worst_heavy = 0;
      std::string worst_text;
      std::string worst_heavy_text = "-";
      for (const auto& q : queries) {
        const auto expression = build_fts_or_query(q);
        if (!expression) continue;
        if (!same(searched(s, *expression, f), full_scoring(s, expression->text(), f))) {
          ++mismatches;
        }
        double search_ms = 1e300;
        double full_ms = 1e300;
        // Alternating, so a burst of load on the machine falls on both.
        for (std::size_t t = 0; t < tries; ++t) {
          search_ms = std::min(search_ms, best_ms(1, [&] { (void)searched(s, *expression, f); }));
          full_ms =
              std::min(full_ms, best_ms(1, [&] { (void)full_scoring(s, expression->text(), f); }));
        }
        total_search += search_ms;
        total_full += full_ms;
        const double ratio = search_ms / std::max(full_ms, 1e-6);
        ratios.push_back(ratio);
        if (ratio > 1.2) ++over;
        // Under a millisecond, the search's fixed cost (the filter's look at the store's groups,
        // the statements' set-up) weighs.
        const bool heavy = full_ms >= 1.0;
        if (heavy && ratio > 1.2) ++over_heavy;
        char buf[512];
        std::snprintf(buf, sizeof buf, "%.2fx `%.40s` (%.2f / %.2f)", ratio, q.c_str(), search_ms,
                      full_ms);
        if (ratio > worst) {
          worst = ratio;
          worst_text = buf;
        }
        if (heavy && ratio > worst_heavy) {
          worst_heavy = ratio;
          worst_heavy_text = buf;
        }
      }
      std::printf(
          "| %s | %s | %zu | %zu | %.2fx | %.2fx | %.2fx | %zu | %zu | %.1f | %.1f | %s | %s "
          "|\n",
          s.name, f.name, ratios.size(), mismatches, percentile(ratios, 0.5),
          percentile(ratios, 0.95), worst, over, over_heavy, total_search, total_full,
          worst_text.c_str(), worst_heavy_text.c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t size = argc > 1 ? std::stoul(argv[1]) : 100000;
  const std::size_t query_count = argc > 2 ? std::stoul(argv[2]) : 200;
  const std::size_t tries = argc > 3 ? std::stoul(argv[3]) : 3;
  const std::string only = argc > 4 ? argv[4] : "";
  if (argc > 6 && only.empty()) die("one query needs its store");
  std::vector<std::pair<Store, Layout>> stores;
  const std::pair<const char*, Layout> layouts[] = {{"mostly-private", Layout::MostlyPrivate},
                                                    {"half-private", Layout::HalfPrivate},
                                                    {"shared", Layout::Shared},
                                                    {"majority", Layout::Majority}};
  for (const auto& [name, layout] : layouts) {
    if (only.empty() || only == name) stores.emplace_back(build(name, layout, size), layout);
  }
  if (stores.empty()) die("no such store: " + only);
  const int rc =
      argc > 6 ? one_query(stores.front().first, stores.front().second, argv[5], argv[6], tries)
               : every_query(stores, size, query_count, tries);
  for (auto& [s, layout] : stores) {
    s.store.reset();
    std::error_code ec;
    std::filesystem::remove_all(s.dir, ec);
  }
  return rc;
}
