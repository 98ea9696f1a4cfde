// The chat sync's throughput in messages/s over generated transcripts, against a raw pass over
// the same files in the same run: read each file, parse every line as JSON and upsert one plain
// chunk per user/assistant pair. Target: the sync within 2x of the raw pass.
// Usage: chat_sync_bench [files] [turns per file]   (default 200 x 50)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "core/home_layout.hpp"
#include "importers/chat_sync.hpp"
#include "storage/common_ops.hpp"
#include "storage/db_router.hpp"
#include "util/time.hpp"

namespace fs = std::filesystem;
using namespace zorv;

namespace {

// Words are drawn uniformly, with a space before each one but the first, so zero words give an
// empty string. The generator comes in by reference, so each call continues its sequence and the
// texts differ.
std::string sentence(std::mt19937& rng, int words) {
  static const char* vocab[] = {"build", "test",   "the",    "module", "fails", "because",
                                "cache", "stale",  "run",    "again",  "with",  "flag",
                                "fixed", "import", "linker", "error",  "in",    "path",
                                "use",   "retry",  "server", "config", "token", "rename"};
  // Both bounds of this distribution are inclusive, hence the minus one to keep the index inside
  // the table.
  std::uniform_int_distribution<std::size_t> pick(0, std::size(vocab) - 1);
  std::string out;
  for (int i = 0; i < words; ++i) {
    if (i) out += ' ';
    out += vocab[pick(rng)];
  }
  return out;
}

// The generated transcripts and the directory that holds them. `messages` counts both sides of a
// turn, so it is twice the number of pairs.
struct Corpus {
  fs::path profile;
  std::vector<fs::path> files;
  std::uint64_t messages = 0;
};

// The seed is fixed, so the same two arguments give the same transcripts on every run and timings
// can be compared between runs.
Corpus generate(std::size_t files, std::size_t turns) {
  Corpus c;
  c.profile = bench::make_temp_dir();
  std::mt19937 rng(7);
  for (std::size_t f = 0; f < files; ++f) {
    // Files are spread over ten project directories by index: file 23 becomes p3/s23.jsonl.
    const auto path = c.profile / ".claude" / "projects" / ("p" + std::to_string(f % 10)) /
                      ("s" + std::to_string(f) + ".jsonl");
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    for (std::size_t t = 0; t < turns; ++t) {
      // The user's content is a plain string while the assistant's is an array with one text
      // block, so a reader has to handle both shapes, as raw_pass does.
      nlohmann::json user{{"type", "user"},
                          {"message", {{"role", "user"}, {"content", sentence(rng, 25)}}},
                          {"timestamp", "2024-05-01T10:00:00Z"}};
      nlohmann::json assistant{
          {"type", "assistant"},
          {"message",
           {{"role", "assistant"},
            {"content", nlohmann::json::array({{{"type", "text"}, {"text", sentence(rng, 60)}}})}}},
          {"timestamp", "2024-05-01T10:00:05Z"}};
      // dump() without an indent keeps an object on one line and escapes newlines inside strings,
      // which is what lets raw_pass parse line by line.
      out << user.dump() << '\n' << assistant.dump() << '\n';
      c.messages += 2;
    }
    c.files.push_back(path);
  }
  return c;
}

// Takes a copy, so the caller's order survives the sort. It needs at least one value; five rounds
// give index 2, the true middle, and an even count would give the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Read, parse every line, one plain chunk per pair, one batch per file.
double raw_pass(const Corpus& c, const fs::path& home_dir) {
  core::HomeLayout home(home_dir);
  storage::DbRouter router(home);
  auto shared = router.get_shared_store();
  if (!shared) bench::die(shared.error().message());
  // The clock starts once the store is open, so the result covers only reading, parsing and
  // upserting.
  const auto t0 = std::chrono::steady_clock::now();
  std::uint64_t n = 0;
  for (const auto& path : c.files) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    // Lives across lines: it holds the user's text until the assistant line that follows completes
    // the pair.
    std::string user;
    std::vector<storage::MemoryChunk> chunks;
    while (std::getline(in, line)) {
      auto v = nlohmann::json::parse(line);
      const auto& content = v["message"]["content"];
      std::string text =
          content.is_string() ? content.get<std::string>() : content[0]["text"].get<std::string>();
      if (v["type"] == "user") {
        user = std::move(text);
        continue;
      }
      storage::MemoryChunk chunk;
      // The counter runs on across files, so no id repeats within a pass: with 50 turns per file,
      // the second file starts at raw:50.
      chunk.id = "raw:" + std::to_string(n++);
      chunk.doc_path = "chat://raw/" + path.stem().string();
      chunk.doc_hash = "h";
      chunk.kind = "memory";
      chunk.content = user + "\n" + text;
      chunk.agent_id = "raw";
      chunk.project_id = "global";
      chunk.visibility = "shared";
      chunks.push_back(std::move(chunk));
    }
    // One upsert per file, inside the timed span, so the cost of writing is part of the baseline.
    if (auto w = storage::upsert_chunks(*(*shared)->store, std::move(chunks), util::now_rfc3339());
        !w) {
      bench::die(w.error().message());
    }
  }
  return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  const std::size_t turns = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 50;
  const Corpus corpus = generate(files, turns);
  ::setenv("HOME", corpus.profile.c_str(), 1);
  ::unsetenv("ZORV_HOME");

  // Raw pass and sync alternate on fresh homes, and the medians are compared, so that a burst
  // of load on a shared machine does not decide the ratio.
  constexpr int kRounds = 5;
  // The vectors gain one entry per round, while the two turn counts keep only the last round's
  // value.
  std::vector<double> raws, syncs, unchangeds;
  std::uint64_t turns_ingested = 0, turns_again = 0;
  for (int round = 0; round < kRounds; ++round) {
    // A new directory each round means the upserts meet an empty store. It lies under the profile,
    // so the final clean-up takes it too.
    raws.push_back(raw_pass(corpus, corpus.profile / ("raw-home-" + std::to_string(round))));

    std::error_code ec;
    // Drops the home left by the previous round, so the first sync below has every turn to ingest.
    // The transcripts sit in a sibling directory and stay.
    fs::remove_all(corpus.profile / ".zorv", ec);
    core::HomeLayout home(corpus.profile / ".zorv");
    storage::DbRouter router(home);
    // Asks for the shared store before the clock starts, as raw_pass does, so neither side is
    // charged for opening it.
    if (auto shared = router.get_shared_store(); !shared) bench::die(shared.error().message());
    const auto t0 = std::chrono::steady_clock::now();
    // No transcript path is passed here; the profile directory was made HOME before the loop.
    auto report = importers::sync_agent_chats(home, router, std::nullopt);
    syncs.push_back(seconds_since(t0));
    if (!report) bench::die(report.error().message());
    turns_ingested = report->turns_ingested;
    // The second sync reuses the same home and router with the files untouched, so it times the
    // case where there is nothing new.
    const auto t1 = std::chrono::steady_clock::now();
    auto again = importers::sync_agent_chats(home, router, std::nullopt);
    unchangeds.push_back(seconds_since(t1));
    turns_again = again ? again->turns_ingested : 0;
  }
  const double raw = median(raws);
  const double sync = median(syncs);
  const double unchanged = median(unchangeds);

  // A double, so the rates below divide without truncation. The defaults give 20000 messages and
  // 10000 turns.
  const double msgs = static_cast<double>(corpus.messages);
  std::printf("| pass | files | messages | turns | seconds | messages/s |\n");
  std::printf("|---|---|---|---|---|---|\n");
  std::printf("| raw (read, parse, upsert) | %zu | %.0f | %.0f | %.3f | %.0f |\n", files, msgs,
              msgs / 2, raw, msgs / raw);
  std::printf("| chat sync | %zu | %.0f | %llu | %.3f | %.0f |\n", files, msgs,
              static_cast<unsigned long long>(turns_ingested), sync, msgs / sync);
  std::printf("| chat sync, nothing new | %zu | 0 | %llu | %.3f | - |\n", files,
              static_cast<unsigned long long>(turns_again), unchanged);
  // Below 1 the sync was faster than the raw pass. The ratio is only printed and does not change
  // the exit code.
  std::printf("\nsync / raw: %.2fx (target: within 2x); medians of %d rounds\n", sync / raw,
              kRounds);
  // The transcripts, the raw homes and the sync's home all lie under the profile, and each round's
  // router is already destroyed by now.
  std::error_code ec;
  fs::remove_all(corpus.profile, ec);
  return 0;
}
