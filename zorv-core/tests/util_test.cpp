#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.hpp"
#include "util/files.hpp"
#include "util/lru_map.hpp"
#include "util/regex.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/unicode_space.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace zorv::util {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

using zorv::testing::TempDir;

// A text and the pieces a splitter should cut it into.
struct SplitCase {
  std::string_view text;
  std::vector<std::string_view> pieces;
};

TEST(Time, FormatsUtcWithFractionOnlyWhenNotZero) {
  const SysTime base = sys_days{year{2026} / 12 / 17} + hours{18} + minutes{5} + seconds{9};
  struct Case {
    SysTime t;
    const char* text;
  };
  const Case cases[] = {
      {base, "2026-12-17T18:05:09Z"},
      {base + milliseconds{500}, "2026-12-17T18:05:09.5Z"},
      {base + microseconds{120}, "2026-12-17T18:05:09.00012Z"},
      {base + nanoseconds{1}, "2026-12-17T18:05:09.000000001Z"},
      {SysTime{}, "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(c.t), c.text);
    const auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.t) << c.text;
  }
}

TEST(Time, ParsesOffsetsAndRejectsGarbage) {
  EXPECT_EQ(parse_rfc3339("2026-12-17T20:05:09+02:00"), parse_rfc3339("2026-12-17T18:05:09Z"));
  for (const char* bad : {"", "2026-12-17", "2026-13-01T00:00:00Z", "2026-12-17T18:05:09",
                          "2026-12-17T18:05:09Zjunk", "2026-12-17T18:05:09.Z"}) {
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
  }
}

TEST(Text, SplitLinesDropsOnlyTheCarriageReturnOfALineBreak) {
  const SplitCase cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\n", {"a", ""}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\nc\r", {"a\rb", "c\r"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_lines(c.text), c.pieces) << c.text;
  EXPECT_EQ(split_lines("a\r\r\nb\r", FinalCr::Drop), (std::vector<std::string_view>{"a\r", "b"}));
}

TEST(Text, TrimmingTakesOnlyTheGivenBytesFromBothEnds) {
  struct Case {
    std::string_view text;
    std::string_view chars;
    std::string_view trimmed;
  };
  for (const Case& c :
       {Case{" \t a b \r\n", " \t\r\n", "a b"}, Case{"\r\n", " \t\r\n", ""}, Case{"", " ", ""},
        Case{"\fkey\f", " \t\r", "\fkey\f"}, Case{"\t\rx\r", " \t\r", "x"}}) {
    EXPECT_EQ(trim_chars(c.text, c.chars), c.trimmed) << c.text;
  }
  EXPECT_EQ(trim_ascii_whitespace("\v\f x y \r\n"), "x y");
}

TEST(Text, WordsSplitAtUnicodeWhiteSpaceOnly) {
  const SplitCase cases[] = {
      {"", {}},
      {" \t\n", {}},
      {"  a  bc\t", {"a", "bc"}},
      {"a\xC2\xA0"
       "b\xE3\x80\x80"
       "c",
       {"a", "b", "c"}},  // no-break and ideographic spaces
      {"a\xC2"
       " b\xFF",
       {"a\xC2", "b\xFF"}},  // broken bytes stay in their word
      {"\xC3\xA9t\xC3\xA9 x", {"\xC3\xA9t\xC3\xA9", "x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_unicode_whitespace(c.text), c.pieces) << c.text;
}

TEST(Text, BlankMeansNothingButUnicodeWhiteSpace) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {" \t\r\n\v\f", true},
      {"\xC2\xA0\xE2\x80\x83\xE3\x80\x80", true},  // no-break, em and ideographic spaces
      {"\xC2\x85", true},                          // next line
      {" a ", false},
      {"\xE2\x80\x8B", false},  // zero-width space has no White_Space property
      {" \xA0 ", false},        // a stray byte is no space, whatever its value
      {"\xC2", false},
  };
  for (const auto& [text, blank] : cases) EXPECT_EQ(is_blank(text), blank) << text;
}

TEST(Text, FoldedContainsFindsWhatTheFoldedCopyContains) {
  struct Case {
    std::string_view text, needle;
  };
  const Case cases[] = {
      {"", ""},
      {"Note 12", ""},
      {"Note 12", "note"},
      {"Note 12", "NOTE"},
      {"Note 12", "e 1"},
      {"Note 12", "12 "},
      {"xNoTe", "note"},
      {"no", "note"},
      {"N\xC3\x89", "n\xC3\xA9"},
      {"{\"S\":\"superseded\"}", "\"SUPERSEDED\""},
      {"aab", "ab"},
      {"[Z]", "[z]"},
      {"@`{", "@`{"},
  };
  for (const auto& [text, needle] : cases) {
    EXPECT_EQ(ascii_lower_contains(text, needle), ascii_lower(text).contains(needle))
        << text << " / " << needle;
    EXPECT_EQ(ascii_upper_contains(text, needle), ascii_upper(text).contains(needle))
        << text << " / " << needle;
  }
}

TEST(Utf8, PrefixCountsCharactersAndNeverSplitsOne) {
  EXPECT_EQ(utf8_prefix("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(utf8_prefix("\xFF\xFE"
                        "ab",
                        2),
            "\xFF\xFE");  // each broken byte is one character
  EXPECT_EQ(utf8_prefix("ab", 5), "ab");
  // ASCII is measured in blocks of eight bytes; the first other byte at each offset around a
  // block's edge.
  const std::string run = "0123456789abcdefghij";
  for (std::size_t at = 0; at <= run.size(); ++at) {
    SCOPED_TRACE(at);
    const std::string text = run.substr(0, at) + "\xC3\xA9" + run.substr(at);
    EXPECT_EQ(ascii_prefix_length(text), at);
    EXPECT_EQ(utf8_prefix(text, at + 1), run.substr(0, at) + "\xC3\xA9");
    EXPECT_EQ(utf8_prefix(text, at), run.substr(0, at));
    EXPECT_TRUE(is_valid_utf8(text));
    EXPECT_FALSE(is_valid_utf8(run.substr(0, at) + "\xC3" + run.substr(at)));
  }
}

TEST(Regex, SearchTellsFoundFromNotFoundAndReportsCompileErrors) {
  auto re = Regex::compile(R"(\d+)", {.match_invalid_utf = true, .jit = true});
  ASSERT_TRUE(re.has_value());
  RegexMatchData data;
  const auto found = re->search("ab 123 c", 0, data);
  EXPECT_EQ(found.outcome, Regex::Outcome::Found);
  EXPECT_EQ(found.begin, 3U);
  EXPECT_EQ(found.end, 6U);
  EXPECT_EQ(re->search("ab 123 c", 6, data).outcome, Regex::Outcome::NotFound);
  EXPECT_EQ(re->search("\xFF 7", 0, data).outcome, Regex::Outcome::Found);

  const auto bad = Regex::compile("(unclosed", {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().offset, 9U);
  EXPECT_FALSE(bad.error().message.empty());
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path file = dir.path() / "network.json";
  ASSERT_TRUE(write_file_atomic(file, "{\"a\":1}\n"));
  ASSERT_TRUE(write_file_atomic(file, "{}\n"));
  EXPECT_EQ(read_file(file).value(), "{}\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

TEST(Files, SecretModeIsOwnerOnly) {
  TempDir dir;
  const fs::path file = dir.path() / "auth_token";
  ASSERT_TRUE(write_file_atomic(file, "zorv_x", kSecretFileMode));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Files, ConcurrentAppendsKeepLinesWhole) {
  TempDir dir;
  const fs::path file = dir.path() / "log.jsonl";
  const std::string line = std::string(3000, 'x') + "\n";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(append_file(file, line));
    });
  }
  for (auto& t : threads) t.join();
  const std::string all = read_file(file).value();
  EXPECT_EQ(all.size(), line.size() * 400);
  for (std::size_t pos = 0; pos < all.size(); pos += line.size()) {
    ASSERT_EQ(all.compare(pos, line.size(), line), 0) << "torn line at " << pos;
  }
}

bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

int open_null() {
  return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// A descriptor closed twice closes whatever the process got under that number in between, so
// every hand-over is checked with a new descriptor taking the number freed just before.
TEST(Files, TheDescriptorOwnerClosesWhatItHoldsOnceAndNothingElse) {
  const int first = open_null();
  ASSERT_GE(first, 0);
  UniqueFd taken;
  {
    UniqueFd owner(first);
    taken = std::move(owner);
    EXPECT_FALSE(owner);
    EXPECT_EQ(owner.get(), -1);
  }
  EXPECT_TRUE(is_open(first)) << "a moved-from owner closed the descriptor it handed over";
  auto& same = taken;
  taken = std::move(same);
  taken.reset(taken.get());
  EXPECT_TRUE(is_open(first)) << "taking its own descriptor again closed it";

  const int second = open_null();
  ASSERT_GE(second, 0);
  taken.reset(second);
  EXPECT_FALSE(is_open(first));
  const int reused = open_null();  // the lowest free number: the one `reset` freed
  ASSERT_EQ(reused, first);
  {
    UniqueFd other(open_null());
    other = std::move(taken);  // closes its own, holds `second`
  }
  EXPECT_FALSE(is_open(second));
  EXPECT_TRUE(is_open(reused)) << "the number closed by reset was closed again";

  UniqueFd handed(reused);
  const int released = handed.release();
  handed.reset();
  EXPECT_EQ(released, reused);
  EXPECT_TRUE(is_open(released)) << "a released descriptor was closed";
  ::close(released);
}

TEST(Files, ErrorsAreIoWithThePath) {
  TempDir dir;
  const auto missing = read_file(dir.path() / "missing.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::Io);
  EXPECT_NE(missing.error().message().find("missing.json"), std::string::npos);
  EXPECT_FALSE(write_file_atomic(dir.path() / "no" / "such" / "dir.json", "x"));
  EXPECT_TRUE(path_exists_no_follow(dir.path()));
  // A directory is not an empty file.
  const auto folder = read_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind(), CoreError::Kind::Io);
}

}  // namespace
}  // namespace zorv::util

namespace zorv::util {
namespace {

// What was asked for last stays; what was asked for least recently goes first; a key kept again
// holds its new value.
TEST(LruMap, ForgetsTheLeastRecentlyUsedFirst) {
  LruMap<int> map(2);
  map.put("a", 1);
  map.put("b", 2);
  ASSERT_NE(map.find("a"), nullptr);
  map.put("c", 3);
  EXPECT_EQ(map.find("b"), nullptr);
  ASSERT_NE(map.find("a"), nullptr);
  EXPECT_EQ(*map.find("a"), 1);
  map.put("c", 30);
  EXPECT_EQ(*map.find("c"), 30);
  EXPECT_EQ(map.size(), 2U);
  map.put("d", 4);
  EXPECT_EQ(map.find("a"), nullptr);
  map.clear();
  EXPECT_EQ(map.size(), 0U);
  EXPECT_EQ(map.find("d"), nullptr);
}

}  // namespace
}  // namespace zorv::util
