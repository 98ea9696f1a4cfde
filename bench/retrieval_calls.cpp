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
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench_corpus.hpp"
#include "bench_support.hpp"
#include "learning/learning_service.hpp"
#include "retrieval/retrieval.hpp"
#include "retrieval_home.hpp"
#include "skills_engine/retrieval_skills.hpp"
#include "storage/common_ops.hpp"
#include "storage/db_router.hpp"
#include "storage/sqlite.hpp"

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
