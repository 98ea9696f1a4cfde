#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/memory_text.hpp"
#include "storage/indexing/markdown_chunker.hpp"
#include "util/files.hpp"
#include "util/sha256.hpp"

namespace zorv::storage {
namespace {

const std::filesystem::path kFixtures = ZORV_TEST_FIXTURES_DIR;

std::vector<MemoryChunk> chunk(std::string_view text, std::string_view path = "/m/a.md") {
  return chunk_markdown(path, text, "codex", "global", "memory", "shared");
}

std::string meta(const std::string& heading, const std::string& role) {
  return "{\"heading\":\"" + heading + "\",\"role\":\"" + role + "\"}";
}

// Words "w0 w1 ... w{n-1}" on one line each, so their joins are easy to predict.
std::string words(std::size_t from, std::size_t to, const char* sep = " ") {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += sep;
    out += "w" + std::to_string(i);
  }
  return out;
}

TEST(MarkdownChunker, FixtureWithFrontMatterFencesAndOddHeadings) {
  const std::string text =
      util::read_file(kFixtures / "indexing" / "front_matter_and_fences.md").value();
  const auto chunks = chunk(text);
  struct Expected {
    std::string heading;
    std::string content;
  };
  // Front matter stays in the "Root" section; a comment line in a fence starts a section; an
  // indented heading keeps its trailing "#"; a lone "#" has an empty heading.
  const std::vector<Expected> expected = {
      {"Root", "---\ntitle: Deploy notes\ntags: [ops]\n---"},
      {"Deploy", "# Deploy\nRun the script.\n\n```bash"},
      {"install deps", "# install deps\nnpm ci\n```"},
      {"Rollback ##", "## Rollback ##\nUse the previous tag."},
      {"", "#\nTrailing text."},
  };
  ASSERT_EQ(chunks.size(), expected.size());
  const std::string key = chunk_id_key("/m/a.md", text);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE(i);
    const MemoryChunk& c = chunks[i];
    EXPECT_EQ(c.id, key + ":p" + std::to_string(i));
    EXPECT_EQ(c.parent_id, std::nullopt);
    EXPECT_EQ(c.chunk_index, static_cast<std::int64_t>(i));
    EXPECT_EQ(c.doc_hash, util::sha256_hex(text));
    EXPECT_EQ(c.doc_path, "/m/a.md");
    EXPECT_EQ(c.kind, "memory");
    EXPECT_EQ(c.visibility, "shared");
    EXPECT_EQ(c.agent_id, "codex");
    EXPECT_EQ(c.project_id, "global");
    EXPECT_EQ(c.metadata_json, meta(expected[i].heading, "parent"));
    EXPECT_EQ(c.token_count, static_cast<std::int64_t>(core::estimate_tokens(c.content)));
  }
  for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].content, expected[i].content);
}

TEST(MarkdownChunker, SectioningCases) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::pair<std::string, std::string>> sections;  // heading, content
  };
  const std::vector<Case> cases = {
      {"no headings", "  one\ntwo  \n", {{"Root", "one\ntwo"}}},
      {"intro then heading", "intro\n# A\nbody", {{"Root", "intro"}, {"A", "# A\nbody"}}},
      {"blank lines before heading", "\n\n  \n# A\nx\n", {{"A", "# A\nx"}}},
      {"two headings in a row", "# A\n# B\n", {{"A", "# A"}, {"B", "# B"}}},
      {"indented heading", "x\n   ## Notes\ny", {{"Root", "x"}, {"Notes", "## Notes\ny"}}},
      {"hash without space", "#tag line\nz", {{"tag line", "#tag line\nz"}}},
      {"white space only", " \n\t\n", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto chunks = chunk(c.text);
    ASSERT_EQ(chunks.size(), c.sections.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].metadata_json, meta(c.sections[i].first, "parent"));
      EXPECT_EQ(chunks[i].content, c.sections[i].second);
    }
  }
}

TEST(MarkdownChunker, CrlfGivesTheSameSectionsAsLf) {
  const std::string lf = "intro\n# A\nbody line\n\n## B\nmore\n";
  std::string crlf;
  for (char ch : lf) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  const auto a = chunk(lf);
  const auto b = chunk(crlf);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].content, b[i].content);
    EXPECT_EQ(a[i].metadata_json, b[i].metadata_json);
    EXPECT_EQ(a[i].content.find('\r'), std::string::npos);
  }
  // The hash covers the text exactly as passed in.
  EXPECT_NE(a[0].doc_hash, b[0].doc_hash);
  EXPECT_EQ(b[0].doc_hash, util::sha256_hex(crlf));
}

TEST(MarkdownChunker, LongSectionsGetOverlappingWordWindows) {
  // 400 words of two characters... "wN" words: 400 * 1.3 = 520 tokens.
  const std::string text = "# Long\n" + words(0, 399, "\n");
  const auto chunks = chunk(text);
  ASSERT_EQ(chunks.size(), 4u);
  const std::string parent_id = chunks[0].id;
  // The heading line is word 0 ("#"), "Long" word 1, then w0..w398.
  std::vector<std::string> all = {"#", "Long"};
  for (std::size_t i = 0; i < 399; ++i) all.push_back("w" + std::to_string(i));
  const std::pair<std::size_t, std::size_t> windows[] = {{0, 180}, {150, 330}, {300, 401}};
  for (std::size_t j = 0; j < 3; ++j) {
    SCOPED_TRACE(j);
    const MemoryChunk& c = chunks[j + 1];
    std::string joined;
    for (std::size_t w = windows[j].first; w < windows[j].second; ++w) {
      if (!joined.empty()) joined += ' ';
      joined += all[w];
    }
    EXPECT_EQ(c.content, joined);
    EXPECT_EQ(c.id, parent_id + ":c" + std::to_string(j));
    EXPECT_EQ(c.parent_id, parent_id);
    EXPECT_EQ(c.chunk_index, static_cast<std::int64_t>(j + 1));
    EXPECT_EQ(c.metadata_json, meta("Long", "child"));
    EXPECT_EQ(c.token_count, static_cast<std::int64_t>(core::estimate_tokens(joined)));
  }
}

TEST(MarkdownChunker, ChildThresholdIsStrictlyAbove260Tokens) {
  // 200 one-letter words: 200 * 1.3 = 260 tokens exactly; 201 words: 262.
  auto letters = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += i == 0 ? "a" : " a";
    return s;
  };
  EXPECT_EQ(core::estimate_tokens(letters(200)), 260u);
  EXPECT_EQ(chunk(letters(200)).size(), 1u);
  EXPECT_EQ(chunk(letters(201)).size(), 3u);  // parent + windows of 180 and 51 words
  // One long token without spaces: many characters, one word, a single child.
  const std::string token(1100, 'x');
  const auto chunks = chunk("# T\n" + token);
  ASSERT_EQ(chunks.size(), 2u);  // "#", "T" and the token: one window of 3 words
  EXPECT_EQ(chunks[1].content, "# T " + token);
}

TEST(MarkdownChunker, SameTextUnderTwoPathsGetsDistinctIds) {
  const auto a = chunk("# A\nsame", "/m/one.md");
  const auto b = chunk("# A\nsame", "/m/two.md");
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].doc_hash, b[0].doc_hash);
  EXPECT_NE(a[0].id, b[0].id);
  EXPECT_EQ(chunk("# A\nsame", "/m/one.md")[0].id, a[0].id);  // stable
}

}  // namespace
}  // namespace zorv::storage
