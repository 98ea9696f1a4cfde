#pragma once

// Checks retrieved snippets against the files they were cut from. One retrieval asks about many
// candidates, and most of them often come from one memory file that grows with every commit:
// each file is read at most once per verifier, in blocks of bounded size, for every snippet
// asked of it, so what is held depends neither on the file's size nor on the candidates' count.
// A scanned chunk's file is looked for under its own repository's root, from the catalog, and
// compared as the scan redacted it. What a file was found to hold is kept for later retrievals
// while the file stays as it was read (see the verdict cache in the source).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv::retrieval {

struct SnippetLocation {
  bool verified = false;
  std::optional<std::uint64_t> line_number;
};

// Where a snippet's file is looked for, and how its text is compared.
struct SnippetSource {
  std::string doc_path;
  // The root of the project a scanned chunk was cut from: looked in after the home, whatever
  // the request's root.
  std::optional<std::filesystem::path> own_root;
  // The chunk holds the file's text as the project scan redacted it: the file is compared in
  // that form.
  bool scan_redacted = false;
};

class SnippetVerifier {
 public:
  // The wall clock a read is dated by: a file changed too shortly before its read began may
  // still be in the middle of a write, and what it was found to hold is not kept.
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  SnippetVerifier(std::filesystem::path home, std::optional<std::filesystem::path> project_root,
                  WallClock now = {});

  // Registers a snippet; returns the handle `locate` takes. Nothing is read yet.
  std::size_t add(SnippetSource source, std::string_view snippet);
  // Whether the snippet is in its file and the line it starts on. The first call for a file
  // reads it once and answers every snippet registered for it.
  SnippetLocation locate(std::size_t handle);
  // How many files this verifier read (not answered from what earlier reads kept).
  std::size_t files_read() const { return files_read_; }

 private:
  struct Entry {
    SnippetSource source;
    std::string key;    // what the file is found by: path, own root and form
    std::string probe;  // the snippet's start, white space folded
    bool done = false;
    SnippetLocation location;
  };
  void verify_file(std::size_t handle);
  // The file of `source` under the first root that holds it, and that root as it really is.
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> resolve(
      const SnippetSource& source);
  // `root` as it really is, read once per verifier: nothing when it cannot be resolved.
  const std::optional<std::filesystem::path>& real_root(const std::filesystem::path& root);

  std::filesystem::path home_;
  std::optional<std::filesystem::path> project_root_;
  WallClock now_;
  std::vector<Entry> entries_;
  std::size_t files_read_ = 0;
  std::vector<std::pair<std::filesystem::path, std::optional<std::filesystem::path>>> real_roots_;
};

// Folds every run of white space to one space while text is fed in pieces, and finds probes
// (already folded) in it, keeping only a window of the folded text: the longest probe less one
// byte carried over between pieces. A piece may end inside a character.
class FoldedFinder {
 public:
  // `probes` outlive the finder.
  explicit FoldedFinder(std::vector<std::string_view> probes);
  // False once the text is not UTF-8; `last` says no more text follows.
  bool feed(std::string_view bytes, bool last);
  bool all_found() const { return remaining_ == 0; }
  // The 1-based line of the first occurrence of probe `i`, when found.
  const std::optional<std::uint64_t>& line_of(std::size_t i) const { return lines_found_[i]; }

 private:
  bool fold(std::string_view bytes, bool last);
  void search();

  std::vector<std::string_view> probes_;
  std::vector<std::optional<std::uint64_t>> lines_found_;
  std::size_t remaining_ = 0;
  std::size_t keep_ = 0;
  std::string carry_;                // an unfinished character at the end of the last piece
  std::string window_;               // folded text not yet passed
  std::vector<std::uint64_t> line_;  // per byte of window_, the line its origin is on
  std::uint64_t line_no_ = 1;
  bool in_space_ = false;
};

}  // namespace zorv::retrieval
