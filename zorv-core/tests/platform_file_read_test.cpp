/*
 * Exercises the bounded readers and the byte-range copier on real files, links, FIFOs, devices and
 * /proc entries rather than on mocks. Tests that need files of their own create them in a fresh
 * temporary folder, so they share no state and can run in any order. A result is tested for
 * success before its bytes are read, and a refusal is judged mainly by its kind, with the reason
 * text checked in a few places.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/file_status.hpp"
#include "platform/mapped_file.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using zorv::platform::BoundedReadOptions;
using zorv::platform::OverCap;
using zorv::platform::read_bounded_file;
using zorv::platform::read_regular_file;
using zorv::platform::ReadFailure;

namespace {

// The stream is a temporary that closes at the end of the statement, so the bytes are in the file
// before the caller reads it. An existing file is replaced, and a failed write is not reported
// here.
void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

// Files under /proc report a size of 0 and give far more: the cap must count bytes read.
TEST(BoundedRead, ProcFilesAreCappedByBytesRead) {
  const auto refused = read_regular_file("/proc/self/pagemap", 4096);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ReadFailure::TooLarge);
  EXPECT_EQ(refused.error().reason, "larger than 4096 bytes");

  // Same file and same cap as above: only the over-cap policy turns the refusal into a cut result.
  BoundedReadOptions options;
  options.max_bytes = 4096;
  options.over_cap = OverCap::Truncate;
  const auto cut = read_bounded_file("/proc/self/pagemap", options);
  ASSERT_TRUE(cut) << cut.error().reason;
  EXPECT_EQ(cut->bytes.size(), 4096u);
  EXPECT_TRUE(cut->truncated);
}

TEST(BoundedRead, CapOffsetAndTruncation) {
  zorv::testing::TempDir dir;
  const fs::path file = dir.path() / "notes.md";
  write(file, "0123456789");

  struct Case {
    std::uint64_t max, offset;
    OverCap over;
    bool ok;
    std::string bytes;
    bool truncated;
  };
  // The cap applies to what remains after the offset, not to the file size. With 10 bytes, offset
  // 6 leaves 4, which fits a cap of 4 and is not truncated; offset 3 leaves 7, so "3456" comes
  // back marked as cut. An offset past the end succeeds with no bytes, even under Refuse.
  const Case cases[] = {
      {10, 0, OverCap::Refuse, true, "0123456789", false},  // exactly the cap
      {9, 0, OverCap::Refuse, false, "", false},
      {4, 0, OverCap::Truncate, true, "0123", true},
      {4, 6, OverCap::Truncate, true, "6789", false},  // window from a watermark
      {4, 3, OverCap::Truncate, true, "3456", true},
      {4, 50, OverCap::Refuse, true, "", false},  // past the end
      {0, 0, OverCap::Truncate, true, "", true},
  };
  for (const Case& c : cases) {
    BoundedReadOptions options;
    options.max_bytes = c.max;
    options.offset = c.offset;
    options.over_cap = c.over;
    const auto read = read_bounded_file(file, options);
    SCOPED_TRACE("max " + std::to_string(c.max) + " offset " + std::to_string(c.offset));
    ASSERT_EQ(read.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(read.error().kind, ReadFailure::TooLarge);
      // A refused read holds no value, so the byte checks below must be skipped.
      continue;
    }
    EXPECT_EQ(read->bytes, c.bytes);
    EXPECT_EQ(read->truncated, c.truncated);
  }
}

TEST(BoundedRead, LinksFifosDevicesAndFoldersAreRefused) {
  zorv::testing::TempDir dir;
  const fs::path target = dir.path() / "target.txt";
  write(target, "secret");
  fs::create_symlink(target, dir.path() / "link.txt");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);

  struct Case {
    fs::path path;
    ReadFailure kind;
  };
  // The last row goes through a regular file as if it were a folder; it is expected to count as
  // not found, just like a missing name.
  const Case cases[] = {
      {dir.path() / "link.txt", ReadFailure::Link},
      // A FIFO with no writer would block an open without O_NONBLOCK; it is never opened.
      {dir.path() / "pipe", ReadFailure::NotRegular},
      {"/dev/zero", ReadFailure::NotRegular},
      {"/dev/null", ReadFailure::NotRegular},
      {dir.path(), ReadFailure::NotRegular},
      {dir.path() / "missing", ReadFailure::NotFound},
      {target / "below", ReadFailure::NotFound},
  };
  for (const Case& c : cases) {
    const auto read = read_regular_file(c.path, 1024);
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error().kind, c.kind) << c.path << ": " << read.error().reason;
  }
  // The loop has already asserted that this path fails, so error() can be read without a check.
  const auto pipe = read_regular_file(dir.path() / "pipe", 1024);
  EXPECT_EQ(pipe.error().reason, "not a regular file");
}

TEST(BoundedRead, FollowedLinkIsAskedWhereItLands) {
  zorv::testing::TempDir dir;
  const fs::path root = dir.path() / "repo";
  fs::create_directories(root);
  write(root / "inner.md", "inside");
  write(dir.path() / "outer.md", "outside");
  fs::create_symlink(root / "inner.md", root / "to_inner.md");
  fs::create_symlink(dir.path() / "outer.md", root / "to_outer.md");
  fs::create_symlink("/proc/self/environ", root / "to_environ");

  BoundedReadOptions options;
  options.max_bytes = 1024;
  options.follow_final_link = true;
  // The comparison is purely textual, so root must be spelled the way the resolved path is. For
  // root/inner.md it yields "inner.md"; for outer.md beside root it yields "../outer.md", whose
  // first part marks it as outside.
  options.inside = [&](const fs::path& real) {
    const auto rel = real.lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
  };
  const auto inner = read_bounded_file(root / "to_inner.md", options);
  ASSERT_TRUE(inner) << inner.error().reason;
  EXPECT_EQ(inner->bytes, "inside");
  for (const char* name : {"to_outer.md", "to_environ"}) {
    const auto outer = read_bounded_file(root / name, options);
    ASSERT_FALSE(outer) << name;
    EXPECT_EQ(outer.error().kind, ReadFailure::Outside) << name;
  }
}

// A copy of byte ranges holds each at its offset and nothing else: the bytes between are
// zeros, it ends with the last range (a tail no range names is never taken), and a range past
// the file's end or a file over the cap is refused.
TEST(FileRangeCopy, HoldsTheRangesAtTheirOffsetsOnly) {
  using zorv::platform::FileRange;
  zorv::testing::TempDir dir;
  const fs::path file = dir.path() / "data.bin";
  std::string text(1 << 16, '\0');
  // Letters only, so a zero byte in the copy can't have come from the file.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  write(file, text);
  // Pairs are offset and length: the last range ends at 40000 + 3 = 40003, the expected copy size,
  // while file_size() still reports all 65536 bytes.
  const FileRange ranges[] = {{10, 5}, {40000, 3}};
  const auto copy = zorv::platform::copy_file_ranges(file, 1 << 20, ranges);
  ASSERT_TRUE(copy) << copy.error().reason;
  EXPECT_EQ(copy->size(), 40003u);
  EXPECT_EQ(copy->file_size(), text.size());
  EXPECT_EQ(copy->bytes().substr(10, 5), text.substr(10, 5));
  EXPECT_EQ(copy->bytes().substr(40000, 3), text.substr(40000, 3));
  // The gap runs from 10 + 5 = 15 up to 40000, which is 39985 bytes.
  EXPECT_EQ(copy->bytes().substr(15, 39985), std::string(39985, '\0'));

  const auto whole = zorv::platform::copy_regular_file(file, 1 << 20);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->bytes(), text);

  // Starts at 65534 and asks for 3 bytes, ending one past 65536. The cap of 1 << 20 is far larger,
  // so only the range can cause the refusal.
  const FileRange past[] = {{text.size() - 2, 3}};
  const auto refused = zorv::platform::copy_file_ranges(file, 1 << 20, past);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ReadFailure::Io);
  EXPECT_NE(refused.error().reason.find("lie past its end"), std::string::npos);
  EXPECT_EQ(zorv::platform::copy_regular_file(file, 100).error().kind, ReadFailure::TooLarge);
}
