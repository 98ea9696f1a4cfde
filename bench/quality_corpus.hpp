// The generated homes with known answers of retrieval_quality, shared with the small-home run
// of retrieval_calls: markdown memory files under 02_DOMAINS in two shapes (short notes, long
// sectioned documents), each query one line of its target document reduced to a few of its
// rarer words and a few common words, in the line's word order.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/home_layout.hpp"

namespace zorv::bench::quality {

namespace fs = std::filesystem;

// Function words with their share of running English text (per ten thousand words); they
// make the queries' distractors. Drawn by these shares, "or" is in about one short line of
// twenty-five, as in real notes, so its full-text weight is far from nil.
inline const std::vector<std::pair<std::string, double>> kCommonWeighted = {
    {"the", 560},  {"of", 290},     {"and", 270},  {"to", 250},   {"a", 210},    {"in", 180},
    {"is", 100},   {"i", 100},      {"that", 100}, {"it", 90},    {"for", 80},   {"you", 80},
    {"was", 80},   {"with", 60},    {"on", 60},    {"as", 50},    {"have", 50},  {"but", 40},
    {"be", 40},    {"they", 40},    {"he", 40},    {"at", 40},    {"this", 40},  {"my", 30},
    {"we", 30},    {"not", 30},     {"or", 30},    {"had", 30},   {"she", 30},   {"from", 30},
    {"so", 25},    {"if", 20},      {"can", 20},   {"just", 20},  {"about", 20}, {"all", 20},
    {"there", 20}, {"when", 20},    {"what", 20},  {"do", 20},    {"no", 15},    {"one", 15},
    {"would", 15}, {"some", 10},    {"did", 10},   {"really", 8}, {"very", 8},   {"went", 5},
    {"again", 5},  {"yesterday", 2}};

inline const std::vector<std::string> kCommon = [] {
  std::vector<std::string> words;
  for (const auto& [w, _] : kCommonWeighted) words.push_back(w);
  return words;
}();

inline const std::vector<std::string> kSyllables = {
    "ka", "ve", "ro", "li", "mu", "sa", "te", "no", "pi", "du", "ga", "fe", "zo", "ri",
    "bu", "ha", "ne", "to", "wi", "lo", "ma", "ke", "su", "di", "po", "ra", "ze", "ni",
    "vu", "ta", "be", "go", "mi", "la", "fu", "se", "do", "ki", "pe", "ju"};

// Content word i: three or four syllables, distinct for every i below 40^3 * 40.
inline std::string content_word(std::size_t i) {
  std::string w;
  const std::size_t n = kSyllables.size();
  w += kSyllables[i % n];
  w += kSyllables[(i / n) % n];
  w += kSyllables[(i / n / n) % n];
  if (i >= n * n * n) w += kSyllables[(i / n / n / n) % n];
  return w;
}

enum class Shape { short_notes, long_docs };

inline const char* shape_name(Shape s) {
  return s == Shape::short_notes ? "short" : "long";
}

struct Doc {
  std::string stem;                             // file name, unique
  std::vector<std::vector<std::string>> lines;  // words of each text line (headings excluded)
  std::set<std::size_t> content;                // content words used
};

class Generator {
 public:
  explicit Generator(std::uint32_t seed)
      : rng_(seed), content_(weights(30000)), common_(weights(kCommon.size())) {}

  // One sentence of 8 to 18 words, about 45 % function words.
  std::vector<std::string> line(Doc& doc) {
    std::uniform_int_distribution<int> len(8, 18);
    std::bernoulli_distribution function_word(0.45);
    std::vector<std::string> words;
    const int n = len(rng_);
    for (int i = 0; i < n; ++i) {
      if (function_word(rng_)) {
        words.push_back(kCommon[common_(rng_)]);
      } else {
        const std::size_t w = content_(rng_);
        doc.content.insert(w);
        words.push_back(content_word(w));
      }
    }
    return words;
  }

  std::mt19937& rng() { return rng_; }
  std::size_t content_index() { return content_(rng_); }

 private:
  static std::discrete_distribution<std::size_t> common_weights() {
    std::vector<double> w;
    for (const auto& [_, share] : kCommonWeighted) w.push_back(share);
    return {w.begin(), w.end()};
  }
  static std::discrete_distribution<std::size_t> weights(std::size_t n) {
    std::vector<double> w(n);
    for (std::size_t i = 0; i < n; ++i) w[i] = 1.0 / static_cast<double>(i + 1);
    return {w.begin(), w.end()};
  }

  std::mt19937 rng_;
  std::discrete_distribution<std::size_t> content_;
  std::discrete_distribution<std::size_t> common_;
};

inline std::string capitalised(std::string w) {
  if (!w.empty()) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
  return w;
}

inline std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Writes one document and returns its text lines' words.
inline Doc write_doc(Generator& gen, Shape shape, std::size_t i, const fs::path& folder) {
  Doc doc;
  char stem[32];
  std::snprintf(stem, sizeof stem, "d%07zu", i);
  doc.stem = stem;
  std::string text;
  if (shape == Shape::short_notes) {
    // A chat turn or a decision: one to three lines, most with a speaker.
    std::uniform_int_distribution<int> lines(1, 3);
    const int n = lines(gen.rng());
    for (int l = 0; l < n; ++l) {
      auto words = gen.line(doc);
      doc.lines.push_back(words);
      const std::string speaker = capitalised(content_word(gen.content_index() % 60));
      text += speaker + ": " + capitalised(join_words(words)) + ".\n";
    }
  } else {
    // An abstract-sized document: a title and two to four sections of 200 to 320 words,
    // wrapped at about 15 words a line, so the chunker cuts child windows.
    auto title = gen.line(doc);
    title.resize(std::min<std::size_t>(title.size(), 6));
    text += "# " + capitalised(join_words(title)) + "\n\n";
    std::uniform_int_distribution<int> sections(2, 4);
    std::uniform_int_distribution<int> words_in(200, 320);
    const int ns = sections(gen.rng());
    for (int s = 0; s < ns; ++s) {
      auto heading = gen.line(doc);
      heading.resize(std::min<std::size_t>(heading.size(), 4));
      text += "## " + capitalised(join_words(heading)) + "\n";
      int budget = words_in(gen.rng());
      while (budget > 0) {
        auto words = gen.line(doc);
        budget -= static_cast<int>(words.size());
        doc.lines.push_back(words);
        text += capitalised(join_words(words)) + ".\n";
      }
      text += "\n";
    }
  }
  std::ofstream(folder / (doc.stem + ".md"), std::ios::binary) << text;
  return doc;
}

struct Query {
  std::string text;
  std::string target;  // stem
};

// A line of the target reduced to three of its rarer content words and up to three function
// words, in the line's order.
inline Query make_query(std::mt19937& rng, const Doc& doc,
                        const std::unordered_map<std::string, std::size_t>& df) {
  std::uniform_int_distribution<std::size_t> pick(0, doc.lines.size() - 1);
  const auto& line = doc.lines[pick(rng)];
  std::vector<std::pair<std::size_t, std::string>> content;
  for (const auto& w : line) {
    if (std::ranges::find(kCommon, w) != kCommon.end()) continue;
    content.emplace_back(df.at(w), w);
  }
  std::ranges::sort(content);
  content.erase(std::unique(content.begin(), content.end()), content.end());
  // Not the rarest words of all, which name a document almost alone, but rarer than most:
  // three in a row from the first third of the line's words by document frequency.
  std::unordered_set<std::string> rare;
  for (std::size_t i = content.size() / 3; i < content.size() && rare.size() < 3; ++i) {
    rare.insert(content[i].second);
  }
  for (std::size_t i = 0; i < content.size() && rare.size() < 3; ++i)
    rare.insert(content[i].second);
  std::vector<std::string> kept;
  std::unordered_set<std::string> used;
  std::size_t common = 0;
  for (const auto& w : line) {
    const bool is_common = std::ranges::find(kCommon, w) != kCommon.end();
    if (is_common && common < 3) {
      ++common;
      kept.push_back(w);
    } else if (!is_common && rare.contains(w) && used.insert(w).second) {
      kept.push_back(w);
    }
  }
  return {capitalised(join_words(kept)) + "?", doc.stem};
}

// Writes `size` documents of `shape` under the home's domains folder and returns `queries`
// queries drawn from them; the same arguments always give the same files and queries.
inline std::vector<Query> write_corpus(const core::HomeLayout& layout, Shape shape,
                                       std::size_t size, std::size_t queries) {
  Generator gen(static_cast<std::uint32_t>(size * 7 + (shape == Shape::long_docs ? 1 : 0)));
  std::vector<Doc> docs;
  docs.reserve(size);
  for (std::size_t i = 0; i < size; ++i) {
    const fs::path folder = layout.domains_dir() / ("g" + std::to_string(i / 1000));
    if (i % 1000 == 0) fs::create_directories(folder);
    docs.push_back(write_doc(gen, shape, i, folder));
  }
  std::unordered_map<std::string, std::size_t> df;
  for (const auto& d : docs) {
    for (const auto w : d.content) ++df[content_word(w)];
  }
  std::mt19937 rng(static_cast<std::uint32_t>(size + 11));
  std::uniform_int_distribution<std::size_t> pick(0, docs.size() - 1);
  std::vector<Query> out;
  for (std::size_t q = 0; q < queries; ++q) out.push_back(make_query(rng, docs[pick(rng)], df));
  return out;
}

}  // namespace zorv::bench::quality
