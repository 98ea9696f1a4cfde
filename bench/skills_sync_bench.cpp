// The skill catalog sync over 500 generated skills, next to a raw walk that reads and hashes
// the same files (the floor any sync must pay), and a rescan of the catalog when nothing
// changed (digests reused from the file stamps).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "skills_engine/skill_catalog.hpp"
#include "skills_engine/sync.hpp"
#include "storage/agent_db.hpp"
#include "storage/db_router.hpp"
#include "storage/indexing/markdown_chunker.hpp"
#include "util/files.hpp"
#include "util/sha256.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;

constexpr int kSkills = 500;

// The process id in the name keeps two runs at the same time in separate folders. The static
// cleanup value makes the atexit call part of a one-time initializer, so the handler is registered
// once however often this is called. It is registered after root is built, and exit work runs in
// reverse order, so root is still alive when the handler uses it.
const fs::path& bench_root() {
  static const fs::path root =
      fs::temp_directory_path() / ("zorv-skills-bench-" + std::to_string(::getpid()));
  static const int cleanup = std::atexit([] {
    std::error_code ec;
    fs::remove_all(root, ec);
  });
  (void)cleanup;
  return root;
}

// A home with kSkills skills of about 60 lines each, one with a reference file.
const core::HomeLayout& home() {
  static const core::HomeLayout layout = [] {
    core::HomeLayout h(bench_root() / "home");
    for (int i = 0; i < kSkills; ++i) {
      const std::string name = "skill-" + std::to_string(i);
      const fs::path dir = h.skills_dir() / name;
      fs::create_directories(dir / "refs");
      // Seven lines come before the steps (four of front matter, the heading, a blank line and the
      // section title), so each file has 57 lines.
      std::string text = "---\nname: " + name + "\ndescription: Generated skill " +
                         std::to_string(i) + "\n---\n# " + name + "\n\n## Procedure\n";
      for (int line = 0; line < 50; ++line) {
        // Neighbouring skills get different steps: skill-3 opens with (3 * 7 + 0) % 311 = 21,
        // skill-4 with 28. The pattern comes round after 311 skills, so skill-311 has the steps of
        // skill-0 under another name and heading.
        text += std::to_string(line + 1) + ". step " + std::to_string((i * 7 + line) % 311) +
                " of the deploy pipeline\n";
      }
      // The stream is a temporary, so it is flushed and closed at the end of the statement, before
      // a benchmark reads the file.
      std::ofstream(dir / "SKILL.md", std::ios::binary) << text;
      std::ofstream(dir / "refs" / "notes.md", std::ios::binary) << "notes for " << name << "\n";
    }
    return h;
  }();
  return layout;
}

void BM_SkillCatalogSync(benchmark::State& state) {
  // Fetched ahead of the timed loop, so writing the skills to disk is not counted as sync time.
  const core::HomeLayout& h = home();
  storage::DbRouter router{h};
  std::uint64_t chunks = 0;
  for (auto _ : state) {
    auto report = skills_engine::sync_skill_catalog(h, router, "codex");
    if (!report || report->skills_synced != kSkills) state.SkipWithError("sync failed");
    // SkipWithError does not leave the loop, so the report is checked again before it is read.
    if (report) chunks = report->chunks_indexed;
  }
  state.counters["skills"] = kSkills;
  state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_SkillCatalogSync)->Unit(benchmark::kMillisecond)->Iterations(5);

// The part of every sync pass that no sync can skip while each pass replaces all chunks: the
// same chunks, made once up front, deleted and rewritten in both databases side by side.
void BM_ChunkRewriteFloor(benchmark::State& state) {
  const core::HomeLayout& h = home();
  storage::DbRouter router{h};
  auto agent = router.get_agent_store("codex");
  auto shared = router.get_shared_store();
  if (!agent || !shared) {
    state.SkipWithError("stores failed to open");
    return;
  }
  // Reading and chunking happen here, outside the timed loop, so that the loop measures the
  // database work alone.
  std::vector<storage::DocumentChunks> documents;
  for (int i = 0; i < kSkills; ++i) {
    const fs::path path = h.skills_dir() / ("skill-" + std::to_string(i)) / "SKILL.md";
    auto text = util::read_file(path);
    if (!text) {
      state.SkipWithError("read failed");
      return;
    }
    documents.push_back({path.string(), storage::chunk_markdown(path.string(), *text, "codex",
                                                                "global", "skill", "global")});
  }
  for (auto _ : state) {
    // Both jobs are sent before either is waited for, so the two databases can write at the same
    // time. Waiting on the first before sending the second would time them one after the other.
    auto a = storage::send_skill_sync(*(*agent)->store, {{}, documents, {}, {}});
    auto s = storage::send_skill_sync(*(*shared)->store, {{}, documents, {}, {}});
    if (!a.get() || !s.get()) state.SkipWithError("rewrite failed");
  }
}
BENCHMARK(BM_ChunkRewriteFloor)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RawWalkAndSha256(benchmark::State& state) {
  const core::HomeLayout& h = home();
  for (auto _ : state) {
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(h.skills_dir())) {
      // The iterator also yields the skill folders and their refs folders, which have no content
      // to hash.
      if (!e.is_regular_file()) continue;
      auto text = util::read_file(e.path());
      if (text) benchmark::DoNotOptimize(util::sha256_hex(*text));
      ++files;
    }
    benchmark::DoNotOptimize(files);
  }
}
BENCHMARK(BM_RawWalkAndSha256)->Unit(benchmark::kMillisecond);

void BM_CatalogLoad(benchmark::State& state) {
  for (auto _ : state) {
    auto catalog = skills_engine::load_skill_catalog(home().skills_dir());
    if (!catalog) state.SkipWithError("load failed");
  }
}
BENCHMARK(BM_CatalogLoad)->Unit(benchmark::kMillisecond);

void BM_CatalogRescanUnchanged(benchmark::State& state) {
  // Loaded once before timing, so that each pass starts from a catalog that already knows the
  // folder. Nothing writes there between passes, which is why a reload that reports a change
  // counts as an error.
  auto catalog = skills_engine::load_skill_catalog(home().skills_dir());
  if (!catalog) {
    state.SkipWithError("load failed");
    return;
  }
  for (auto _ : state) {
    auto changed = (*catalog)->reload();
    if (!changed || *changed) state.SkipWithError("an unchanged folder rescanned as changed");
  }
}
BENCHMARK(BM_CatalogRescanUnchanged)->Unit(benchmark::kMillisecond);

}  // namespace
