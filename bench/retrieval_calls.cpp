// A fixed number of retrieve_context calls (no-model mode) on the generated home of
// retrieval_bench, for instruction counts that do not depend on the machine's load:
//
//   valgrind --tool=callgrind --toggle-collect='*measured_calls*'
//     build/default/bench/retrieval_calls --chunks=1000 --calls=200
//
// (one command line).
//
// One call runs before the measured ones, so what a first call opens and reads once (the
// stores' readers, kept statements and tables) is left out; divide what callgrind counts in
// `measured_calls` and below by --calls.
//
// The small-home run: `retrieval_calls --small-home[=1000] [--queries=300] [--runs=3]` writes
// and indexes retrieval_quality's short-note home of that many documents (one chunk each)
// and, run by run, asks each of its queries through retrieve_context (the request an agent
// sends: the query alone) and through the raw full-text query of the same words on both
// stores, one after the other; per run the p50 and p95 of each, the ratio of the p50s and the
// median of the per-query ratios, then the median and spread of the runs, with the load
// average beside each run (target: within 1.5x).
// `retrieval_calls --prepare=<home> [--small-home=1000] [--queries=300]` only writes and
// indexes that home and prints its queries as a JSON array (for the HTTPS and peer runs).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench_corpus.hpp"
#include "bench_support.hpp"
#include "importers/noise_filter.hpp"
#include "learning/learning_service.hpp"
#include "quality_corpus.hpp"
#include "retrieval/retrieval.hpp"
#include "retrieval_home.hpp"
#include "skills_engine/retrieval_skills.hpp"
#include "storage/common_ops.hpp"
#include "storage/db_router.hpp"
#include "storage/indexing/indexer.hpp"
#include "storage/sqlite.hpp"
#include "ui_prefs/persistence.hpp"

namespace {

using namespace zorv;
using bench::die;

constexpr const char* kAgent = bench::kRetrievalAgent;

std::size_t one_call(storage::DbRouter& router, const retrieval::RetrievalServices& services) {
  retrieval::CtxRetrieveRequest req;
  req.query = bench::kRetrievalQuery;
  req.agent_id = kAgent;
  req.agent_scope.kind = retrieval::AgentScope::Kind::current;
  auto r = retrieval::retrieve_context(router, models::ModelConfig{}, req, services);
  if (!r) die(r.error().message());
  return r->hits.size();
}

// Not inlined, so that callgrind can collect in it alone.
[[gnu::noinline]] std::size_t measured_calls(storage::DbRouter& router,
                                             const retrieval::RetrievalServices& services,
                                             std::size_t calls) {
  std::size_t hits = 0;
  for (std::size_t i = 0; i < calls; ++i) hits += one_call(router, services);
  return hits;
}

// ---- The small-home run

// k of a request with the default limit of 5, per store.
constexpr std::int64_t kRowsPerList = 15;

constexpr const char* kRawFts =
    "SELECT c.id, c.parent_id, c.doc_path, c.kind, c.content, c.agent_id, c.project_id, "
    "c.visibility, bm25(chunks_fts) AS rank FROM chunks_fts "
    "JOIN chunks c ON c.rowid = chunks_fts.rowid WHERE chunks_fts MATCH ?1 "
    "ORDER BY rank ASC LIMIT ?2";

// The short-note home of retrieval_quality, indexed as the program does at start-up.
std::vector<bench::quality::Query> write_quality_home(const core::HomeLayout& layout,
                                                      std::size_t docs, std::size_t queries) {
  auto asked =
      bench::quality::write_corpus(layout, bench::quality::Shape::short_notes, docs, queries);
  ui_prefs::UiPrefs prefs;
  prefs.energy_profile = ui_prefs::EnergyProfile::Performance;
  (void)ui_prefs::persist_ui_prefs(prefs, layout);
  auto router = storage::new_db_router(layout);
  auto services = storage::default_indexer_services();
  services.strip_page_snapshots = [](std::string_view text) {
    return importers::strip_page_snapshots(text).text;
  };
  auto r = storage::reindex_memory_files(layout, *router, kAgent, std::nullopt, false, services);
  if (!r) die(r.error().message());
  return asked;
}

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

std::string load_average() {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) != 3) return "?";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

int small_home(std::size_t docs, std::size_t queries, std::size_t runs) {
  const auto dir = bench::make_temp_dir();
  {
    const core::HomeLayout layout(dir);
    const auto asked = write_quality_home(layout, docs, queries);
    auto router = storage::new_db_router(layout);
    const auto services = retrieval::default_retrieval_services(
        skills_engine::make_retrieval_skills_service(), learning::make_learning_service());
    // The raw query reads both stores the pipeline searches, each through a reader of its own.
    auto agent_db = router->get_agent_store(kAgent);
    if (!agent_db) die(agent_db.error().message());
    std::vector<storage::Connection> raw_dbs;
    for (const auto& path : {(*agent_db)->store->path(), layout.shared_db_path()}) {
      auto db = storage::Connection::open(path, storage::OpenMode::ReadOnly);
      if (!db) die(db.error().message());
      raw_dbs.push_back(std::move(*db));
    }
    std::vector<storage::Statement> raw_stmts;
    for (auto& db : raw_dbs) {
      auto stmt = db.prepare(kRawFts);
      if (!stmt) die(stmt.error().message());
      raw_stmts.push_back(std::move(*stmt));
    }
    const auto retrieve = [&](const std::string& query) {
      retrieval::CtxRetrieveRequest req;
      req.query = query;
      req.agent_id = kAgent;
      req.agent_scope.kind = retrieval::AgentScope::Kind::current;
      auto r = retrieval::retrieve_context(*router, models::ModelConfig{}, req, services);
      if (!r) die(r.error().message());
    };
    const auto raw = [&](const std::string& expression) {
      for (auto& stmt : raw_stmts) {
        (void)stmt.reset();
        (void)stmt.bind(1, expression);
        (void)stmt.bind(2, kRowsPerList);
        for (;;) {
          auto more = stmt.step();
          if (!more) die(more.error().message());
          if (!*more) break;
          (void)stmt.column_text(4);
        }
      }
    };
    std::vector<std::string> expressions;
    for (const auto& q : asked) {
      const auto e = storage::build_fts_or_query(q.text);
      expressions.push_back(e ? e->text() : std::string("\"\""));
    }
    // One untimed pass opens the stores and their kept statements, as a server's first
    // calls do.
    for (std::size_t i = 0; i < asked.size(); ++i) {
      retrieve(asked[i].text);
      raw(expressions[i]);
    }
    std::printf("%zu documents, %zu queries, retrieve_context against the raw query:\n  %s\n", docs,
                asked.size(), kRawFts);
    std::vector<double> p50_ratios;
    std::vector<double> median_ratios;
    for (std::size_t run = 0; run < runs; ++run) {
      std::vector<double> retrieve_us;
      std::vector<double> raw_us;
      std::vector<double> ratios;
      for (std::size_t i = 0; i < asked.size(); ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        retrieve(asked[i].text);
        const auto t1 = std::chrono::steady_clock::now();
        raw(expressions[i]);
        const auto t2 = std::chrono::steady_clock::now();
        retrieve_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        raw_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
        ratios.push_back(retrieve_us.back() / std::max(raw_us.back(), 0.001));
      }
      const double p50 = quantile(retrieve_us, 0.5);
      const double raw_p50 = quantile(raw_us, 0.5);
      p50_ratios.push_back(p50 / raw_p50);
      median_ratios.push_back(quantile(ratios, 0.5));
      std::printf(
          "  run %zu (load %s): p50 %.1f us vs %.1f us (%.2fx), p95 %.1f us vs %.1f us, "
          "per-query ratio median %.2fx\n",
          run + 1, load_average().c_str(), p50, raw_p50, p50_ratios.back(),
          quantile(retrieve_us, 0.95), quantile(raw_us, 0.95), median_ratios.back());
      std::fflush(stdout);
    }
    const auto summary = [](const std::vector<double>& v) {
      char text[96];
      std::snprintf(text, sizeof text, "%.2fx (%.2f-%.2f)", quantile(v, 0.5),
                    *std::ranges::min_element(v), *std::ranges::max_element(v));
      return std::string(text);
    };
    if (runs > 0) {
      std::printf("  %zu runs: ratio of p50s %s, per-query ratio median %s\n", runs,
                  summary(p50_ratios).c_str(), summary(median_ratios).c_str());
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

std::string text_option(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=') {
      return std::string(arg.substr(name.size() + 1));
    }
  }
  return {};
}

bool has_flag(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == name ||
        (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=')) {
      return true;
    }
  }
  return false;
}

std::size_t option(int argc, char** argv, std::string_view name, std::size_t fallback) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=') {
      return std::strtoull(argv[i] + name.size() + 1, nullptr, 10);
    }
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto vec = storage::register_sqlite_vec(); !vec) die(vec.error().message());
  if (const auto home = text_option(argc, argv, "--prepare"); !home.empty()) {
    std::filesystem::create_directories(home);
    const auto asked =
        write_quality_home(core::HomeLayout(home), option(argc, argv, "--small-home", 1000),
                           option(argc, argv, "--queries", 300));
    std::printf("[");
    for (std::size_t i = 0; i < asked.size(); ++i) {
      std::printf("%s%s", i ? "," : "", json_string(asked[i].text).c_str());
    }
    std::printf("]\n");
    return 0;
  }
  if (has_flag(argc, argv, "--small-home")) {
    return small_home(option(argc, argv, "--small-home", 1000),
                      option(argc, argv, "--queries", 300), option(argc, argv, "--runs", 3));
  }
  const auto chunks = option(argc, argv, "--chunks", 1000);
  const auto calls = option(argc, argv, "--calls", 200);
  const auto dir = bench::make_temp_dir();
  {
    auto router = storage::new_db_router(core::HomeLayout(dir));
    bench::write_retrieval_home(*router, chunks);
    const auto services = retrieval::default_retrieval_services(
        skills_engine::make_retrieval_skills_service(), learning::make_learning_service());
    const auto first = one_call(*router, services);
    const auto hits = measured_calls(*router, services, calls);
    std::printf("%zu chunks: %zu measured calls, %zu hits each (first call %zu)\n", chunks, calls,
                calls == 0 ? 0 : hits / calls, first);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
