// The memory indexer at scale: a generated home of markdown notes indexed from nothing, then
// indexed again with nothing changed (a restart), each in a process of its own, against the
// bulk-insert floor: the same chunk rows, made up front, written by the store's batch insert
// in one transaction. Every process reports its resident memory (/proc/self/status) before and
// after, and its peak; the databases' size on disk is the yardstick the memory is held to.
//
//   indexing_scale [notes] [sections]    default 100000 notes of one section each; a section
//                                        is one chunk, every tenth note also has a long one
//                                        cut into word windows
//   indexing_scale --generate <home> <notes> <sections>, then --index <home>: one pass alone,
//                                        for a profiler
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "core/ids.hpp"
#include "learning/indexer_services.hpp"
#include "storage/common_ops.hpp"
#include "storage/db_router.hpp"
#include "storage/indexing/indexer.hpp"
#include "storage/indexing/markdown_chunker.hpp"
#include "storage/sqlite.hpp"
#include "ui_prefs/persistence.hpp"
#include "util/files.hpp"
#include "util/time.hpp"

namespace {

using namespace zorv;
using bench::die;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kAgent = "vovoreroder";

constexpr const char* kGlue[] = {"the",    "we",   "use",   "when", "and", "for", "with", "after",
                                 "before", "keep", "check", "run",  "on",  "in",  "of",   "to"};

std::string note_text(std::mt19937& rng, std::size_t i, std::size_t sections) {
  // 5000 made-up words with a Zipf choice: posting lists short and long, as in real notes.
  static const std::discrete_distribution<std::size_t> zipf = [] {
    std::vector<double> w(5000);
    for (std::size_t k = 0; k < w.size(); ++k) w[k] = 1.0 / static_cast<double>(k + 1);
    return std::discrete_distribution<std::size_t>(w.begin(), w.end());
  }();
  auto word = zipf;
  std::uniform_int_distribution<std::size_t> glue(0, std::size(kGlue) - 1);
  std::uniform_int_distribution<int> lines(3, 6);
  auto sentence = [&](std::string& out, int words) {
    for (int w = 0; w < words; ++w) {
      if (w % 3 == 1) {
        out += kGlue[glue(rng)];
      } else {
        out += 'w';
        out += std::to_string(word(rng));
      }
      out += w + 1 == words ? ".\n" : " ";
    }
  };
  std::string text;
  for (std::size_t s = 0; s < sections; ++s) {
    text += (s == 0 ? "# Note " : "## Part ") + std::to_string(i) + "." + std::to_string(s) + "\n";
    for (int l = lines(rng); l > 0; --l) {
      text += "- ";
      sentence(text, 12);
    }
    text += '\n';
  }
  if (i % 10 == 0) {
    text += "## Details\n";
    sentence(text, 400);
  }
  return text;
}

fs::path note_path(const core::HomeLayout& home, std::size_t i) {
  return home.domains_dir() / ("notes" + std::to_string(i / 1000)) /
         ("note" + std::to_string(i) + ".md");
}

void generate(const core::HomeLayout& home, std::size_t notes, std::size_t sections) {
  std::mt19937 rng(43);
  for (std::size_t i = 0; i < notes; ++i) {
    if (i % 1000 == 0) fs::create_directories(note_path(home, i).parent_path());
    std::ofstream(note_path(home, i), std::ios::binary) << note_text(rng, i, sections);
  }
  ui_prefs::UiPrefs prefs;
  prefs.energy_profile = ui_prefs::EnergyProfile::Performance;
  (void)ui_prefs::persist_ui_prefs(prefs, home);
}

struct Memory {
  long rss_kb = 0;
  long peak_kb = 0;
  long anon_kb = 0;  // the heap's share of the resident memory; the rest is mapped files
};

Memory memory_now() {
  Memory m;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) m.rss_kb = std::stol(line.substr(6));
    if (line.starts_with("VmHWM:")) m.peak_kb = std::stol(line.substr(6));
    if (line.starts_with("RssAnon:")) m.anon_kb = std::stol(line.substr(8));
  }
  return m;
}

// The databases and their write-ahead logs.
std::uintmax_t database_bytes(const fs::path& root) {
  std::uintmax_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && (name.ends_with(".db") || name.ends_with(".db-wal"))) {
      total += e.file_size();
    }
  }
  return total;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// One result line of a child, with the same keys for the indexer and the floor.
void print_result(double seconds, const Memory& before, const Memory& after, const fs::path& root,
                  std::uintmax_t reindexed, std::uintmax_t unchanged, std::uintmax_t chunks) {
  std::printf(
      "{\"seconds\":%.3f,\"rss_before_kb\":%ld,\"rss_after_kb\":%ld,\"peak_kb\":%ld,"
      "\"db_bytes\":%ju,\"docs_reindexed\":%ju,\"docs_unchanged\":%ju,\"chunks_written\":%ju,"
      "\"heap_after_kb\":%ld}\n",
      seconds, before.rss_kb, after.rss_kb, after.peak_kb, database_bytes(root), reindexed,
      unchanged, chunks, after.anon_kb);
}

// Child: the indexer as start-up runs it.
int run_index(const fs::path& root) {
  const core::HomeLayout home(root);
  auto router = storage::new_db_router(home);
  if (!router->get_agent_store(kAgent)) die("agent store");
  const Memory before = memory_now();
  const auto t0 = Clock::now();
  auto r = storage::reindex_memory_files(home, *router, kAgent, std::nullopt, false,
                                         learning::memory_indexer_services());
  const double took = seconds_since(t0);
  if (!r) die(r.error().message());
  const Memory after = memory_now();
  router.reset();
  print_result(took, before, after, root, r->docs_reindexed, r->docs_unchanged, r->chunks_written);
  return 0;
}

// Child: the same rows made first (untimed), then written in one job into a fresh home.
int run_floor(const fs::path& notes_root, const fs::path& root, std::size_t notes) {
  const core::HomeLayout notes_home(notes_root);
  const storage::IndexerServices services = learning::memory_indexer_services();
  const std::string project = core::project_key(std::nullopt);
  std::vector<storage::DocumentChunks> docs;
  docs.reserve(notes);
  for (std::size_t i = 0; i < notes; ++i) {
    const fs::path path = fs::canonical(note_path(notes_home, i));
    auto text = util::read_file(path);
    if (!text) die("read " + path.string());
    const std::string cleaned = services.strip_page_snapshots(*text);
    docs.push_back({path.string(), storage::chunk_markdown(path.string(), cleaned, kAgent, project,
                                                           "doc", "global")});
  }
  const core::HomeLayout home(root);
  auto router = storage::new_db_router(home);
  auto agent = router->get_agent_store(kAgent);
  if (!agent) die("agent store");
  const Memory before = memory_now();
  const auto t0 = Clock::now();
  auto written =
      storage::replace_document_chunks(*(*agent)->store, std::move(docs), util::now_rfc3339());
  const double took = seconds_since(t0);
  if (!written) die(written.error().message());
  const Memory after = memory_now();
  router.reset();
  print_result(took, before, after, root, notes, 0, *written);
  return 0;
}

struct Row {
  double seconds = 0;
  long rss_before_kb = 0;
  long rss_after_kb = 0;
  long peak_kb = 0;
  double db_mb = 0;
  std::uintmax_t chunks = 0;
  std::uintmax_t unchanged = 0;
  long heap_after_kb = 0;
};

Row run_child(const std::string& args) {
  static const fs::path self = fs::read_symlink("/proc/self/exe");
  const std::string command = self.string() + " " + args;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) die("popen");
  char line[1024] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  if (::pclose(pipe) != 0 || !read) die("child failed: " + args);
  Row row;
  std::uintmax_t db_bytes = 0;
  std::uintmax_t reindexed = 0;
  if (std::sscanf(line,
                  "{\"seconds\":%lf,\"rss_before_kb\":%ld,\"rss_after_kb\":%ld,\"peak_kb\":%ld,"
                  "\"db_bytes\":%ju,\"docs_reindexed\":%ju,\"docs_unchanged\":%ju,"
                  "\"chunks_written\":%ju,\"heap_after_kb\":%ld}",
                  &row.seconds, &row.rss_before_kb, &row.rss_after_kb, &row.peak_kb, &db_bytes,
                  &reindexed, &row.unchanged, &row.chunks, &row.heap_after_kb) != 9) {
    die(std::string("child output: ") + line);
  }
  row.db_mb = static_cast<double>(db_bytes) / (1024.0 * 1024.0);
  return row;
}

void print_row(const char* name, const Row& r) {
  // Memory the run added over its start, against the bound of 1.5 times the databases.
  const double added_mb = static_cast<double>(r.rss_after_kb - r.rss_before_kb) / 1024.0;
  std::printf(
      "| %s | %.2f s | %ju | %ju | %.0f MB | %.0f MB | %.0f MB | %.0f MB | %.0f MB | %.2f |\n",
      name, r.seconds, r.chunks, r.unchanged, r.db_mb,
      static_cast<double>(r.rss_before_kb) / 1024.0, static_cast<double>(r.rss_after_kb) / 1024.0,
      static_cast<double>(r.heap_after_kb) / 1024.0, static_cast<double>(r.peak_kb) / 1024.0,
      r.db_mb > 0 ? added_mb / r.db_mb : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto vec = storage::register_sqlite_vec(); !vec) die(vec.error().message());
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--index") return run_index(args[1]);
  // A home left for a profiler: `--generate <home> <notes> <sections>`, then `--index <home>`.
  if (args.size() == 4 && args[0] == "--generate") {
    generate(core::HomeLayout(args[1]), std::stoul(args[2]), std::stoul(args[3]));
    return 0;
  }
  if (args.size() == 4 && args[0] == "--floor") {
    return run_floor(args[1], args[2], std::stoul(args[3]));
  }
  const std::size_t notes = !args.empty() ? std::stoul(args[0]) : 100000;
  const std::size_t sections = args.size() > 1 ? std::stoul(args[1]) : 1;

  const fs::path scratch = bench::make_temp_dir();
  const fs::path home = scratch / "home";
  const fs::path floor_home = scratch / "floor";
  fs::create_directories(floor_home);
  auto t0 = Clock::now();
  generate(core::HomeLayout(home), notes, sections);
  std::printf("generated %zu notes of %zu section(s) in %.1f s\n\n", notes, sections,
              seconds_since(t0));
  std::fflush(stdout);

  const Row floor = run_child("--floor " + home.string() + " " + floor_home.string() + " " +
                              std::to_string(notes));
  const Row fresh = run_child("--index " + home.string());
  const Row restart = run_child("--index " + home.string());

  std::printf(
      "| pass | time | chunks written | documents unchanged | databases | RSS before | RSS after "
      "| of it heap | peak RSS | added RSS / databases "
      "|\n|---|---|---|---|---|---|---|---|---|---|\n");
  print_row("bulk-insert floor (rows made up front)", floor);
  print_row("index from nothing", fresh);
  print_row("unchanged restart", restart);
  std::printf("\nindexing / floor: %.2fx\n", floor.seconds > 0 ? fresh.seconds / floor.seconds : 0);
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return 0;
}
