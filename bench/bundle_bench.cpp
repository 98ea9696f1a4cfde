// Bundle export and import of a generated home (3,000 markdown files) next to a raw libzip
// write and read of the same files (the floor any bundle must pay). Target: the bare export and
// import within 2x of the raw pair; the sealed ones are reported beside them.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bundle/export.hpp"
#include "bundle/import.hpp"
#include "bundle/zip_archive.hpp"
#include "util/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;

// The index modulo 3 picks a note's folder, so 3,000 notes give exactly 1,000 in each of the three
// folders. All three benchmarks work on this one set, which keeps their times comparable.
constexpr int kFiles = 3000;

// Only names the folder; it comes into being when home() makes the note folders under it. The
// process id in the name keeps runs going on at the same time apart.
const fs::path& bench_root() {
  static const fs::path root =
      fs::temp_directory_path() / ("zorv-bundle-bench-" + std::to_string(::getpid()));
  // Registered after `root` is constructed, so at exit the handler runs before `root` is destroyed
  // and can still use it. The error code keeps a failed removal from throwing during exit.
  static const int cleanup = std::atexit([] {
    std::error_code ec;
    fs::remove_all(root, ec);
  });
  (void)cleanup;
  return root;
}

struct GeneratedFile {
  std::string name;
  std::string text;
};

const std::vector<GeneratedFile>& files() {
  static const std::vector<GeneratedFile> all = [] {
    std::vector<GeneratedFile> out;
    for (int i = 0; i < kFiles; ++i) {
      std::string text = "# Note " + std::to_string(i) + "\n\n";
      for (int line = 0; line < 40; ++line) {
        // Varies the lines within and between notes yet comes out the same in every run: note 100
        // starts at 1300 % 997 = 303 and counts up from there.
        text += "- decision " + std::to_string((i * 13 + line) % 997) +
                ": keep the billing invoices in Postgres and cache reads\n";
      }
      // Note 4 has remainder 1 and becomes 02_DOMAINS/proj/note-4.md.
      const char* folder = i % 3 == 0 ? "01_MEMORY" : i % 3 == 1 ? "02_DOMAINS/proj" : "skills/s";
      out.push_back({std::string(folder) + "/note-" + std::to_string(i) + ".md", std::move(text)});
    }
    return out;
  }();
  return all;
}

const core::HomeLayout& home() {
  static const core::HomeLayout layout = [] {
    core::HomeLayout h(bench_root() / "home");
    for (const auto& f : files()) {
      fs::create_directories((h.root() / f.name).parent_path());
      // The temporary stream closes at the end of this statement, so each note is flushed before
      // anything reads it back.
      std::ofstream(h.root() / f.name, std::ios::binary) << f.text;
    }
    return h;
  }();
  return layout;
}

// The floor: read each file, add it to an in-memory archive, write the archive; then open it
// and read every entry back to disk.
void BM_RawZipWriteRead(benchmark::State& state) {
  // Called ahead of the timed loop, so that generating and writing the notes on first use is not
  // measured.
  const core::HomeLayout& h = home();
  const fs::path out = bench_root() / "raw.zip";
  const fs::path restore = bench_root() / "raw-restore";
  for (auto _ : state) {
    std::vector<std::pair<std::string, bundle::Bytes>> contents;
    for (const auto& f : files()) {
      auto text = util::read_file(h.root() / f.name);
      contents.emplace_back(f.name, bundle::Bytes(text->begin(), text->end()));
    }
    auto writer = bundle::ZipWriter::create();
    for (const auto& [name, data] : contents) (void)writer->add(name, data);
    auto archive = writer->finish();
    (void)util::write_file_atomic(
        out, std::string_view(reinterpret_cast<const char*>(archive->data()), archive->size()));
    auto raw = util::read_file(out);
    // Borrows the bytes of `raw`, which has to outlive every use of the view.
    const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(raw->data()),
                                             raw->size());
    auto reader = bundle::ZipReader::open(view);
    for (std::uint64_t i = 0; i < reader->size(); ++i) {
      const auto name = reader->entry(i)->name;
      auto data = reader->read(i, 1 << 24);
      fs::create_directories((restore / name).parent_path());
      (void)util::write_file_atomic(
          restore / name,
          std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    }
  }
}
// A fixed count replaces the library's own search for an iteration count.
BENCHMARK(BM_RawZipWriteRead)->Unit(benchmark::kMillisecond)->Iterations(3);

void export_import(benchmark::State& state, bool sealed) {
  const core::HomeLayout& h = home();
  const fs::path out = bench_root() / (sealed ? "sealed.zorv-bundle" : "bare.zorv-bundle");
  // Each mode has its own bundle and restore folder, so neither benchmark meets the other's
  // output. The folder is not emptied between iterations: the first fills it, later ones import
  // over what is there.
  const core::HomeLayout restore(bench_root() / (sealed ? "sealed-restore" : "bare-restore"));
  for (auto _ : state) {
    auto exported = bundle::export_portable_bundle(h, out, {.native_seal = sealed});
    // Marks the run as failed with this message, and the loop then starts no further iteration.
    if (!exported) state.SkipWithError(exported.error().message().c_str());
    auto imported = bundle::import_portable_bundle(restore, out, std::nullopt, std::nullopt);
    if (!imported) state.SkipWithError(imported.error().message().c_str());
  }
}

void BM_BundleBareExportImport(benchmark::State& state) {
  export_import(state, false);
}
BENCHMARK(BM_BundleBareExportImport)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BundleSealedExportImport(benchmark::State& state) {
  export_import(state, true);
}
BENCHMARK(BM_BundleSealedExportImport)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
