// Whole lines read from a cursor in bounded windows, on real files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/line_window.hpp"
#include "temp_dir.hpp"

namespace zorv::platform {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// The kept lines of a window, joined as they stand in the file.
std::string kept(const LineWindow& w) {
  std::string out;
  for (const auto& [begin, end] : w.runs) out += w.data.substr(begin, end - begin);
  return out;
}

TEST(LineWindow, KeepsWholeLinesWithinTheWindowAndTheCap) {
  const std::string x20(20, 'x');
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t offset;
    std::size_t window;
    FirstLine first;
    std::string kept;
    std::uint64_t next;
    std::uint64_t long_lines;
  };
  const std::vector<Case> cases = {
      {"unfinished short line waits", "a\nbb\ncc", 0, 100, FirstLine::keep, "a\nbb\n", 5, 0},
      {"long line between others", "a\n" + x20 + "\nb\n", 0, 100, FirstLine::keep, "a\nb\n", 25, 1},
      {"unfinished long line is passed", "a\n" + x20, 0, 100, FirstLine::keep, "a\n", 22, 1},
      {"window bounds the read", "1234567\n1234567\n1234567\n", 0, 20, FirstLine::keep,
       "1234567\n1234567\n", 16, 0},
      {"line longer than the window", "0123456789abc\nz\n", 0, 8, FirstLine::keep, "", 8, 1},
      {"tail window drops its first line", "abcdef\ngh\n", 3, 100, FirstLine::drop, "gh\n", 10, 0},
      {"dropped line fills the window", "abcdefgh\n", 1, 4, FirstLine::drop, "", 5, 0},
      {"resumed inside a line", "abcdef\ngh\n", 3, 100, FirstLine::drop_if_inside, "gh\n", 10, 0},
      {"resumed at a line start", "abcdef\ngh\n", 7, 100, FirstLine::drop_if_inside, "gh\n", 10, 0},
      {"at the end", "abc\n", 4, 100, FirstLine::keep, "", 4, 0},
  };
  zorv::testing::TempDir dir;
  const auto file = dir.path() / "t.jsonl";
  for (const auto& c : cases) {
    write(file, c.text);
    auto w = read_line_window(file, c.offset, c.window, 10, c.first);
    ASSERT_TRUE(w) << c.name << ": " << w.error().message();
    EXPECT_EQ(kept(*w), c.kept) << c.name;
    EXPECT_EQ(w->next, c.next) << c.name;
    EXPECT_EQ(w->long_lines_passed, c.long_lines) << c.name;
    EXPECT_LE(w->data.size(), c.window) << c.name;
    EXPECT_EQ(w->size, c.text.size()) << c.name;
  }
}

TEST(LineWindow, AnEndlessLineIsPassedOverAcrossReads) {
  zorv::testing::TempDir dir;
  const auto file = dir.path() / "t.jsonl";
  std::string text = "first\n" + std::string(50, 'y');
  write(file, text);
  auto w = read_line_window(file, 0, 16, 10, FirstLine::keep);
  ASSERT_TRUE(w);
  EXPECT_EQ(kept(*w), "first\n");
  EXPECT_EQ(w->next, 16u);
  // The agent finishes the line and writes another: the rest of the long one is skipped.
  text += "\nlast\n";
  write(file, text);
  std::uint64_t at = w->next;
  std::string seen;
  for (int i = 0; i < 10 && at < text.size(); ++i) {
    w = read_line_window(file, at, 16, 10, FirstLine::drop_if_inside);
    ASSERT_TRUE(w);
    ASSERT_GT(w->next, at);
    seen += kept(*w);
    at = w->next;
  }
  EXPECT_EQ(seen, "last\n");
  EXPECT_EQ(at, text.size());
}

TEST(LineWindow, ReadsOnlyRegularFilesAndFollowsNoLink) {
  zorv::testing::TempDir dir;
  write(dir.path() / "real.jsonl", "a\n");
  fs::create_symlink(dir.path() / "real.jsonl", dir.path() / "link.jsonl");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.jsonl").c_str(), 0600), 0);
  fs::create_directory(dir.path() / "dir.jsonl");
  for (const char* name : {"link.jsonl", "fifo.jsonl", "dir.jsonl", "missing.jsonl"}) {
    EXPECT_FALSE(read_line_window(dir.path() / name, 0, 100, 10, FirstLine::keep)) << name;
  }
  EXPECT_TRUE(read_line_window(dir.path() / "real.jsonl", 0, 100, 10, FirstLine::keep));
}

}  // namespace
}  // namespace zorv::platform
